#include "tolvane/pipeline/body.hpp"

#include <chrono>
#include <string_view>

#include "tolvane/crypto/unicode.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::pipeline {

namespace {

// Code points of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The length in bytes of the first `chars` code points of well-formed UTF-8
// (all of it when it holds no more): the cut falls just before the lead byte
// of the code point after them, never inside a sequence.
std::size_t code_point_prefix(std::string_view text, std::size_t chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (n == chars) return i;
    ++n;
  }
  return text.size();
}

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

// Cuts `text` to its first `chars` code points; true when it was longer.
bool cut_text(std::string& text, std::size_t chars) {
  const std::size_t keep = code_point_prefix(text, chars);
  if (keep == text.size()) return false;
  text.resize(keep);
  // what was cut off is let go now, not when the view is
  text.shrink_to_fit();
  return true;
}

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

// Cuts a JSON value to what `budget` characters allow: strings and member
// names count their characters, every other value one. Strings are cut and
// the elements and members past the budget dropped. True when anything was.
bool cut_json(json::Value& v, std::size_t& budget) {
  if (v.is_string()) {
    const std::size_t chars = count_code_points(v.as_string());
    const bool cut = cut_text(v.as_string(), budget);
    budget -= cut ? budget : chars;
    return cut;
  }
  if (budget > 0) --budget;
  bool cut = false;
  if (v.is_array()) {
    auto& items = v.as_array();
    std::size_t i = 0;
    for (; i < items.size() && budget > 0; ++i) cut |= cut_json(items[i], budget);
    if (i < items.size()) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
      cut = true;
    }
  } else if (v.is_object()) {
    auto& members = v.as_object();
    std::size_t i = 0;
    for (; i < members.size() && budget > 0; ++i) {
      const std::size_t name = count_code_points(members[i].key);
      if (name >= budget) break;
      budget -= name;
      cut |= cut_json(members[i].value, budget);
    }
    if (i < members.size()) {
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i), members.end());
      cut = true;
    }
  }
  return cut;
}

std::uint8_t cut_embed(wire::Embed& e, bool& cut) {
  cut |= cut_text(e.title, kMaxEmbedTitleChars);
  cut |= cut_text(e.description, kMaxEmbedDescriptionChars);
  // part of an address or a colour is another one: they go whole
  cut |= leave_out(e.url, kMaxEmbedUrlChars);
  cut |= leave_out(e.color, kMaxEmbedColorChars);
  if (e.fields.size() > kMaxEmbedFields) {
    e.fields.resize(kMaxEmbedFields);
    e.fields.shrink_to_fit();
    cut = true;
  }
  for (auto& f : e.fields) {
    cut |= cut_text(f.name, kMaxEmbedFieldNameChars);
    cut |= cut_text(f.value, kMaxEmbedFieldValueChars);
  }
  cut |= cut_text(e.footer, kMaxEmbedFooterChars);
  cut |= cut_text(e.site, kMaxEmbedSiteChars);
  return leave_out(e.image, kMaxEmbedImageChars) ? kLeftOutImage : 0;
}

std::uint8_t cut_file(wire::FileRef& f, bool& cut) {
  cut |= cut_text(f.name, kMaxFileNameChars);
  cut |= cut_text(f.mime, kMaxFileMimeChars);
  std::uint8_t left_out = 0;
  if (leave_out(f.thumb, kMaxFileThumbChars)) left_out |= kLeftOutThumb;
  if (leave_out(f.data, kMaxFileDataChars)) left_out |= kLeftOutData;
  return left_out;
}

// Runs `cut_one` over every item; the left-out bits of each go to
// `left_out`, which stays empty when nothing was left out.
template <class T, class F>
void cut_each(std::vector<T>& items, std::vector<std::uint8_t>& left_out, bool& cut, F cut_one) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const std::uint8_t bits = cut_one(items[i], cut)) {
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
  cut_each(body.embeds, out.embeds_left_out, cut, cut_embed);
  cut_each(body.files, out.files_left_out, cut, cut_file);
  if (body.command) {
    cut |= cut_text(body.command->name, kMaxCommandNameChars);
    std::size_t budget = kMaxCommandArgsChars;
    cut |= cut_json(body.command->args.value, budget);
  }
  return out;
}

std::string write_message_body(const MessageBody& body) {
  std::string out;
  out.reserve(128);
  json::write_record(out, body);
  return out;
}

std::optional<MessageBody> read_message_body(crypto::ByteView plaintext) {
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
