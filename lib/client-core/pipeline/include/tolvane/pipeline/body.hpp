// The plaintexts that are sealed: a chat message's body and a signal's body.
//
//   if (auto err = check_message_body(body)) return fail(*err);
//   std::string text = write_message_body(body);   // then seal
//   auto back = read_message_body(crypto::as_bytes(text));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/body.hpp"

namespace tolvane::pipeline {

inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr std::size_t kMaxEmbeds = 10;
// The page attaches at most this many files to one message.
inline constexpr std::size_t kMaxFiles = 10;

// What a received body shows of each part, at most. Each bound stands above
// what any sender of ours makes (a link preview's picture is under 140,000
// characters, a thumbnail 320 px on its longer side and some tens of
// thousands of characters, a command's name 32 characters and its arguments
// come out of a message's 4,000), with room for other clients and bots.
// Texts are counted in characters (code points) and cut; a picture, inline
// content, an address or a colour over its bound is left out whole, since
// part of one is none (or another).
inline constexpr std::size_t kMaxEmbedTitleChars = 256;
inline constexpr std::size_t kMaxEmbedDescriptionChars = 4096;
inline constexpr std::size_t kMaxEmbedUrlChars = 4096;
inline constexpr std::size_t kMaxEmbedColorChars = 16;
inline constexpr std::size_t kMaxEmbedFields = 25;
inline constexpr std::size_t kMaxEmbedFieldNameChars = 256;
inline constexpr std::size_t kMaxEmbedFieldValueChars = 1024;
inline constexpr std::size_t kMaxEmbedFooterChars = 2048;
inline constexpr std::size_t kMaxEmbedSiteChars = 256;
inline constexpr std::size_t kMaxEmbedImageChars = 262'144;
inline constexpr std::size_t kMaxFileNameChars = 512;
inline constexpr std::size_t kMaxFileMimeChars = 255;
inline constexpr std::size_t kMaxFileThumbChars = 131'072;
inline constexpr std::size_t kMaxFileDataChars = 262'144;
inline constexpr std::size_t kMaxCommandNameChars = 64;
// Every string, member name and other value of a command's arguments
// together (each number, true, false or null counts as one).
inline constexpr std::size_t kMaxCommandArgsChars = 8192;

// Which picture or content of a file or embed was left out (bits).
inline constexpr std::uint8_t kLeftOutThumb = 1;
inline constexpr std::uint8_t kLeftOutData = 2;
inline constexpr std::uint8_t kLeftOutImage = 4;

// What cut_to_sendable did to a body.
struct BodyCut {
  bool cut = false;  // anything at all was cut or left out
  // per file and per embed of the cut body, the kLeftOut bits of what was
  // left out of it; empty when nothing was
  std::vector<std::uint8_t> files_left_out;
  std::vector<std::uint8_t> embeds_left_out;
};

struct MessageBody {
  std::string text;
  std::int64_t ts = 0;  // sender's clock, Unix ms
  std::vector<wire::FileRef> files;
  std::optional<wire::ReplyRef> reply;
  std::vector<wire::Embed> embeds;
  std::optional<wire::CommandCall> command;
  friend bool operator==(const MessageBody&, const MessageBody&) = default;
};

struct SignalBody {
  std::int64_t ts = 0;
  json::Value data;
  friend bool operator==(const SignalBody&, const SignalBody&) = default;
};

// The first rule the body breaks: "Message is empty", "Messages are limited
// to 4000 characters", "Up to 10 embeds per message"; nothing when it may go.
std::optional<std::string> check_message_body(const MessageBody& body);

// Cuts a received body to what a sender of ours may send: the text to its
// first kMaxMessageChars characters (counted as check_message_body counts
// them, so the cut falls between whole code points), the embeds to the first
// kMaxEmbeds and the files to the first kMaxFiles, and every part of those
// to the bounds above. A body within every bound is left exactly as it is.
BodyCut cut_to_sendable(MessageBody& body);

// Compact JSON in member order, empty lists and absent members left out.
std::string write_message_body(const MessageBody& body);
// Nothing when the plaintext is not a message body.
std::optional<MessageBody> read_message_body(crypto::ByteView plaintext);

// {"ts":…,"data":…}, data written with its objects' keys ascending.
std::string write_signal_body(const SignalBody& body);
std::optional<SignalBody> read_signal_body(crypto::ByteView plaintext);

// The system clock in whole Unix milliseconds; 0 before 1970.
std::int64_t unix_millis_now();

}  // namespace tolvane::pipeline

namespace tolvane::json {

template <>
struct Record<pipeline::MessageBody> {
  using T = pipeline::MessageBody;
  static constexpr std::string_view description = "struct MessageBody";
  static constexpr auto fields = std::tuple{
      field<&T::text>("text", defaulted),
      field<&T::ts>("ts"),
      field<&T::files>("files", defaulted, omit_empty),
      field<&T::reply>("reply", nullable_defaulted, omit_empty),
      field<&T::embeds>("embeds", defaulted, omit_empty),
      field<&T::command>("command", nullable_defaulted, omit_empty),
  };
};

template <>
struct Record<pipeline::SignalBody> {
  using T = pipeline::SignalBody;
  static constexpr std::string_view description = "struct SignalBody";
  static constexpr auto fields = std::tuple{
      field<&T::ts>("ts"),
      field<&T::data>("data"),
  };
};

}  // namespace tolvane::json
