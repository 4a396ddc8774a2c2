// The entry of every decoded server message: model updates, key checks,
// opened messages and signals, and the list of events for the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/session.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/pipeline/front.hpp"
#include "tolvane/pipeline/keys.hpp"
#include "tolvane/wire/server_msg.hpp"

namespace tolvane::pipeline {

inline constexpr std::int64_t kSignalFreshnessMs = 120'000;

struct ProcessOptions {
  // Only this session generation's messages are processed; nothing: any.
  std::optional<std::uint64_t> generation;
  KeyCheckCache* cache = nullptr;
  // Unix ms for the signal freshness check; empty: the system clock.
  std::function<std::int64_t()> clock;
};

// Applies the message under the session lock and gives its events: the
// security alerts it raised, then at most one event of its own.
std::vector<CoreEvent> process_server_msg(conn::CoreClient& core, wire::ServerMsg&& msg,
                                          const ProcessOptions& options = {});

// Orders a sign-in's `servers` so that the page's list of them (auth_ok's
// "servers", cut to its bound) holds those of `listed` (the servers the
// page lists, as it told the core) that are there, then as many of the
// others as fit, each part in the order the server sent them; the servers
// past the list follow, in that order too. Answers the page's
// "servers_unlisted": those past the list, each as {id, name}, up to
// wire::kUnlistedServerNames (an empty array when all fit).
json::Value choose_listed_servers(std::vector<wire::ServerInfo>& servers, const std::vector<std::int64_t>& listed);

// The form the session's hooks take: events already turned into JSON objects.
// The returned function owns one key-check cache for the client's lifetime.
conn::ProcessServerMsg make_process_hook();

}  // namespace tolvane::pipeline
