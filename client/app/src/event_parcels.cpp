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
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(mutex_);
  // 128 random bits do not repeat; were one to, the earlier text must not
  // be served under the later event's ticket.
  while (held_.contains(ticket)) ticket = new_ticket();
  bytes_ += shared->size();
  held_.emplace(ticket, Held{std::move(shared), 0});
  return ticket;
}

std::shared_ptr<const std::string> EventParcels::serve(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(std::string(ticket));
  if (it == held_.end()) return nullptr;
  std::shared_ptr<const std::string> text = it->second.text;
  if (++it->second.served >= kEventParcelServings) {
    bytes_ -= text->size();
    held_.erase(it);
  }
  return text;
}

void EventParcels::release(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(std::string(ticket));
  if (it == held_.end()) return;
  bytes_ -= it->second.text->size();
  held_.erase(it);
}

void EventParcels::clear() {
  std::unordered_map<std::string, Held> gone;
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
