// A signed-in account on the loopback server (through the node fixture) and a
// core client holding its session.
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "../../test/loopback_server.hpp"
#include "tolvane/conn/core_client.hpp"
#include "tolvane/json/parse.hpp"

namespace tolvane::files::testing {

inline std::string run_line(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  std::string line;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) line += buffer;
  ::pclose(pipe);
  return line;
}

using tolvane::testing::EventLog;
using tolvane::testing::LoopbackServer;

struct SignedIn {
  std::string token;
  std::int64_t channel_id = 0;
};

// A fresh account with a community on the server.
inline SignedIn sign_in(const LoopbackServer& server) {
  const std::string line = run_line(std::string(TOLVANE_NODE) + " " + TOLVANE_FILES_FIXTURE + " " + server.url());
  auto v = json::parse(line);
  if (!v || !v->is_object()) throw std::runtime_error("fixture: " + line);
  return SignedIn{v->find("token")->as_string(), static_cast<std::int64_t>(v->find("channel_id")->as_uint())};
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
