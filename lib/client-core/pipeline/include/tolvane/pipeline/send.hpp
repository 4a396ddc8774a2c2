// The bodies of the send_message, edit_message and report commands: the body
// is checked, written, sealed for the channel's trusted audience and queued
// on the session it was sealed for. Argument decoding is the bridge's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/result.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/body.hpp"
#include "tolvane/wire/report_target.hpp"

namespace tolvane::pipeline {

inline constexpr std::size_t kMaxReportContext = 10;

// Sends a new message; gives the user names left out because their key is
// not trusted. Only the first embed is kept.
conn::Result<std::vector<std::string>> send_message_body(conn::CoreClient& core, std::int64_t channel_id,
                                                         std::string text, std::vector<wire::FileRef> files,
                                                         std::optional<wire::ReplyRef> reply,
                                                         std::optional<wire::CommandCall> command,
                                                         std::vector<wire::Embed> embeds);

// {"skipped": [names]}
json::Value send_outcome_to_json(const std::vector<std::string>& skipped);

// Replaces a message's content: no embeds, no command, a new timestamp.
conn::Result<void> edit_message_body(conn::CoreClient& core, std::int64_t channel_id, std::int64_t message_id,
                                     std::string text, std::vector<wire::FileRef> files,
                                     std::optional<wire::ReplyRef> reply);

// Queues a report; a message report carries the message's content key and,
// with context, those of up to ten earlier opened messages of its channel.
conn::Result<void> report_target(conn::CoreClient& core, wire::ReportTarget target, std::string category,
                                 std::string details, bool context);

}  // namespace tolvane::pipeline
