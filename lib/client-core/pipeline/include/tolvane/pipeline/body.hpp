// The plaintexts that are sealed: a chat message's body and a signal's body.
//
//   if (auto err = check_message_body(body)) return fail(*err);
//   std::string text = write_message_body(body);   // then seal
//   auto back = read_message_body(crypto::as_bytes(text));
#pragma once

#include <atomic>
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

// What a received body shows of each part, at most: the bounds declared
// beside the fields of the body's records (tolvane/wire/body.hpp), each above
// what any sender of ours makes, with room for other clients and bots. Texts
// are counted in characters (code points) and cut; a picture, inline content,
// an address or a colour over its bound is left out whole, since part of one
// is none (or another).
template <auto Field>
inline constexpr std::size_t kPageBound = json::page_bound<Field>().limit;
inline constexpr std::size_t kMaxEmbedTitleChars = kPageBound<&wire::Embed::title>;
inline constexpr std::size_t kMaxEmbedDescriptionChars = kPageBound<&wire::Embed::description>;
inline constexpr std::size_t kMaxEmbedUrlChars = kPageBound<&wire::Embed::url>;
inline constexpr std::size_t kMaxEmbedColorChars = kPageBound<&wire::Embed::color>;
inline constexpr std::size_t kMaxEmbedFields = kPageBound<&wire::Embed::fields>;
inline constexpr std::size_t kMaxEmbedFieldNameChars = kPageBound<&wire::EmbedField::name>;
inline constexpr std::size_t kMaxEmbedFieldValueChars = kPageBound<&wire::EmbedField::value>;
inline constexpr std::size_t kMaxEmbedFooterChars = kPageBound<&wire::Embed::footer>;
inline constexpr std::size_t kMaxEmbedSiteChars = kPageBound<&wire::Embed::site>;
inline constexpr std::size_t kMaxEmbedImageChars = kPageBound<&wire::Embed::image>;
inline constexpr std::size_t kMaxFileNameChars = kPageBound<&wire::FileRef::name>;
inline constexpr std::size_t kMaxFileMimeChars = kPageBound<&wire::FileRef::mime>;
inline constexpr std::size_t kMaxFileThumbChars = kPageBound<&wire::FileRef::thumb>;
inline constexpr std::size_t kMaxFileDataChars = kPageBound<&wire::FileRef::data>;
inline constexpr std::size_t kFileKeyChars = kPageBound<&wire::FileRef::key>;
inline constexpr std::size_t kFileNonceChars = kPageBound<&wire::FileRef::nonce>;
inline constexpr std::size_t kMaxCommandNameChars = kPageBound<&wire::CommandCall::name>;
// Every string (at least one each, empty ones too), member name and other
// value of a command's arguments together (each number, true, false or null
// counts as one).
inline constexpr std::size_t kMaxCommandArgsChars = kPageBound<&wire::CommandCall::args>;

// A message as a whole, beyond each of its parts:
// - all texts of its embeds together (titles, descriptions, field names and
//   values, footers and site names);
inline constexpr std::size_t kMaxEmbedTextsChars = 6000;
// - all its pictures and inline content together. A message of ours carries
//   at most one link preview's picture (under 140,000 characters) and ten
//   thumbnails of 320 px (some tens of thousands each, 60,000 at the most we
//   have seen): about 740,000 characters; this is some twice that. Parts past
//   it are left out whole, in the order they come (embeds, then files).
inline constexpr std::size_t kMaxMessagePictureChars = 1'500'000;

// Which picture or content of a file or embed was left out (bits).
inline constexpr std::uint8_t kLeftOutThumb = 1;
inline constexpr std::uint8_t kLeftOutData = 2;
inline constexpr std::uint8_t kLeftOutImage = 4;
// a file whose key or nonce is not of its exact length: it cannot be opened
inline constexpr std::uint8_t kLeftOutKey = 8;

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

// How many message bodies read_message_body has read in this process, and
// how many of those on a thread that held a session lock: a body may be
// megabytes of JSON, and the window's thread waits for that lock, so the
// second stays zero (the tests read both).
struct BodyReadCounts {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> under_session_lock{0};
};
BodyReadCounts& body_read_counts() noexcept;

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
      field<&T::text>("text", defaulted, bound::text(pipeline::kMaxMessageChars)),
      field<&T::ts>("ts"),
      field<&T::files>("files", defaulted, omit_empty, bound::items(pipeline::kMaxFiles)),
      field<&T::reply>("reply", nullable_defaulted, omit_empty),
      field<&T::embeds>("embeds", defaulted, omit_empty, bound::items(pipeline::kMaxEmbeds)),
      field<&T::command>("command", nullable_defaulted, omit_empty),
  };
};

template <>
struct Record<pipeline::SignalBody> {
  using T = pipeline::SignalBody;
  static constexpr std::string_view description = "struct SignalBody";
  static constexpr auto fields = std::tuple{
      field<&T::ts>("ts"),
      // a call's session description from a peer is some thousands of characters
      field<&T::data>("data", bound::budget(1'048'576)),
  };
};

}  // namespace tolvane::json
