// Reading the arguments of a command of the page.
//
// The page calls a command with one JSON object of named arguments. Args
// holds that payload (normalised: each key once, the later of repeated keys,
// ascending order) and reads one argument at a time by key:
//
//   json::Args args("upload_file", std::move(payload));
//   auto channel = args.get<std::int64_t>("channelId");
//   if (!channel) return reject(channel.error().message());
//   auto path = args.get<std::string>("path");
//
// Kinds: std::string, std::int64_t, std::uint64_t, std::uint32_t, bool,
// json::Value (any JSON value, null included), any record or enumeration,
// std::vector<...> of these; std::optional<X> for an optional argument (absent
// when the key is missing or its value is null).
//
// Every failure is the full text the page is answered with:
//   invalid args `{key}` for command `{command}`: {detail}
// where detail is "command {command} missing required key {key}", "command
// {command} expected a value for key {key} but the IPC call used a bytes
// payload", or the reader's own text ("invalid type: string \"5\", expected
// i64", "invalid value: integer `-1`, expected u64", "missing field `mime`").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane/json/record.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"

namespace tolvane::json {

class Args {
 public:
  // payload: the parsed argument value. When it is not an object every
  // argument counts as missing.
  Args(std::string command, Value payload);
  // The call carried raw bytes instead of JSON: every payload argument fails.
  static Args bytes_payload(std::string command);

  const std::string& command() const noexcept { return command_; }

  // Reads (and takes) the argument under `key`; read each key once.
  template <class T>
  Result<T> get(std::string_view key) {
    if (bytes_) return Error(invalid_args(key, bytes_detail(key)));
    Value* v = lookup(key);
    if constexpr (detail::is_optional<T>::value) {
      if (v == nullptr || v->is_null()) return T{};
      using Inner = typename T::value_type;
      ReadContext cx{Origin::argument, {}};
      Inner out{};
      if (!Codec<Inner>::read(std::move(*v), out, cx)) return Error(invalid_args(key, cx.error));
      return T{std::move(out)};
    } else {
      if (v == nullptr) return Error(invalid_args(key, missing_detail(key)));
      ReadContext cx{Origin::argument, {}};
      T out{};
      if (!Codec<T>::read(std::move(*v), out, cx)) return Error(invalid_args(key, cx.error));
      return out;
    }
  }

  // "invalid args `{key}` for command `{command}`: {detail}"
  std::string invalid_args(std::string_view key, std::string_view detail) const;

 private:
  Args() = default;
  Value* lookup(std::string_view key);
  std::string missing_detail(std::string_view key) const;
  std::string bytes_detail(std::string_view key) const;

  std::string command_;
  Value payload_;
  bool bytes_ = false;
};

}  // namespace tolvane::json
