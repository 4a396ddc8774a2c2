#include "tolvane/conn/pin_store.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tolvane/crypto/encoding.hpp"
#include "tolvane/json/parse.hpp"

namespace tolvane::conn {
namespace {

// New keys wait beside the main array until there are this many: each
// costs a move of at most this many records to stay sorted, and a merge
// moves the main array once for each so many.
constexpr std::size_t kRecentMax = 256;
// The length of the base64 of 32 bytes.
constexpr std::size_t kKeyTextSize = 44;

// Compares a1+a2 with b1+b2 byte by byte as unsigned chars (std::string's
// order, the order of pins.json), without joining them.
int compare_joined(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) noexcept {
  for (;;) {
    if (a1.empty()) {
      if (a2.empty()) return b1.empty() && b2.empty() ? 0 : -1;
      a1 = std::exchange(a2, {});
    }
    if (b1.empty()) {
      if (b2.empty()) return 1;
      b1 = std::exchange(b2, {});
    }
    const std::size_t n = std::min(a1.size(), b1.size());
    if (const int c = a1.substr(0, n).compare(b1.substr(0, n)); c != 0) return c;
    a1.remove_prefix(n);
    b1.remove_prefix(n);
  }
}

// The split of a key into the part many keys share (the server address and
// its '|') and the rest.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) noexcept {
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return {std::string_view(), key};
  return {key.substr(0, bar + 1), key.substr(bar + 1)};
}

}  // namespace

PinStore::PinStore(const PinMap& pins) {
  for (const auto& [key, value] : pins) set(key, value);
}

