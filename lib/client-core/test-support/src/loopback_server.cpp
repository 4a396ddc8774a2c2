/*
 * Starts the Node server with its standard input and output on pipes, reads one JSON line from it
 * to learn its addresses, and then drives it by HTTP posts through control(), which requests()
 * also uses. The destructor ends the process and reaps it.
 */
#include "tolvane/testing/loopback_server.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "tolvane/json/parse.hpp"

extern char** environ;

namespace tolvane::testing {

LoopbackServer::LoopbackServer(bool tls) {
  int out_pipe[2];
  int in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  // The child must not keep the parent's ends: holding the write end of its own input, it would
  // never see that input close.
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  std::vector<std::string> args = {TOLVANE_NODE, TOLVANE_TEST_SERVER, "--port", "0", "--stdin-exit"};
  if (tls) args.push_back("--tls");
  // The pointers refer into args, so args has to be complete before this and stay unchanged until
  // the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, TOLVANE_NODE, &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn node");
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, the read loop below ends if the child exits
  // before printing a line.
  close(out_pipe[1]);
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  auto info = json::parse(line);
  if (!info || !info->is_object()) throw std::runtime_error("server line: " + line);
  url_ = info->find("url")->as_string();
  if (const auto* http = info->find("http"); http && http->is_string()) http_ = http->as_string();
  control_ = info->find("control")->as_string();
  port_ = static_cast<int>(info->find("port")->as_uint());
  if (const auto* ca = info->find("ca"); ca && ca->is_string()) ca_ = ca->as_string();
}

LoopbackServer::~LoopbackServer() {
  close(stdin_fd_);
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting collects the exit status, so no zombie process is left behind.
  waitpid(pid_, &status, 0);
}

json::Value LoopbackServer::control(const std::string& op, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string address = control_ + "/" + op;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // curl keeps only the pointer, so body has to outlive the transfer; setting it also makes the
  // request a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning less than s * n would abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error("control " + op + ": " + curl_easy_strerror(rc));
  auto v = json::parse(reply);
  if (!v) throw std::runtime_error("control " + op + " reply: " + reply);
  return std::move(*v);
}

std::vector<std::string> LoopbackServer::requests() {
  std::vector<std::string> out;
  json::Value all = control("http-requests");
  for (const auto& r : all.as_array())
    out.push_back(r.find("method")->as_string() + " " + r.find("path")->as_string());
  return out;
}

std::size_t network_buffer_bytes() {
  std::size_t total = 0;
  for (const char* file : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ifstream in(file);
    std::size_t low = 0, initial = 0, most = 0;
    // The third number in each file is the maximum. An unreadable file counts as 16 MiB, so with
    // both missing the total is 32 MiB.
    total += (in >> low >> initial >> most) ? most : 16u << 20;
  }
  return total;
}

}  // namespace tolvane::testing
