// The enumerated values carried in records and messages, and the bot command
// definitions: the first records declared with the framework.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tolvane/json/record.hpp"

namespace tolvane::wire {

// The status a user chooses for himself.
enum class StatusPref : std::uint8_t { online, idle, dnd, invisible };
// How another user stands to this user.
enum class RelationshipKind : std::uint8_t { friend_, incoming, outgoing };
// What a channel is for.
enum class ChannelKind : std::uint8_t { text, voice, dm };
// The type of one argument of a bot command.
enum class CommandOptionKind : std::uint8_t { string, integer, boolean, user };

// One argument of a bot command.
struct CommandOption {
  std::string name;
  std::string description;
  CommandOptionKind kind = CommandOptionKind::string;
  bool required = false;
  friend bool operator==(const CommandOption&, const CommandOption&) = default;
};

// One slash command a bot understands, with its arguments in positional order.
struct CommandDef {
  std::string name;
  std::string description;
  std::vector<CommandOption> options;
  friend bool operator==(const CommandDef&, const CommandDef&) = default;
};

// Reads a bot's command list (the `commands` of a user record, of the
// set_commands client message).
json::Result<std::vector<CommandDef>> read_command_defs(json::Value&& value,
                                                        json::Origin origin = json::Origin::tagged);
// Appends the list as compact text toward the server: every field, in
// declaration order.
void write_command_defs(std::string& out, const std::vector<CommandDef>& defs);

}  // namespace tolvane::wire

namespace tolvane::json {

template <>
struct Enum<wire::StatusPref> {
  static constexpr std::array<std::string_view, 4> names{"online", "idle", "dnd", "invisible"};
};
template <>
struct Enum<wire::RelationshipKind> {
  static constexpr std::array<std::string_view, 3> names{"friend", "incoming", "outgoing"};
};
template <>
struct Enum<wire::ChannelKind> {
  static constexpr std::array<std::string_view, 3> names{"text", "voice", "dm"};
};
template <>
struct Enum<wire::CommandOptionKind> {
  static constexpr std::array<std::string_view, 4> names{"string", "integer", "boolean", "user"};
};

template <>
struct Record<wire::CommandOption> {
  static constexpr std::string_view description = "struct CommandOption";
  static constexpr auto fields = std::tuple{
      field<&wire::CommandOption::name>("name", bound::text(64)),
      field<&wire::CommandOption::description>("description", defaulted, bound::text(256)),
      field<&wire::CommandOption::kind>("kind", defaulted),
      field<&wire::CommandOption::required>("required", defaulted),
  };
};

template <>
struct Record<wire::CommandDef> {
  static constexpr std::string_view description = "struct CommandDef";
  static constexpr auto fields = std::tuple{
      field<&wire::CommandDef::name>("name", bound::text(64)),
      field<&wire::CommandDef::description>("description", defaulted, bound::text(256)),
      field<&wire::CommandDef::options>("options", defaulted, bound::items(25)),
  };
};

}  // namespace tolvane::json
