#include "event_parcels.hpp"

#include <sodium.h>

#include <array>
#include <iterator>
#include <optional>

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

// Calls `member(key, value_at, value_end)` for each member of the JSON
// object starting at text[at], in order, the key with its quotes; false
// when the text is no object or ends before it does.
template <typename Member>
bool for_each_member(std::string_view text, std::size_t at, Member&& member) {
  at = skip_space(text, at);
  if (at >= text.size() || text[at] != '{') return false;
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = string_end(text, at);
    if (key_end == std::string_view::npos) return false;
    const std::string_view key = text.substr(at, key_end - at);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return false;
    at = skip_space(text, at + 1);
    const std::size_t end = value_end(text, at);
    if (end == std::string_view::npos) return false;
    member(key, at, end);
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  return at < text.size() && text[at] == '}';
}

// Whether `value` is a JSON string or integer short enough to keep.
bool plain_id(std::string_view value) {
  if (value.empty() || value.size() > kIdentityValueMax) return false;
  if (value.front() == '"') return value.size() >= 2 && value.back() == '"';
  const std::size_t digits = value.front() == '-' ? 1 : 0;
  return value.size() > digits && value.find_first_not_of("0123456789", digits) == std::string_view::npos;
}

// The id of the record (a JSON object) starting at text[at]: its own "id",
// else that of its "user" or its "channel" (a member, a conversation);
// empty when it has none.
std::string record_id(std::string_view text, std::size_t at, bool look_inside = true) {
  std::string id;
  std::size_t inner = std::string_view::npos;
  for_each_member(text, at, [&](std::string_view key, std::size_t from, std::size_t to) {
    const std::string_view value = text.substr(from, to - from);
    if (key == R"("id")" && plain_id(value)) id = std::string(value);
    else if ((key == R"("user")" || key == R"("channel")") && inner == std::string_view::npos) inner = from;
  });
  if (id.empty() && look_inside && inner != std::string_view::npos) id = record_id(text, inner, false);
  return id;
}

// What an event's text says of itself at its top level: its kind, the
// channel and community it concerns, and the id of each record it carries
// (an object's, or a list's first element's), as `key=id` or `key=[id]`.
struct EventHead {
  std::string kind;
  std::string channel_id;
  std::string server_id;
  std::string records;
};

std::optional<EventHead> read_head(std::string_view text) {
  EventHead head;
  const bool whole = for_each_member(text, 0, [&](std::string_view key, std::size_t from, std::size_t to) {
    const std::string_view value = text.substr(from, to - from);
    const std::string_view name = key.substr(1, key.size() - 2);
    if (value.empty()) return;
    if (key == R"("t")") {
      if (plain_id(value) && value.front() == '"') head.kind = std::string(value);
      return;
    }
    if (key == R"("channel_id")" || key == R"("server_id")") {
      if (plain_id(value)) (key == R"("channel_id")" ? head.channel_id : head.server_id) = std::string(value);
      return;
    }
    std::string id;
    bool listed = false;
    if (value.front() == '{') {
      id = record_id(text, from);
    } else if (value.front() == '[') {
      listed = true;
      const std::size_t first = skip_space(text, from + 1);
      if (first < to && text[first] == '{') id = record_id(text, first);
    }
    if (id.empty()) return;
    if (!head.records.empty()) head.records += ' ';
    head.records += name;
    head.records += listed ? "=[" : "=";
    head.records += id;
    if (listed) head.records += ']';
  });
  if (!whole) return std::nullopt;
  return head;
}

}  // namespace

std::string event_identity(std::string_view text) {
  const auto head = read_head(text);
  if (!head) return {};
  std::string identity;
  const auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!identity.empty()) identity += ' ';
    identity += part;
  };
  if (!head->kind.empty()) add("t=" + head->kind);
  if (!head->channel_id.empty()) add("channel_id=" + head->channel_id);
  if (!head->server_id.empty()) add("server_id=" + head->server_id);
  add(head->records);
  return identity;
}

std::string event_passed_over_notice(std::string_view text) {
  const auto head = read_head(text).value_or(EventHead{});
  std::string notice = "{";
  if (!head.channel_id.empty()) notice += R"("channel_id":)" + head.channel_id + ',';
  if (!head.kind.empty()) notice += R"("kind":)" + head.kind + ',';
  if (!head.server_id.empty()) notice += R"("server_id":)" + head.server_id + ',';
  notice += R"("t":"event_passed_over"})";
  return notice;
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

std::shared_ptr<const std::string> EventParcels::held(std::string_view ticket) const {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(std::string(ticket));
  return it == held_.end() ? nullptr : it->second.text;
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
