/*
 * Turns the JSON text of a command call into typed arguments, guided by the command's list of
 * ArgSpec entries. decode_args parses the text once and passes each entry to decode_one, which
 * hands record kinds on to decode_record. Plain values land in out.values; records, lists and raw
 * JSON land in out.records, with an empty entry of the same key in out.values. The first argument
 * that fails ends the decoding, and its message becomes the error of the whole call.
 */
#include <tolvane/json/args.hpp>
#include <tolvane/json/parse.hpp>
#include <tolvane/wire/args.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace tolvane::app {

namespace {

namespace json = tolvane::json;

// Reads a record-valued argument with the record's own reader, keeping the
// decoded record for the command's body.
std::optional<std::string> decode_record(json::Args& args, const ArgSpec& spec, DecodedArgs& out) {
  // Generic over the reader's result type: the record is stored with exactly the type its reader
  // returns, and the command's body has to ask for that same type.
  auto keep = [&](auto result) -> std::optional<std::string> {
    if (!result) return result.error().message();
    out.records[spec.key] = std::move(result).value();
    out.values[spec.key] = ArgValue();
    return std::nullopt;
  };
  const std::string_view record = spec.record;
  switch (spec.kind) {
    case ArgKind::record:
      // Only this reader is told the key. The others receive just args, so renaming such an
      // argument in the command table does not reach them.
      if (record == "FileRef") return keep(wire::read_file_ref_arg(args, spec.key));
      if (record == "ReportTarget") return keep(wire::read_report_target_arg(args));
      break;
    case ArgKind::record_list:
      if (record == "FileRef") return keep(wire::read_file_refs_arg(args));
      break;
    case ArgKind::opt_record:
      if (record == "ReplyRef") return keep(wire::read_reply_ref_arg(args));
      if (record == "CommandCall") return keep(wire::read_command_call_arg(args));
      break;
    case ArgKind::opt_record_list:
      if (record == "Embed") return keep(wire::read_embed_arg(args));
      break;
    default:
      break;
  }
  // Reached when kind and record name form no known pair, for example a record_list of "Embed"; a
  // new record type needs a line in the switch above.
  return args.invalid_args(spec.key, "no reader for " + std::string(record));
}

// Decodes one argument into `out`; returns the full error text on failure.
std::optional<std::string> decode_one(json::Args& args, const ArgSpec& spec, DecodedArgs& out) {
  // Chooses the storage by the decoded C++ type at compile time, as each branch compiles only for
  // its own types.
  auto take = [&](auto result) -> std::optional<std::string> {
    if (!result) return result.error().message();
    using V = std::decay_t<decltype(result.value())>;
    if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      // A missing optional becomes an empty ArgValue, so the accessors report it as absent, while
      // a given empty string stays a string.
      out.values[spec.key] = result.value() ? ArgValue(std::move(*result.value())) : ArgValue();
    } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
      out.values[spec.key] = result.value() ? ArgValue(*result.value()) : ArgValue();
    } else if constexpr (std::is_same_v<V, std::uint32_t>) {
      // Widened so that one accessor, DecodedArgs::u64, reads both unsigned kinds; the 32-bit
      // range was already enforced by get<std::uint32_t>.
      out.values[spec.key] = ArgValue(static_cast<std::uint64_t>(result.value()));
    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::int64_t> ||
                         std::is_same_v<V, std::uint64_t>) {
      out.values[spec.key] = ArgValue(std::move(result.value()));
    } else {
      // JSON values and lists are kept whole for the command's body.
      out.records[spec.key] = std::move(result).value();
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
    case ArgKind::i64_list: return take(args.get<std::vector<std::int64_t>>(spec.key));
    case ArgKind::record:
    case ArgKind::record_list:
    case ArgKind::opt_record:
    case ArgKind::opt_record_list:
      return decode_record(args, spec, out);
  }
  return std::nullopt;
}

}  // namespace

Result<DecodedArgs> decode_args(const CommandSpec& spec, std::string_view args_json) {
  DecodedArgs out;
  // A command without arguments succeeds whatever its payload holds, as the text is not even
  // parsed.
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
