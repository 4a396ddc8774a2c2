/*
 * Keeps events in arrival order under one mutex; add wakes the waiters, and the readers return
 * copies, so callers never touch the shared list.
 */
#include "tolvane/testing/loopback_server.hpp"

namespace tolvane::testing {

void EventLog::add(std::string_view name, std::string payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(name), std::move(payload));
  cv_.notify_all();
}

std::vector<std::string> EventLog::wait_for(const std::string& needle, std::size_t count,
                                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::vector<std::string> found;
  // The list is rebuilt from scratch on each wake, so nothing is counted twice. When time runs
  // out, the matches found so far are returned, possibly fewer than count.
  cv_.wait_for(lock, limit, [&] {
    found.clear();
    for (auto& e : events_)
      if (e.second.find(needle) != std::string::npos) found.push_back(e.second);
    return found.size() >= count;
  });
  return found;
}

std::vector<std::string> EventLog::payloads() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& e : events_) out.push_back(e.second);
  return out;
}

std::vector<std::string> EventLog::names() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& e : events_) out.push_back(e.first);
  return out;
}

}  // namespace tolvane::testing
