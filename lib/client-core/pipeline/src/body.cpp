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

bool cut_to_sendable(MessageBody& body) {
  bool cut = false;
  if (const std::size_t keep = code_point_prefix(body.text, kMaxMessageChars); keep < body.text.size()) {
    body.text.resize(keep);
    // what was cut off is let go now, not when the view is
    body.text.shrink_to_fit();
    cut = true;
  }
  if (body.embeds.size() > kMaxEmbeds) {
    body.embeds.resize(kMaxEmbeds);
    cut = true;
  }
  if (body.files.size() > kMaxFiles) {
    body.files.resize(kMaxFiles);
    cut = true;
  }
  return cut;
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
