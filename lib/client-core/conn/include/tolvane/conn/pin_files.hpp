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
// match) is not read; the next append after it starts on a line of its own,
// as after one that a write failing part-way (a full disk) leaves while the
// program runs on.
//
// Two writers on one profile (two programs, where its folder cannot be
// locked) neither tear the files nor lose each other's pins: each append is
// one write at the journal's end, nothing is ever cut back, and an append
// that lands in a journal another's fold moved aside is made again; folds
// take turns (through "pins.fold.lock", created exclusively), each writes
// through a temporary file of its own, takes in what the other put in
// pins.json or the journal since it last wrote them, and puts back into a
// new journal whatever was appended while it folded.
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

// How a file stood when it was last read or written: another writer's
// replacing it shows as another mark.
struct PinFileMark {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  time_t modified_s = 0;
  long modified_ns = 0;
  bool operator==(const PinFileMark&) const = default;
};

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
  // stays as it is, and appends follow it on a line of their own. A journal
  // that a fold moved aside and did not get to remove adds the pins it has
  // that pins.json lacks, and temporary files left by a write that did not
  // end are removed.
  PinStore load();

  // Appends whole records, in one write, and syncs them; true when this
  // writer's records in the journal have grown as large as pins.json, or
  // pins are known only in memory (time to fold). Failures are silent: what
  // a failed append left of a record stays, the next append starting on a
  // line of its own, and its records go with the next append, or, past
  // kPinsJournalFoldFloor of them, with the next fold.
  bool append(std::string_view records);

  // Writes pins.json whole (through "pins.tmp.XXXXXX", created 0600 under a
  // name of its own, synced, then renamed over it) and removes the journal.
  // The journal must already hold every change the text carries: a crash
  // between the two steps replays it over the new pins.json, which changes
  // nothing. Pins another writer put in pins.json or the journal since this
  // one last wrote them are written too (this one's stand where both have a
  // pin for a key); records appended while the fold ran go on in a new
  // journal.
  void fold(std::string_view pins_json_text);

  // The length of this writer's whole records in the journal.
  std::uint64_t journal_bytes() const noexcept { return journal_bytes_; }
  // Whether pins.json lacks pins that were set: a fold has something to do.
  bool has_unfolded() const noexcept { return journal_bytes_ > 0 || !unwritten_.empty() || fold_due_; }
  // Every byte written to either file (or its temporary sibling) so far.
  std::uint64_t bytes_written() const noexcept { return bytes_written_.load(); }

  // The system calls the files are written through, so that tests can make
  // a write stop part-way as a full disk does, or a rename fail (a test runs
  // as root, where permissions make no write fail). Empty members mean the
  // real calls.
  struct SystemCalls {
    std::function<ssize_t(int fd, const char* data, std::size_t size)> write;
    std::function<int(const char* from, const char* to)> rename;
  };
  void set_system_calls(SystemCalls calls) { calls_ = std::move(calls); }

 private:
  bool write_counted(int fd, std::string_view text);
  ssize_t write_once(int fd, std::string_view text);  // one write (EINTR retried), counted
  bool open_journal();
  void close_journal();
  // Whether the journal at its path is no longer the one this writer has
  // open (another writer's fold moved it aside).
  bool journal_moved() const;
  // Whether the journal's last byte is not a line break (a record cut short).
  bool journal_ends_mid_line() const;
  bool write_unwritten();
  // `text` with the pins another writer has in pins.json (when
  // `pins_replaced`), `journal` and unwritten_ that it lacks; none when it
  // lacks none.
  std::optional<std::string> with_other_writers_pins(std::string_view text, bool pins_replaced,
                                                     std::string_view journal) const;

  std::optional<std::filesystem::path> pins_path_;
  std::filesystem::path journal_path_;
  int journal_fd_ = -1;
  std::pair<dev_t, ino_t> journal_id_{};  // the journal this writer read or wrote last
  std::uint64_t journal_known_ = 0;  // its bytes that this writer read or wrote (the rest are another's)
  std::uint64_t journal_bytes_ = 0;
  std::optional<PinFileMark> pins_mark_;  // pins.json as this writer last read or wrote it
  bool others_in_pins_ = false;           // it holds pins of another writer's that this one lacks
  std::string unwritten_;      // records of failed appends, in order
  bool fold_due_ = false;      // records were let go of unwritten: only a fold writes them
  std::uint64_t pins_file_bytes_ = 0;
  std::atomic<std::uint64_t> bytes_written_{0};
  SystemCalls calls_;
};

}  // namespace tolvane::conn
