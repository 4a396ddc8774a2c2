// The pins held in memory: every pin ever set ("{server address}|{lower-
// cased user name}" → the signing key text it was pinned with), whole, since
// they are what tells a key change for a user seen however long ago, and
// held compactly, since a profile collects one for every user any server
// ever named. A pin costs about its bytes in pins.json: one fixed record
// in an array sorted by key, the name's bytes in one shared text, the
// server address once for all its pins, and a key text of the canonical
// form (the base64 of 32 bytes, all that a check pins) as its 32 bytes.
// New keys wait in a short sorted array beside the main one, merged into it
// once it is full, so that a stream of new pins moves the main array now
// and then, not once for each. Nothing is allocated for a pin of its own:
// the store is a few large blocks, which a burst of other small blocks
// cannot scatter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::conn {

// A pin map as plain strings (tests and small maps).
using PinMap = std::map<std::string, std::string>;

class PinStore {
 public:
  PinStore() = default;
  explicit PinStore(const PinMap& pins);

  // Reads a pins file's text: the pins, or nothing when the text is not one
  // JSON object of strings followed only by white space. Of a key given
  // twice, the later value holds. What it costs beyond the pins held is
  // the text itself and one member's strings.
  static std::optional<PinStore> parse(std::string_view text);

  // How a key's pin stands against a key text.
  enum class Match : std::uint8_t { none, same, other };
  Match match(std::string_view key, std::string_view value) const;
  // The value pinned under `key`, if any.
  std::optional<std::string> find(std::string_view key) const;
  // Pins `value` under `key`, replacing what was pinned there.
  void set(std::string_view key, std::string_view value);

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  void clear();

  // Each pin in ascending byte order of its key (the order of pins.json).
  void for_each(const std::function<void(std::string_view key, std::string_view value)>& each) const;
  PinMap to_map() const;

  // The bytes the store holds: what a profile's pins cost the program.
  std::size_t held_bytes() const noexcept;

 private:
  // The value is kept as its 32 bytes: its text is their base64.
  static constexpr std::uint32_t kKeyBytes = 0xFFFFFFFFu;
  struct Record {
    std::uint32_t prefix = 0;     // the key up to and including its first '|' (prefixes_)
    std::uint32_t name_at = 0;    // the rest of the key: text_[name_at, + name_size)
    std::uint32_t name_size = 0;
    std::uint32_t value_size = 0;  // kKeyBytes, or the value's text: text_[value_at(), + value_size)
    std::array<std::uint8_t, 32> value{};
  };
  static_assert(sizeof(Record) == 48);

  std::string_view prefix_of(const Record& r) const noexcept { return prefixes_[r.prefix]; }
  std::string_view name_of(const Record& r) const noexcept { return {text_.data() + r.name_at, r.name_size}; }
  std::string value_of(const Record& r) const;
  // The key of a record against a key: <0, 0, >0 as its key sorts before, with or after it.
  int compare(const Record& r, std::string_view key) const noexcept;
  // The record of `key` in `records` (sorted), or null.
  const Record* find_in(const std::vector<Record>& records, std::string_view key) const noexcept;
  Record* find_record(std::string_view key) noexcept;
  const Record* find_record(std::string_view key) const noexcept;
  Record make_record(std::string_view key, std::string_view value);
  void set_value(Record& r, std::string_view value);
  std::uint32_t append_text(std::string_view bytes);
  void merge_recent();
  void compact_text();

  std::vector<std::string> prefixes_;
  std::unordered_map<std::string, std::uint32_t> prefix_ids_;
  std::string text_;
  std::size_t dead_text_ = 0;    // bytes of text_ no record refers to any more
  std::vector<Record> records_;  // sorted by key, each key once
  std::vector<Record> recent_;   // keys records_ lacks, sorted, at most kRecentMax
};

}  // namespace tolvane::conn
