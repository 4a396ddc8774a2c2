#include "tolvane/wire/server_msg.hpp"

#include "kind_readers.hpp"

namespace tolvane::wire {

namespace {

constexpr std::string_view kTrailingCharacters = "trailing characters";

// The byte offset of the character a positioned error points at: columns
// count bytes from 1 within their line.
std::size_t offset_of(std::string_view text, json::Position at) {
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < at.line; ++line) {
    const std::size_t nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) return text.size();
    line_start = nl + 1;
  }
  const std::size_t offset = line_start + (at.column == 0 ? 0 : at.column - 1);
  return offset < text.size() ? offset : text.size();
}

}  // namespace

const json::TagTable& server_msg_tag_table() {
  static const json::TagTable table("ServerMsg",
                                    std::vector<std::string>(kServerMsgTags.begin(), kServerMsgTags.end()));
  return table;
}

std::string_view server_msg_tag(const ServerMsg& msg) noexcept { return kServerMsgTags[msg.index()]; }

void hold_to_page_bounds(ServerMsg& msg, std::optional<std::int64_t> call_channel) {
  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, server::Message> || std::is_same_v<K, server::MessageUpdated> ||
                      std::is_same_v<K, server::Signal>) {
          // sealed: the pipeline opens them and holds what it gives the page
        } else if constexpr (std::is_same_v<K, server::History>) {
          constexpr std::size_t kMaxUsers = json::page_bound<&server::History::users>().limit;
          if (kind.users.size() > kMaxUsers) {
            kind.users.erase(kind.users.begin() + static_cast<std::ptrdiff_t>(kMaxUsers), kind.users.end());
            kind.users.shrink_to_fit();
          }
          for (auto& user : kind.users) json::hold_to_page_bounds(user);
        } else if constexpr (std::is_same_v<K, server::VoiceState>) {
          auto& list = kind.state.participants;
          if (call_channel && kind.state.channel_id == *call_channel) {
            // (a participant is ids and flags: nothing in it to hold)
            if (list.size() > kCallRosterBound) {
              list.erase(list.begin() + static_cast<std::ptrdiff_t>(kCallRosterBound), list.end());
              list.shrink_to_fit();
            }
          } else {
            json::hold_to_page_bounds(kind);
          }
        } else if constexpr (std::is_same_v<K, server::AuthOk>) {
          // the core's own bearer token; only the page's copy is bounded
          std::string token = std::move(kind.http_token);
          json::hold_to_page_bounds(kind);
          kind.http_token = std::move(token);
        } else {
          json::hold_to_page_bounds(kind);
        }
      },
      msg);
}

json::Result<ServerMsg> parse_server_msg(std::string_view text) {
  json::Result<json::Tagged> tagged = json::parse_tagged(text, server_msg_tag_table());
  if (!tagged) {
    // The tagged reader looks for trailing characters before it hands the
    // rest over, but the frame's fields come first in reading order: a frame
    // whose fields fail reports that failure, and only a frame that decodes
    // is then refused for what follows it.
    json::Error error = std::move(tagged).error();
    if (error.message() != kTrailingCharacters || !error.position()) return error;
    const std::size_t end = offset_of(text, *error.position());
    json::Result<json::Tagged> value_only = json::parse_tagged(text.substr(0, end), server_msg_tag_table());
    if (!value_only) return error;
    json::Result<ServerMsg> decoded = detail::kKindReaders<ServerMsg>[value_only->kind](std::move(value_only->rest));
    if (!decoded) return decoded;
    return error;
  }
  return detail::kKindReaders<ServerMsg>[tagged->kind](std::move(tagged->rest));
}

}  // namespace tolvane::wire
