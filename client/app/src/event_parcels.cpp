#include "event_parcels.hpp"

#include <sodium.h>

#include <array>

namespace tolvane::app {

namespace {

constexpr std::size_t kTicketBytes = 16;

std::string new_ticket() {
  std::array<unsigned char, kTicketBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::array<char, kTicketBytes * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  return std::string(hex.data(), kTicketBytes * 2);
}

}  // namespace

std::string EventParcels::put(std::string text) {
  std::string ticket = new_ticket();
  std::lock_guard lock(mutex_);
  // 128 random bits do not repeat; were one to, the earlier text must not
  // be served under the later event's ticket.
  while (held_.contains(ticket)) ticket = new_ticket();
  bytes_ += text.size();
  held_.emplace(ticket, std::move(text));
  return ticket;
}

std::optional<std::string> EventParcels::take(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(std::string(ticket));
  if (it == held_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  held_.erase(it);
  bytes_ -= text.size();
  return text;
}

void EventParcels::clear() {
  std::unordered_map<std::string, std::string> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(held_);
    bytes_ = 0;
  }
}

std::size_t EventParcels::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t EventParcels::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tolvane::app
