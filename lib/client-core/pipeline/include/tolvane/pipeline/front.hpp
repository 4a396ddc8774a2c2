// What the page receives as "srv" events: the opened message (MessageView),
// the core's events (CoreEvent) and their JSON objects. Every object built
// here keeps its members in ascending byte order of their names, nested
// objects included, so the emitted text lists them alphabetically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/body.hpp"
#include "tolvane/wire/records.hpp"
#include "tolvane/wire/server_msg.hpp"

namespace tolvane::pipeline {

using conn::TrustState;

// The page object of any record of the wire (users, servers, staff records,
// ...): members by name, the record's page omissions applied.
template <class R>
json::Value record_to_json(const R& record) {
  return json::to_value(R(record), json::Target::page);
}

// The page object of a server message: "t" with the kind's tag and every
// member of the kind (absent optionals as null, empty lists as []).
json::Value server_msg_to_json(const wire::ServerMsg& msg);
json::Value server_msg_to_json(wire::ServerMsg&& msg);

// One stored message as the page shows it: opened, or with the reason why not.
struct MessageView {
  std::int64_t id = 0;
  std::int64_t channel_id = 0;
  std::int64_t sender_id = 0;
  std::int64_t created = 0;
  std::optional<std::int64_t> edited;
  std::vector<wire::Reaction> reactions;
  bool ok = false;
  std::string text;
  std::vector<wire::FileRef> files;
  std::optional<wire::ReplyRef> reply;
  std::vector<wire::Embed> embeds;
  std::optional<wire::CommandCall> command;
  std::optional<std::string> error;
  // the body was longer than any sender may send, and is shown cut to it
  bool cut = false;
  // per file and per embed, what was left out of it (the kLeftOut bits of
  // body.hpp); empty when nothing was
  std::vector<std::uint8_t> files_left_out;
  std::vector<std::uint8_t> embeds_left_out;
  friend bool operator==(const MessageView&, const MessageView&) = default;
};

// Thirteen members, absent edited/reply/command/error as null, and a
// fourteenth, "cut": true, only for a body that was cut. A file or embed of
// which a part was left out names it in a member of its own, "left_out":
// the names of those parts ("data", "thumb"; "image").
json::Value message_view_to_json(const MessageView& view);

// The core's events, one per "srv" payload.
namespace event {
struct Message {
  MessageView message;
};
struct MessageUpdated {
  MessageView message;
};
struct History {
  std::int64_t channel_id = 0;
  std::vector<MessageView> messages;
  std::vector<wire::UserInfo> users;
  bool has_more = false;
};
struct Signal {
  std::int64_t from = 0;
  json::Value data;
};
struct SecurityAlert {
  std::int64_t user_id = 0;
  std::string username;
  TrustState trust = TrustState::invalid;
};
struct Passthrough {
  wire::ServerMsg msg;
  // Members the core adds to the message's page object (a sign-in's
  // "servers_unlisted"), each placed in key order.
  json::Object more = {};
};
struct Disconnected {
  std::string reason;
};
}  // namespace event

using CoreEvent = std::variant<event::Message, event::MessageUpdated, event::History, event::Signal,
                               event::SecurityAlert, event::Passthrough, event::Disconnected>;

// "trusted", "changed", or "invalid" for any other value.
std::string_view trust_text(TrustState trust) noexcept;

json::Value event_to_json(const CoreEvent& event);
json::Value event_to_json(CoreEvent&& event);

}  // namespace tolvane::pipeline
