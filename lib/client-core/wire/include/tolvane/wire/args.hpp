// Readers of the record-valued command arguments of the page.
//
// Each takes the command's json::Args (which holds the normalised argument
// object and the command's name) and reads one argument. A failure is the
// full text the command is rejected with:
//   invalid args `files` for command `send_message`: missing field `mime`
//   invalid args `files` for command `send_message`: command send_message missing required key files
//
//   json::Args args("send_message", std::move(payload));
//   auto channel = args.get<std::int64_t>("channelId");   if (!channel) ...
//   auto text    = args.get<std::string>("text");         if (!text) ...
//   auto files   = wire::read_file_refs_arg(args);        if (!files) ...
//   auto reply   = wire::read_reply_ref_arg(args);        if (!reply) ...
//   auto command = wire::read_command_call_arg(args);     if (!command) ...
//   auto embeds  = wire::read_embed_arg(args);            if (!embeds) ...
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tolvane/json/args.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/body.hpp"
#include "tolvane/wire/report_target.hpp"

namespace tolvane::wire {

// One FileRef from a parsed argument value (object or array form); the bare
// reader's text on failure ("missing field `name`").
json::Result<FileRef> read_file_ref(json::Value&& value);

// The required "files" argument: an array of FileRef; the first failing
// element fails the whole argument.
json::Result<std::vector<FileRef>> read_file_refs_arg(json::Args& args);

// The required single FileRef argument of save_file and file_preview.
json::Result<FileRef> read_file_ref_arg(json::Args& args, std::string_view key = "file");

// The optional "reply" argument; absent or null gives no reply.
json::Result<std::optional<ReplyRef>> read_reply_ref_arg(json::Args& args);

// The optional "command" argument as received; absent or null gives none.
json::Result<std::optional<CommandArg>> read_command_arg(json::Args& args);

// The optional "command" argument in the form the message body carries: its
// `args` must be absent, null (both become {}) or an object; anything else
// fails with "invalid args `command` for command `send_message`: invalid
// type: {found}, expected a map", so no recipient ever gets a body it cannot read.
json::Result<std::optional<CommandCall>> read_command_call_arg(json::Args& args);

// The optional "embeds" argument: an array of Embed; absent or null gives none.
json::Result<std::optional<std::vector<Embed>>> read_embed_arg(json::Args& args);

// The required "target" argument of the report command: only the kind's text
// selects it (a number, even 0, 1 or 2, fails with "invalid type: integer
// `1`, expected variant identifier").
json::Result<ReportTarget> read_report_target_arg(json::Args& args);

}  // namespace tolvane::wire
