// A signed-in account on the loopback server (through the node fixture
// session_fixture.mjs, which also makes it a community) and a core client
// holding its session. Needs TOLVANE_FILES_FIXTURE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/testing/loopback_server.hpp"

namespace tolvane::files::testing {

using tolvane::testing::EventLog;
using tolvane::testing::LoopbackServer;

struct SignedIn {
  std::string token;
  std::int64_t channel_id = 0;
};

// A fresh account with a community on the server.
inline SignedIn sign_in(const LoopbackServer& server) {
  const json::Value v = tolvane::testing::run_node_script(TOLVANE_FILES_FIXTURE, {server.url()});
  return SignedIn{v.find("token")->as_string(), static_cast<std::int64_t>(v.find("channel_id")->as_uint())};
}

// A core client whose session holds the server's address and the token.
inline std::shared_ptr<conn::CoreClient> core_for(const LoopbackServer& server, const std::string& token,
                                                  long stall_seconds = conn::kHttpStallSeconds) {
  conn::CoreOptions options;
  options.http.stall_seconds = stall_seconds;
  auto core = conn::CoreClient::create(std::nullopt, options);
  auto session = core->lock_session();
  session->server_url = server.url();
  session->http_token = token;
  return core;
}

}  // namespace tolvane::files::testing
