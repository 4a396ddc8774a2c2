/*
 * Pulls typed values out of a command's arguments, each reader returning either the value or an
 * error. The simple readers are one typed get on a key. The command call and report target readers
 * add a second conversion, and re-report its failure under the argument's name.
 */
#include "tolvane/wire/args.hpp"

#include <utility>

namespace tolvane::wire {

json::Result<FileRef> read_file_ref(json::Value&& value) {
  return json::read<FileRef>(std::move(value), json::Origin::argument);
}

json::Result<std::vector<FileRef>> read_file_refs_arg(json::Args& args) {
  return args.get<std::vector<FileRef>>("files");
}

json::Result<FileRef> read_file_ref_arg(json::Args& args, std::string_view key) {
  return args.get<FileRef>(key);
}

json::Result<std::optional<ReplyRef>> read_reply_ref_arg(json::Args& args) {
  return args.get<std::optional<ReplyRef>>("reply");
}

json::Result<std::optional<CommandArg>> read_command_arg(json::Args& args) {
  return args.get<std::optional<CommandArg>>("command");
}

json::Result<std::optional<CommandCall>> read_command_call_arg(json::Args& args) {
  json::Result<std::optional<CommandArg>> arg = read_command_arg(args);
  if (!arg) return std::move(arg).error();
  // No command is a success holding an empty optional, so a caller has to test both the result and
  // the optional inside it.
  if (!*arg) return std::optional<CommandCall>{};
  json::Result<CommandCall> call = to_command_call(std::move(**arg));
  if (!call) return json::Error(args.invalid_args("command", call.error().message()));
  return std::optional<CommandCall>{std::move(*call)};
}

json::Result<std::optional<std::vector<Embed>>> read_embed_arg(json::Args& args) {
  return args.get<std::optional<std::vector<Embed>>>("embeds");
}

json::Result<ReportTarget> read_report_target_arg(json::Args& args) {
  // Taken as raw JSON first, because the conversion below needs the KindTag::text_only option,
  // which the typed get is not passed.
  json::Result<json::Value> value = args.get<json::Value>("target");
  if (!value) return std::move(value).error();
  json::Result<ReportTarget> target = read_report_target(std::move(*value), KindTag::text_only);
  if (!target) return json::Error(args.invalid_args("target", target.error().message()));
  return target;
}

}  // namespace tolvane::wire