std::uint32_t PinStore::append_text(std::string_view bytes) {
  if (text_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("pins: more than 4 GiB of key text");
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(bytes);
  return at;
}

void PinStore::set_value(Record& r, std::string_view value) {
  if (r.value_size != kKeyBytes) dead_text_ += r.value_size;
  // The strict decoder takes only the canonical text of 32 bytes, which
  // their base64 gives back exactly.
  if (value.size() == kKeyTextSize) {
    if (auto bytes = crypto::decode_key32(value, "pin")) {
      r.value_size = kKeyBytes;
      r.value = *bytes;
      return;
    }
  }
  const std::uint32_t at = append_text(value);
  r.value_size = static_cast<std::uint32_t>(value.size());
  std::memcpy(r.value.data(), &at, sizeof at);
}

PinStore::Record PinStore::make_record(std::string_view key, std::string_view value) {
  Record r;
  const auto [prefix, name] = split_key(key);
  auto id = prefix_ids_.find(std::string(prefix));
  if (id == prefix_ids_.end()) {
    id = prefix_ids_.emplace(std::string(prefix), static_cast<std::uint32_t>(prefixes_.size())).first;
    prefixes_.emplace_back(prefix);
  }
  r.prefix = id->second;
  r.name_at = append_text(name);
  r.name_size = static_cast<std::uint32_t>(name.size());
  r.value_size = 0;
  set_value(r, value);
  return r;
}

std::string PinStore::value_of(const Record& r) const {
  if (r.value_size == kKeyBytes) return crypto::base64_encode(r.value);
  std::uint32_t at = 0;
  std::memcpy(&at, r.value.data(), sizeof at);
  return std::string(text_.data() + at, r.value_size);
}

int PinStore::compare(const Record& r, std::string_view key) const noexcept {
  return compare_joined(prefix_of(r), name_of(r), key, {});
}

const PinStore::Record* PinStore::find_in(const std::vector<Record>& records, std::string_view key) const noexcept {
  auto it = std::lower_bound(records.begin(), records.end(), key,
                             [this](const Record& r, std::string_view k) { return compare(r, k) < 0; });
  if (it == records.end() || compare(*it, key) != 0) return nullptr;
  return &*it;
}

const PinStore::Record* PinStore::find_record(std::string_view key) const noexcept {
  if (const Record* r = find_in(records_, key)) return r;
  return find_in(recent_, key);
}

PinStore::Record* PinStore::find_record(std::string_view key) noexcept {
  return const_cast<Record*>(std::as_const(*this).find_record(key));
}

std::optional<std::string> PinStore::find(std::string_view key) const {
  if (const Record* r = find_record(key)) return value_of(*r);
  return std::nullopt;
}

PinStore::Match PinStore::match(std::string_view key, std::string_view value) const {
  const Record* r = find_record(key);
  if (r == nullptr) return Match::none;
  if (r->value_size != kKeyBytes) {
    std::uint32_t at = 0;
    std::memcpy(&at, r->value.data(), sizeof at);
    return std::string_view(text_.data() + at, r->value_size) == value ? Match::same : Match::other;
  }
  return value_of(*r) == value ? Match::same : Match::other;
}

void PinStore::set(std::string_view key, std::string_view value) {
  if (Record* r = find_record(key)) {
    set_value(*r, value);
  } else {
    const Record made = make_record(key, value);
    auto at = std::lower_bound(recent_.begin(), recent_.end(), key,
                               [this](const Record& x, std::string_view k) { return compare(x, k) < 0; });
    recent_.insert(at, made);
    if (recent_.size() >= kRecentMax) merge_recent();
  }
  if (dead_text_ > 4096 && dead_text_ * 2 > text_.size()) compact_text();
}

std::size_t PinStore::size() const noexcept { return records_.size() + recent_.size(); }

void PinStore::clear() { *this = PinStore(); }

void PinStore::merge_recent() {
  if (recent_.empty()) return;
  // Merged in place from the back: the main array grows by the new records
  // (its capacity by doubling, untouched pages costing nothing) and each
  // record moves at most once.
  std::size_t from = records_.size();
  std::size_t add = recent_.size();
  records_.resize(records_.size() + recent_.size());
  std::size_t to = records_.size();
  while (add > 0) {
    const Record& next = recent_[add - 1];
    if (from > 0 && compare_joined(prefix_of(records_[from - 1]), name_of(records_[from - 1]), prefix_of(next),
                                   name_of(next)) > 0) {
      records_[--to] = records_[--from];
    } else {
      records_[--to] = next;
      --add;
    }
  }
  recent_.clear();
}

void PinStore::compact_text() {
  // Values replaced leave their text behind: once it is half of the text,
  // the text is written again with only what the records refer to.
  std::string text;
  text.reserve(text_.size() - dead_text_);
  for (auto* records : {&records_, &recent_}) {
    for (Record& r : *records) {
      const auto name_at = static_cast<std::uint32_t>(text.size());
      text.append(name_of(r));
      r.name_at = name_at;
      if (r.value_size == kKeyBytes) continue;
      std::uint32_t at = 0;
      std::memcpy(&at, r.value.data(), sizeof at);
      const auto value_at = static_cast<std::uint32_t>(text.size());
      text.append(text_, at, r.value_size);
      std::memcpy(r.value.data(), &value_at, sizeof value_at);
    }
  }
  text_ = std::move(text);
  dead_text_ = 0;
}

void PinStore::for_each(const std::function<void(std::string_view key, std::string_view value)>& each) const {
  std::string key;
  std::size_t i = 0, j = 0;
  while (i < records_.size() || j < recent_.size()) {
    const bool from_main =
        j == recent_.size() ||
        (i < records_.size() && compare_joined(prefix_of(records_[i]), name_of(records_[i]), prefix_of(recent_[j]),
                                               name_of(recent_[j])) < 0);
    const Record& r = from_main ? records_[i++] : recent_[j++];
    key.assign(prefix_of(r)).append(name_of(r));
    each(key, value_of(r));
  }
}

PinMap PinStore::to_map() const {
  PinMap out;
  for_each([&](std::string_view key, std::string_view value) { out.emplace(key, value); });
  return out;
}

std::size_t PinStore::held_bytes() const noexcept {
  std::size_t n = sizeof(*this) + (records_.capacity() + recent_.capacity()) * sizeof(Record) + text_.capacity();
  for (const auto& p : prefixes_) n += 2 * (sizeof(std::string) + p.capacity()) + 2 * sizeof(void*);
  return n;
}

std::optional<PinStore> PinStore::parse(std::string_view text) {
  PinStore store;
  // pins.json holds a pin a line: the main array is made once, at its size.
  store.records_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  store.text_.reserve(text.size() / 4);
  bool sorted = true;
  auto read = json::parse_string_members(text, [&](std::string& key, std::string& value) {
    if (sorted && !store.records_.empty() && store.compare(store.records_.back(), key) >= 0) sorted = false;
    store.records_.push_back(store.make_record(key, value));
  });
  if (!read) return std::nullopt;
  auto& rs = store.records_;
  if (!sorted) {
    // A file written by hand: sorted here, and of a key given twice the
    // later value holds (the stable sort keeps them in text order).
    const auto order = [&](const Record& a, const Record& b) {
      return compare_joined(store.prefix_of(a), store.name_of(a), store.prefix_of(b), store.name_of(b));
    };
    std::stable_sort(rs.begin(), rs.end(), [&](const Record& a, const Record& b) { return order(a, b) < 0; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      if (i + 1 < rs.size() && order(rs[i], rs[i + 1]) == 0) {
        store.dead_text_ += rs[i].name_size + (rs[i].value_size != kKeyBytes ? rs[i].value_size : 0);
        continue;
      }
      rs[kept++] = rs[i];
    }
    rs.resize(kept);
  }
  rs.shrink_to_fit();
  store.text_.shrink_to_fit();
  return store;
}

}  // namespace tolvane::conn
