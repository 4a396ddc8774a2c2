// The pins on disk: "pins.json", the whole pin map in the layout every
// version reads, and "pins.journal" beside it, the pins set since pins.json
// was last written, appended one record a line. What a new pin costs on disk
// is its own record, not the size of the map: the journal is folded into
// pins.json at start, at a clean shutdown, and whenever it has grown as large
// as pins.json, so the bytes written stay proportional to what changed.
//
// A journal record is one line: eight lower-case hex digits of the CRC-32 of
// the rest, a space, then {"k":KEY,"v":VALUE} with no raw line break inside.
// A record cut short by a crash (no line break, or a checksum that does not
// match) is not read, and is cut away before anything is appended after it;
// so is one that a write failing part-way (a full disk) leaves while the
// program runs on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/conn/core_client.hpp"

namespace tolvane::conn {

inline constexpr std::string_view kPinsJournalFileName = "pins.journal";
// The journal is not folded before it holds this much, so that a small map
// is not rewritten for each pin.
inline constexpr std::uint64_t kPinsJournalFoldFloor = 64 * 1024;

// The file text of the pins: "{}" when none, else one pin per line, two
// spaces of indent, in ascending key order.
std::string pins_text(const PinStore& pins);

// One journal record, line break included.
std::string pin_journal_record(std::string_view key, std::string_view value);

// The whole records of a journal text, in order, and the length of the text
// up to the end of the last of them (what may stay before an append).
struct PinJournalRead {
  std::vector<std::pair<std::string, std::string>> records;
  std::size_t whole_length = 0;
};
PinJournalRead read_pin_journal(std::string_view text);

// The two files of one pins path. Not thread-safe: the client calls it with
// its pin-writing lock held.
class PinFiles {
 public:
  explicit PinFiles(std::optional<std::filesystem::path> pins_path);
  ~PinFiles();
  PinFiles(const PinFiles&) = delete;
  PinFiles& operator=(const PinFiles&) = delete;

  // Reads pins.json (an unreadable one is kept aside as "pins.json.bad")
  // and plays the journal's whole records over it. When the journal is not
  // empty the result is folded into pins.json; if that fails, the journal
  // is cut back to its whole records so that appends follow them.
  PinStore load();

  // Appends whole records and syncs them; true when the journal has grown
  // as large as pins.json, or pins are known only in memory (time to
  // fold). Failures are silent: what a failed append left of a record is
  // cut away (or, where it cannot be, left on a line of its own), and its
  // records go with the next append, or, past kPinsJournalFoldFloor of
  // them, with the next fold.
  bool append(std::string_view records);

  // Writes pins.json whole (through "pins.tmp", created 0600, synced, then
  // renamed over it) and removes the journal. The journal must already hold
  // every change the text carries: a crash between the two steps replays it
  // over the new pins.json, which changes nothing.
  void fold(std::string_view pins_json_text);

  // The length of the journal up to the end of its last whole record.
  std::uint64_t journal_bytes() const noexcept { return journal_bytes_; }
  // Whether pins.json lacks pins that were set: a fold has something to do.
  bool has_unfolded() const noexcept {
    return journal_bytes_ > 0 || journal_torn_ || !unwritten_.empty() || fold_due_;
  }
  // Every byte written to either file (or its temporary sibling) so far.
  std::uint64_t bytes_written() const noexcept { return bytes_written_.load(); }

  // The system calls the files are written through, so that tests can make
  // a write stop part-way as a full disk does (a test runs as root, where
  // permissions make no write fail). Empty members mean the real calls.
  struct SystemCalls {
    std::function<ssize_t(int fd, const char* data, std::size_t size)> write;
    std::function<int(int fd, off_t length)> ftruncate;
  };
  void set_system_calls(SystemCalls calls) { calls_ = std::move(calls); }

 private:
  bool write_counted(int fd, std::string_view text);
  bool open_journal();
  void close_journal();
  bool cut_journal();  // back to journal_bytes_
  bool write_unwritten();

  std::optional<std::filesystem::path> pins_path_;
  std::filesystem::path journal_path_;
  int journal_fd_ = -1;
  std::uint64_t journal_bytes_ = 0;
  bool journal_torn_ = false;  // bytes of a record cut short follow journal_bytes_
  std::string unwritten_;      // records of failed appends, in order
  bool fold_due_ = false;      // records were let go of unwritten: only a fold writes them
  std::uint64_t pins_file_bytes_ = 0;
  std::atomic<std::uint64_t> bytes_written_{0};
  SystemCalls calls_;
};

}  // namespace tolvane::conn
