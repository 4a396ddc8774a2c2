// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that
// serves fixed responses, for the updater's tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::updater::testing {

// Answers HTTP requests on loopback with canned responses whose length header, pacing and end a
// test can bend. One acceptor thread waits on the listener and a wake-up pipe, and starts a worker
// thread per connection that serves one request and closes. A mutex guards the worker list, routes
// and hit counts, which the test's thread shares with the workers. Destruction wakes the acceptor,
// then joins the threads.
struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool send_length = true;            // false: no Content-Length, the body ends with the connection
  std::vector<std::size_t> pieces;    // sizes sent one by one with a pause between; empty: all at once
  std::chrono::milliseconds pause{80};
  std::optional<std::size_t> cut_after;  // close after this many body bytes (the header still says the full size)
  // Changes the header alone: a 10-byte body with 20 here announces 20 and still sends 10. Ignored
  // when send_length is false.
  std::optional<std::size_t> declared_length;  // Content-Length to announce in place of the body's size
};

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname reads the choice back for url().
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    // The acceptor has to end first, as it is the one that adds workers.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // Joining from a local list leaves mutex_ free; serve() takes it, so joining under the lock
      // could deadlock. Each join waits until that client closes its side.
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Adds a zero entry for a path not yet requested, so even this read needs the lock.
    return hits_[path];
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accept4, which could block when only the wake byte has arrived.
      if (fds[1].revents != 0) break;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int client) {
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /a.bin HTTP/1.1" start is 4 and the next space is at 10, giving "/a.bin". A query
    // string stays part of the path.
    std::size_t start = request.find(' ') + 1;
    std::string path = request.substr(start, request.find(' ', start) - start);
    Route route;
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        route.status = 404;
        route.reason = "Not Found";
        route.body = "no such file";
      } else {
        // Copied so that the lock is free during the pauses and a later set() leaves this response
        // alone.
        route = it->second;
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\nConnection: close\r\n";
    if (route.send_length) {
      head += "Content-Length: " + std::to_string(route.declared_length.value_or(route.body.size())) + "\r\n";
    }
    head += "\r\n";
    if (!send_all(client, head.data(), head.size())) {
      ::close(client);
      return;
    }
    std::size_t limit = std::min(route.body.size(), route.cut_after.value_or(route.body.size()));
    std::vector<std::size_t> pieces = route.pieces;
    if (pieces.empty()) pieces.push_back(limit);
    std::size_t sent = 0;
    // With a 1000-byte body, cut_after 400 and pieces {300, 300}, limit is 400: 300 bytes go out,
    // then after the pause min(300, 100) = 100. Pieces that add up to less than limit end the body
    // early.
    for (std::size_t i = 0; i < pieces.size() && sent < limit; ++i) {
      if (i > 0) std::this_thread::sleep_for(route.pause);
      std::size_t n = std::min(pieces[i], limit - sent);
      if (!send_all(client, route.body.data() + sent, n)) break;
      sent += n;
    }
    ::shutdown(client, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace tolvane::updater::testing
