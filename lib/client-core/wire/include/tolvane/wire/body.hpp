// The records that travel inside a message body: attachments (FileRef), rich
// cards (Embed with its EmbedField rows), the answered message (ReplyRef) and
// a bot command call (CommandCall), with CommandArg, the form in which the
// send_message command receives a call.
//
// Each is declared once and has three forms:
//   - the body form: compact text in declaration order, written into the
//     plaintext that is sealed (json::write_record), read back from text with
//     json::parse + json::read<T>(v, json::Origin::text);
//   - the argument form: read from a command argument of the page
//     (json::read<T>(v, json::Origin::argument), or the readers of
//     tolvane/wire/args.hpp);
//   - the view form: an object value for the page, keys ascending
//     (json::to_value(rec, json::Target::page)).
// The omission rules are the same in every written form: a FileRef leaves out
// an absent id, thumb, width, height or data, an empty key or nonce and a
// false sensitive flag; an Embed leaves out every empty member. Nothing is
// ever written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tolvane/json/record.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"

namespace tolvane::wire {

// One attachment.
struct FileRef {
  std::optional<std::int64_t> id;  // the server's file id; none when never uploaded
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string key;    // base64 of the 32-byte file key
  std::string nonce;  // base64 of the 16-byte nonce prefix
  std::uint32_t chunks = 0;
  std::optional<std::string> thumb;  // data URL made by the sender's page
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> data;  // the whole content, base64, carried inline
  bool sensitive = false;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// One labelled row of an embed card.
struct EmbedField {
  std::string name;
  std::string value;
  bool inline_ = false;  // key "inline"
  friend bool operator==(const EmbedField&, const EmbedField&) = default;
};

// One rich card: a link preview or a bot's card. Empty means absent.
struct Embed {
  std::string title;
  std::string description;
  std::string url;
  std::string color;
  std::vector<EmbedField> fields;
  std::string footer;
  std::string image;
  std::string site;
  friend bool operator==(const Embed&, const Embed&) = default;
};

// The message being answered.
struct ReplyRef {
  std::int64_t id = 0;
  std::int64_t author = 0;
  friend bool operator==(const ReplyRef&, const ReplyRef&) = default;
};

// The arguments of a bot command call. A received body may carry any JSON
// value here (another client or a bot wrote it), null included; it is held
// normalised (objects with each key once, in ascending byte order, nested
// ones too) and reaches the page unchanged otherwise. The calls this client
// makes always carry an object: a null value is written as {}.
struct CommandArgs {
  json::Value value;  // null when the body has no "args"
  friend bool operator==(const CommandArgs&, const CommandArgs&) = default;
};

// A call of a bot's slash command, as the message body carries it.
struct CommandCall {
  std::int64_t bot = 0;
  std::string name;
  CommandArgs args;
  friend bool operator==(const CommandCall&, const CommandCall&) = default;
};

// A command call as the send_message command receives it: `args` is any JSON
// value (null when absent). to_command_call() turns it into the body's form.
struct CommandArg {
  std::int64_t bot = 0;
  std::string name;
  json::Value args;
  friend bool operator==(const CommandArg&, const CommandArg&) = default;
};

// The body's CommandCall for an argument: null or absent args become {}, an
// object is kept (normalised); anything else fails with
// "invalid type: {found}, expected a map".
json::Result<CommandCall> to_command_call(CommandArg&& arg);

}  // namespace tolvane::wire

namespace tolvane::json {

template <>
struct Codec<wire::CommandArgs> {
  static bool read(Value&& v, wire::CommandArgs& out, ReadContext&) {
    normalise(v);
    out.value = std::move(v);
    return true;
  }
  static void write(std::string& out, const wire::CommandArgs& v) {
    if (v.value.is_null())
      out += "{}";
    else
      json::write(out, v.value);
  }
  static Value to_value(wire::CommandArgs&& v, Target) { return std::move(v.value); }
  static bool is_empty(const wire::CommandArgs&) { return false; }
};

template <>
struct Record<wire::FileRef> {
  using T = wire::FileRef;
  static constexpr std::string_view description = "struct FileRef";
  static constexpr auto fields = std::tuple{
      field<&T::id>("id", nullable, omit_empty),
      field<&T::name>("name", bound::text(512)),
      field<&T::mime>("mime", bound::text(255)),
      field<&T::size>("size", defaulted),
      // base64 of 32 and 16 bytes: any other length opens nothing
      field<&T::key>("key", defaulted, omit_empty, bound::whole(44)),
      field<&T::nonce>("nonce", defaulted, omit_empty, bound::whole(24)),
      field<&T::chunks>("chunks", defaulted),
      // a 320 px thumbnail of ours is some tens of thousands of characters
      field<&T::thumb>("thumb", nullable_defaulted, omit_empty, bound::whole(131'072)),
      field<&T::width>("width", nullable_defaulted, omit_empty),
      field<&T::height>("height", nullable_defaulted, omit_empty),
      // our client sends no content inline; a bot may, up to 192 KiB
      field<&T::data>("data", nullable_defaulted, omit_empty, bound::whole(262'144)),
      field<&T::sensitive>("sensitive", defaulted, omit_empty),
  };
};

template <>
struct Record<wire::EmbedField> {
  using T = wire::EmbedField;
  static constexpr std::string_view description = "struct EmbedField";
  static constexpr auto fields = std::tuple{
      field<&T::name>("name", bound::text(256)),
      field<&T::value>("value", bound::text(1024)),
      field<&T::inline_>("inline", defaulted),
  };
};

template <>
struct Record<wire::Embed> {
  using T = wire::Embed;
  static constexpr std::string_view description = "struct Embed";
  static constexpr auto fields = std::tuple{
      field<&T::title>("title", defaulted, omit_empty, bound::text(256)),
      field<&T::description>("description", defaulted, omit_empty, bound::text(4096)),
      // part of an address or a colour is another one: they go whole
      field<&T::url>("url", defaulted, omit_empty, bound::whole(4096)),
      field<&T::color>("color", defaulted, omit_empty, bound::whole(16)),
      field<&T::fields>("fields", defaulted, omit_empty, bound::items(25)),
      field<&T::footer>("footer", defaulted, omit_empty, bound::text(2048)),
      // a link preview's picture of ours is under 140,000 characters
      field<&T::image>("image", defaulted, omit_empty, bound::whole(262'144)),
      field<&T::site>("site", defaulted, omit_empty, bound::text(256)),
  };
};

template <>
struct Record<wire::ReplyRef> {
  using T = wire::ReplyRef;
  static constexpr std::string_view description = "struct ReplyRef";
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::author>("author"),
  };
};

template <>
struct Record<wire::CommandCall> {
  using T = wire::CommandCall;
  static constexpr std::string_view description = "struct CommandCall";
  static constexpr auto fields = std::tuple{
      field<&T::bot>("bot"),
      // ours are at most 32 characters
      field<&T::name>("name", bound::text(64)),
      field<&T::args>("args", defaulted, bound::budget(8192)),
  };
};

template <>
struct Record<wire::CommandArg> {
  using T = wire::CommandArg;
  static constexpr std::string_view description = "struct CommandArg";
  static constexpr auto fields = std::tuple{
      field<&T::bot>("bot"),
      field<&T::name>("name"),
      field<&T::args>("args", defaulted),
  };
};

}  // namespace tolvane::json
