#include <tolvane/json/args.hpp>
#include <tolvane/json/parse.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace tolvane::app {

namespace {

namespace json = tolvane::json;

// The expectation text of a record's reader when the value is not a record
// at all; a tagged union names itself as one.
std::string record_expectation(std::string_view record) {
  if (record == "ReportTarget") return "internally tagged enum " + std::string(record);
  return "struct " + std::string(record);
}

// The first check every record reader makes: an object or an array. The
// fields themselves are read by the record's reader, which comes with the
// command's body.
std::optional<std::string> check_record_shape(const json::Value& v, std::string_view record) {
  if (v.is_object() || v.is_array()) return std::nullopt;
  return "invalid type: " + json::describe(v) + ", expected " + record_expectation(record);
}

std::optional<std::string> check_record_list(const json::Value& v, std::string_view record) {
  if (!v.is_array()) return "invalid type: " + json::describe(v) + ", expected a sequence";
  for (const auto& element : v.as_array()) {
    if (auto err = check_record_shape(element, record)) return err;
  }
  return std::nullopt;
}

// Decodes one argument into `out`; returns the full error text on failure.
std::optional<std::string> decode_one(json::Args& args, const ArgSpec& spec, DecodedArgs& out) {
  auto take = [&](auto result) -> std::optional<std::string> {
    if (!result) return result.error().message();
    using V = std::decay_t<decltype(result.value())>;
    if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      out.values[spec.key] = result.value() ? ArgValue(std::move(*result.value())) : ArgValue();
    } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
      out.values[spec.key] = result.value() ? ArgValue(*result.value()) : ArgValue();
    } else if constexpr (std::is_same_v<V, std::uint32_t>) {
      out.values[spec.key] = ArgValue(static_cast<std::uint64_t>(result.value()));
    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::int64_t> ||
                         std::is_same_v<V, std::uint64_t>) {
      out.values[spec.key] = ArgValue(std::move(result.value()));
    } else {
      out.values[spec.key] = ArgValue();
    }
    return std::nullopt;
  };
  switch (spec.kind) {
    case ArgKind::string: return take(args.get<std::string>(spec.key));
    case ArgKind::i64: return take(args.get<std::int64_t>(spec.key));
    case ArgKind::u64: return take(args.get<std::uint64_t>(spec.key));
    case ArgKind::u32: return take(args.get<std::uint32_t>(spec.key));
    case ArgKind::opt_string: return take(args.get<std::optional<std::string>>(spec.key));
    case ArgKind::opt_bool: return take(args.get<std::optional<bool>>(spec.key));
    case ArgKind::any: return take(args.get<json::Value>(spec.key));
    case ArgKind::string_list: return take(args.get<std::vector<std::string>>(spec.key));
    case ArgKind::record:
    case ArgKind::record_list: {
      auto v = args.get<json::Value>(spec.key);
      if (!v) return v.error().message();
      const auto err = spec.kind == ArgKind::record ? check_record_shape(v.value(), spec.record)
                                                    : check_record_list(v.value(), spec.record);
      if (err) return args.invalid_args(spec.key, *err);
      out.values[spec.key] = ArgValue();
      return std::nullopt;
    }
    case ArgKind::opt_record:
    case ArgKind::opt_record_list: {
      auto v = args.get<std::optional<json::Value>>(spec.key);
      if (!v) return v.error().message();
      out.values[spec.key] = ArgValue();
      if (!v.value()) return std::nullopt;
      const auto err = spec.kind == ArgKind::opt_record ? check_record_shape(*v.value(), spec.record)
                                                        : check_record_list(*v.value(), spec.record);
      if (err) return args.invalid_args(spec.key, *err);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<DecodedArgs> decode_args(const CommandSpec& spec, std::string_view args_json) {
  DecodedArgs out;
  if (spec.args.empty()) return out;
  // The page always sends one JSON text; a text that does not parse counts
  // as a payload that is not an object, so every argument is missing.
  auto parsed = json::parse(args_json, json::KeyOrder::sorted_unique);
  json::Args args(std::string(spec.name), parsed ? std::move(parsed).value() : json::Value());
  for (const auto& arg : spec.args) {
    if (auto err = decode_one(args, arg, out)) return Error{std::move(*err)};
  }
  return out;
}

}  // namespace tolvane::app
