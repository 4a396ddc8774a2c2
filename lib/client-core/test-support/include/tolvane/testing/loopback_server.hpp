// Test support shared by the integration tests: the loopback protocol server
// (tests/server/main.mjs) as a child process, driven over its HTTP control
// interface; a collector of emitted events; and the Node scripts that play
// other people on that server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/json/value.hpp"

namespace tolvane::testing {

// The server on a port of the system's choosing; it ends with the object
// (and, through its closed standard input, with the test process).
class LoopbackServer {
 public:
  explicit LoopbackServer(bool tls = false);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& http() const { return http_; }
  const std::string& ca() const { return ca_; }
  int port() const { return port_; }

  // POST <control>/<op> with a JSON body; the parsed reply.
  json::Value control(const std::string& op, const std::string& body = "{}");

  // The /api requests seen so far, as "METHOD path" lines.
  std::vector<std::string> requests();

 private:
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  std::string url_;
  std::string http_;
  std::string control_;
  std::string ca_;
  int port_ = 0;
};

// Collects emitted events; waits for them with a deadline.
class EventLog {
 public:
  void add(std::string_view name, std::string payload);
  // Payloads holding `needle`, once at least `count` exist or the time is up.
  std::vector<std::string> wait_for(const std::string& needle, std::size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> payloads();
  std::vector<std::string> names();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Runs `node <script> <arguments...>` with `input` on its standard input
// (none when empty) and reads the one JSON object the script prints; throws
// with the script's output when it printed something else.
json::Value run_node_script(const std::string& script, const std::vector<std::string>& arguments,
                            const std::string& input = "");

// The most the kernel may buffer for one loopback connection, both ends
// together (the largest send buffer of one side and receive buffer of the
// other), so that sends beyond it surely block while the peer reads nothing.
std::size_t network_buffer_bytes();

}  // namespace tolvane::testing
