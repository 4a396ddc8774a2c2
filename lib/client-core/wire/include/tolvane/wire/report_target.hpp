// ReportTarget: what a report is about (one message, one user or one server),
// a small tagged union whose tag key is "kind".
//
// Written as an object with "kind" first: {"kind":"message","channel_id":5,
// "message_id":9}, {"kind":"user","user_id":42}, {"kind":"server","server_id":7}.
//
// Read on two paths with the same per-kind rules. Inside a client message
// (the raw send path) the kind may also be given by its index 0, 1 or 2; as
// the report command's argument only the text is accepted.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "tolvane/json/record.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"

namespace tolvane::wire {

namespace report_target {
struct Message {
  std::int64_t channel_id = 0;
  std::int64_t message_id = 0;
  friend bool operator==(const Message&, const Message&) = default;
};
struct User {
  std::int64_t user_id = 0;
  friend bool operator==(const User&, const User&) = default;
};
struct Server {
  std::int64_t server_id = 0;
  friend bool operator==(const Server&, const Server&) = default;
};
}  // namespace report_target

using ReportTarget = std::variant<report_target::Message, report_target::User, report_target::Server>;

// Which values select a kind: the text only (the report command's argument),
// or the text or the kind's index (inside a client message).
enum class KindTag : std::uint8_t { text_only, text_or_index };

// Reads a target from a parsed value (object with "kind" anywhere, or an
// array whose first element is the kind). Errors are the reader's texts:
// "missing field `kind`", "unknown variant `post`, expected one of `message`,
// `user`, `server`", "invalid value: integer `3`, expected variant index 0 <= i < 3",
// "invalid type: integer `1`, expected variant identifier", the kind's field errors.
json::Result<ReportTarget> read_report_target(json::Value&& value, KindTag tags);

// The kind readers, given what is left once the tag has been taken out.
json::Result<report_target::Message> read_report_target_message(json::Buffered&& rest);
json::Result<report_target::User> read_report_target_user(json::Buffered&& rest);
json::Result<report_target::Server> read_report_target_server(json::Buffered&& rest);

}  // namespace tolvane::wire

namespace tolvane::json {

template <>
struct Record<wire::report_target::Message> {
  using T = wire::report_target::Message;
  static constexpr std::string_view tag = "message";
  static constexpr std::string_view description = "struct variant ReportTarget::Message";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::message_id>("message_id"),
  };
};

template <>
struct Record<wire::report_target::User> {
  using T = wire::report_target::User;
  static constexpr std::string_view tag = "user";
  static constexpr std::string_view description = "struct variant ReportTarget::User";
  static constexpr auto fields = std::tuple{field<&T::user_id>("user_id")};
};

template <>
struct Record<wire::report_target::Server> {
  using T = wire::report_target::Server;
  static constexpr std::string_view tag = "server";
  static constexpr std::string_view description = "struct variant ReportTarget::Server";
  static constexpr auto fields = std::tuple{field<&T::server_id>("server_id")};
};

// Inside a client message: the kind by text or by index.
template <>
struct Codec<wire::ReportTarget> {
  static bool read(Value&& v, wire::ReportTarget& out, ReadContext& cx);
  static void write(std::string& out, const wire::ReportTarget& v);
  static Value to_value(wire::ReportTarget&& v, Target target);
  static bool is_empty(const wire::ReportTarget&) { return false; }
};

}  // namespace tolvane::json
