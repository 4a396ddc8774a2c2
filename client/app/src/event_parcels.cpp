#include "event_parcels.hpp"

#include <sodium.h>

#include <array>
#include <iterator>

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

// The end of the JSON string starting at text[at] (a quote): the index
// past its closing quote, or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The end of the JSON value starting at text[at]: past a string, a
// bracketed value with all it nests, or a number or literal.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' && text[i] != '\n' &&
         text[i] != '\r' && text[i] != '\t')
    ++i;
  return i;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  return at;
}

// (a value kept in an identity is an id or a kind, never long)
constexpr std::size_t kIdentityValueMax = 256;

}  // namespace

std::string event_identity(std::string_view text) {
  static constexpr std::string_view kKept[] = {R"("t")", R"("channel_id")", R"("server_id")"};
  std::string found[std::size(kKept)];
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return {};
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = string_end(text, at);
    if (key_end == std::string_view::npos) return {};
    const std::string_view key = text.substr(at, key_end - at);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return {};
    at = skip_space(text, at + 1);
    const std::size_t end = value_end(text, at);
    if (end == std::string_view::npos) return {};
    for (std::size_t k = 0; k < std::size(kKept); ++k) {
      if (key == kKept[k] && end - at <= kIdentityValueMax) found[k] = std::string(text.substr(at, end - at));
    }
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  std::string identity;
  for (std::size_t k = 0; k < std::size(kKept); ++k) {
    if (found[k].empty()) continue;
    if (!identity.empty()) identity += ' ';
    identity += kKept[k].substr(1, kKept[k].size() - 2);
    identity += '=';
    identity += found[k];
  }
  return identity;
}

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
  if (it->second.served >= kEventParcelServings) return nullptr;
  ++it->second.served;
  return it->second.text;
}

std::string EventParcels::identity(std::string_view ticket) const {
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(std::string(ticket));
    if (it == held_.end()) return {};
    text = it->second.text;
  }
  return event_identity(*text);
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
