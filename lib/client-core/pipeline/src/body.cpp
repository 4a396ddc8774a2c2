#include "tolvane/pipeline/body.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <string_view>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/crypto/unicode.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::pipeline {

namespace {

using json::count_code_points;

std::string_view as_text(crypto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
std::optional<T> read_body(crypto::ByteView plaintext) {
  auto parsed = json::parse(as_text(plaintext), json::KeyOrder::document);
  if (!parsed) return std::nullopt;
  auto body = json::read<T>(std::move(parsed).value(), json::Origin::text);
  if (!body) return std::nullopt;
  return std::move(body).value();
}

}  // namespace

std::optional<std::string> check_message_body(const MessageBody& body) {
  if (crypto::trim_unicode_white_space(body.text).empty() && body.files.empty() && body.embeds.empty() &&
      !body.command)
    return std::string("Message is empty");
  if (count_code_points(body.text) > kMaxMessageChars)
    return "Messages are limited to " + std::to_string(kMaxMessageChars) + " characters";
  if (body.embeds.size() > kMaxEmbeds) return "Up to " + std::to_string(kMaxEmbeds) + " embeds per message";
  return std::nullopt;
}

namespace {

bool cut_text(std::string& text, std::size_t chars) { return json::cut_text_to(text, chars); }

// Leaves out a picture or inline content longer than `chars` (all of it:
// part of a picture is none); true when it did.
bool leave_out(std::optional<std::string>& part, std::size_t chars) {
  if (!part || part->size() <= chars) return false;
  part.reset();
  return true;
}
bool leave_out(std::string& part, std::size_t chars) {
  if (part.size() <= chars) return false;
  std::string().swap(part);
  return true;
}

// What is left of a message's totals while its parts are cut.
struct Totals {
  std::size_t embed_text_chars = kMaxEmbedTextsChars;
  std::size_t picture_chars = kMaxMessagePictureChars;
};

// Cuts an embed's text to its own bound and to what is left of the
// message's embed texts, which it then uses up.
bool cut_embed_text(std::string& text, std::size_t own_bound, Totals& left) {
  bool cut = cut_text(text, std::min(own_bound, left.embed_text_chars));
  const std::size_t chars = count_code_points(text);
  left.embed_text_chars -= std::min(chars, left.embed_text_chars);
  return cut;
}

// Leaves out a picture over its own bound or over what is left of the
// message's pictures, which it then uses up.
template <class Part>
bool leave_out_picture(Part& part, std::size_t own_bound, Totals& left) {
  if (leave_out(part, std::min(own_bound, left.picture_chars))) return true;
  std::size_t size = 0;
  if constexpr (std::is_same_v<Part, std::string>) size = part.size();
  else size = part ? part->size() : 0;
  left.picture_chars -= size;
  return false;
}

std::uint8_t cut_embed(wire::Embed& e, bool& cut, Totals& left) {
  cut |= cut_embed_text(e.title, kMaxEmbedTitleChars, left);
  cut |= cut_embed_text(e.description, kMaxEmbedDescriptionChars, left);
  // part of an address or a colour is another one: they go whole
  cut |= leave_out(e.url, kMaxEmbedUrlChars);
  cut |= leave_out(e.color, kMaxEmbedColorChars);
  if (e.fields.size() > kMaxEmbedFields) {
    e.fields.resize(kMaxEmbedFields);
    e.fields.shrink_to_fit();
    cut = true;
  }
  for (auto& f : e.fields) {
    cut |= cut_embed_text(f.name, kMaxEmbedFieldNameChars, left);
    cut |= cut_embed_text(f.value, kMaxEmbedFieldValueChars, left);
  }
  cut |= cut_embed_text(e.footer, kMaxEmbedFooterChars, left);
  cut |= cut_embed_text(e.site, kMaxEmbedSiteChars, left);
  return leave_out_picture(e.image, kMaxEmbedImageChars, left) ? kLeftOutImage : 0;
}

std::uint8_t cut_file(wire::FileRef& f, bool& cut, Totals& left) {
  cut |= cut_text(f.name, kMaxFileNameChars);
  cut |= cut_text(f.mime, kMaxFileMimeChars);
  std::uint8_t left_out = 0;
  if (leave_out_picture(f.thumb, kMaxFileThumbChars, left)) left_out |= kLeftOutThumb;
  if (leave_out_picture(f.data, kMaxFileDataChars, left)) left_out |= kLeftOutData;
  // an uploaded file opens only with a key and a nonce of their exact
  // lengths; other ones are let go, so a long one costs nothing further
  const bool keyed = f.id || !f.key.empty() || !f.nonce.empty();
  if (keyed && (f.key.size() != kFileKeyChars || f.nonce.size() != kFileNonceChars)) {
    std::string().swap(f.key);
    std::string().swap(f.nonce);
    left_out |= kLeftOutKey;
  }
  return left_out;
}

// Runs `cut_one` over every item; the left-out bits of each go to
// `left_out`, which stays empty when nothing was left out.
template <class T, class F>
void cut_each(std::vector<T>& items, std::vector<std::uint8_t>& left_out, bool& cut, Totals& left, F cut_one) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const std::uint8_t bits = cut_one(items[i], cut, left)) {
      left_out.resize(items.size());
      left_out[i] = bits;
      cut = true;
    }
  }
}

}  // namespace

BodyCut cut_to_sendable(MessageBody& body) {
  BodyCut out;
  bool& cut = out.cut;
  cut |= cut_text(body.text, kMaxMessageChars);
  if (body.embeds.size() > kMaxEmbeds) {
    body.embeds.resize(kMaxEmbeds);
    cut = true;
  }
  if (body.files.size() > kMaxFiles) {
    body.files.resize(kMaxFiles);
    cut = true;
  }
  Totals left;
  cut_each(body.embeds, out.embeds_left_out, cut, left, cut_embed);
  cut_each(body.files, out.files_left_out, cut, left, cut_file);
  if (body.command) {
    cut |= cut_text(body.command->name, kMaxCommandNameChars);
    std::size_t budget = kMaxCommandArgsChars;
    cut |= json::cut_to_budget(body.command->args.value, budget);
  }
  return out;
}

std::string write_message_body(const MessageBody& body) {
  std::string out;
  out.reserve(128);
  json::write_record(out, body);
  return out;
}

BodyReadCounts& body_read_counts() noexcept {
  static BodyReadCounts counts;
  return counts;
}

std::optional<MessageBody> read_message_body(crypto::ByteView plaintext) {
  auto& counts = body_read_counts();
  counts.read.fetch_add(1, std::memory_order_relaxed);
  if (conn::session_lock_held_on_this_thread()) counts.under_session_lock.fetch_add(1, std::memory_order_relaxed);
  return read_body<MessageBody>(plaintext);
}

std::string write_signal_body(const SignalBody& body) {
  json::Value data = body.data;
  json::normalise(data);
  std::string out;
  out.reserve(64);
  out += "{\"ts\":";
  json::write_int(out, body.ts);
  out += ",\"data\":";
  json::write(out, data);
  out.push_back('}');
  return out;
}

std::optional<SignalBody> read_signal_body(crypto::ByteView plaintext) {
  return read_body<SignalBody>(plaintext);
}

std::int64_t unix_millis_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace tolvane::pipeline
