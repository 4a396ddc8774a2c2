#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tolvane/json/parse.hpp"
#include "tolvane/testing/loopback_server.hpp"

namespace tolvane::testing {

json::Value run_node_script(const std::string& script, const std::vector<std::string>& arguments,
                            const std::string& input) {
  std::string command = std::string(TOLVANE_NODE) + " " + script;
  for (const auto& a : arguments) command += " " + a;
  // The input goes through a file of its own, so the script reads all of it
  // at its own pace and the output is read only once it is written.
  std::string input_path;
  if (!input.empty()) {
    char pattern[] = "/tmp/tolvane-node-input-XXXXXX";
    const int fd = mkstemp(pattern);
    const bool written = fd >= 0 && write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    if (fd >= 0) close(fd);
    if (!written) {
      if (fd >= 0) unlink(pattern);
      throw std::runtime_error(script + ": its input could not be written");
    }
    input_path = pattern;
    command += " < " + input_path;
  }
  FILE* pipe = popen(command.c_str(), "r");
  std::string line;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) line += buffer;
  if (pipe) pclose(pipe);
  if (!input_path.empty()) unlink(input_path.c_str());
  if (!pipe) throw std::runtime_error(script + ": popen");
  auto v = json::parse(line);
  if (!v || !v->is_object()) throw std::runtime_error(script + ": " + line);
  return std::move(*v);
}

}  // namespace tolvane::testing
