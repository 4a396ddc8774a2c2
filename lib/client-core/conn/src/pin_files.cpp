#include "tolvane/conn/pin_files.hpp"
#include "tolvane/conn/profile_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <array>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "tolvane/json/parse.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::conn {
namespace {

constexpr std::size_t kRecordSumDigits = 8;

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string hex_sum(std::string_view body) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::uint32_t sum = crc32(body);
  std::string out(kRecordSumDigits, '0');
  for (std::size_t i = 0; i < kRecordSumDigits; ++i) out[i] = kDigits[(sum >> (28 - 4 * i)) & 0xF];
  return out;
}

// The record of one complete line (line break excluded), or nothing.
std::optional<std::pair<std::string, std::string>> read_record(std::string_view line) {
  if (line.size() < kRecordSumDigits + 1 || line[kRecordSumDigits] != ' ') return std::nullopt;
  const std::string_view body = line.substr(kRecordSumDigits + 1);
  if (line.substr(0, kRecordSumDigits) != hex_sum(body)) return std::nullopt;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto& members = parsed->as_object();
  if (members.size() != 2 || members[0].key != "k" || members[1].key != "v" || !members[0].value.is_string() ||
      !members[1].value.is_string())
    return std::nullopt;
  return std::pair{std::move(members[0].value.as_string()), std::move(members[1].value.as_string())};
}

}  // namespace

std::string pins_text(const PinStore& pins) {
  if (pins.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  pins.for_each([&](std::string_view key, std::string_view value) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::write_string(out, key);
    out += ": ";
    json::write_string(out, value);
  });
  out += "\n}";
  return out;
}

std::string pin_journal_record(std::string_view key, std::string_view value) {
  std::string body = "{\"k\":";
  json::write_string(body, key);
  body += ",\"v\":";
  json::write_string(body, value);
  body += '}';
  std::string line = hex_sum(body);
  line.reserve(line.size() + body.size() + 2);
  line += ' ';
  line += body;
  line += '\n';
  return line;
}

PinJournalRead read_pin_journal(std::string_view text) {
  PinJournalRead out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;  // a torn last record
    // A line that does not check out is skipped; the whole records around it stay.
    if (auto record = read_record(text.substr(start, end - start))) {
      out.records.push_back(std::move(*record));
      out.whole_length = end + 1;
    }
    start = end + 1;
  }
  return out;
}

namespace {

// A space and a line break: torn bytes before them (a record a write left
// cut short, ours or another writer's) end on a line that no longer checks
// out, so they are never read as a record, and what follows them starts on
// a line of its own.
constexpr std::string_view kLineBreak = " \n";

std::optional<PinFileMark> mark_of(const struct stat& st) {
  return PinFileMark{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// How the file at `path` stands now: none when there is none.
std::optional<PinFileMark> mark_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mark_of(st);
}

// The whole text read through `fd`, or none.
std::optional<std::string> read_fd(int fd) {
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The end of the last whole line of `text` (0 when there is none).
std::size_t whole_lines_end(std::string_view text) {
  const std::size_t nl = text.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The records of `text` again, each on its line.
std::string records_text(std::string_view text) {
  std::string out;
  for (const auto& [key, value] : read_pin_journal(text).records) out += pin_journal_record(key, value);
  return out;
}

// The siblings of pins.json that its writers leave only when they end
// part-way: temporary files ("pins.tmp", "pins.tmp.XXXXXX") and journals
// moved aside to be folded ("pins.journal.XXXXXX").
struct Leftovers {
  std::vector<std::filesystem::path> temporary;
  std::vector<std::filesystem::path> journals;
};
Leftovers leftovers_beside(const std::filesystem::path& pins_path) {
  Leftovers out;
  const std::string tmp_name = pins_path.stem().string() + ".tmp";
  const std::string journal_prefix = std::string(kPinsJournalFileName) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pins_path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name == tmp_name || name.rfind(tmp_name + ".", 0) == 0) out.temporary.push_back(entry.path());
    else if (name.rfind(journal_prefix, 0) == 0) out.journals.push_back(entry.path());
  }
  return out;
}

// Folds of two writers take turns (a fold reads both files, then writes
// pins.json: another's in between would be lost): the one whose turn it is
// holds "pins.fold.lock", created exclusively, which works where the
// folder locks nothing else. One that a writer ending abruptly left is
// taken over once it is older than any fold takes; a writer that does not
// get its turn soon does not fold this time (the journal keeps every pin
// meanwhile).
constexpr std::string_view kFoldTurnFileName = "pins.fold.lock";
constexpr auto kFoldTurnWait = std::chrono::seconds(2);
constexpr auto kFoldTurnLeftOver = std::chrono::seconds(60);

class FoldTurn {
 public:
  explicit FoldTurn(const std::filesystem::path& folder) : path_(folder / kFoldTurnFileName) {
    const auto give_up = std::chrono::steady_clock::now() + kFoldTurnWait;
    for (;;) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        ::close(fd);
        held_ = true;
        return;
      }
      if (errno != EEXIST) return;
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0 &&
          std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >
              kFoldTurnLeftOver) {
        ::unlink(path_.c_str());
        continue;
      }
      if (std::chrono::steady_clock::now() >= give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FoldTurn() {
    if (held_) ::unlink(path_.c_str());
  }
  FoldTurn(const FoldTurn&) = delete;
  FoldTurn& operator=(const FoldTurn&) = delete;
  bool held() const { return held_; }

 private:
  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace

PinFiles::PinFiles(std::optional<std::filesystem::path> pins_path) : pins_path_(std::move(pins_path)) {
  if (pins_path_) journal_path_ = pins_path_->parent_path() / kPinsJournalFileName;
}

PinFiles::~PinFiles() { close_journal(); }

bool PinFiles::write_counted(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write_once(fd, text.substr(done));
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t PinFiles::write_once(int fd, std::string_view text) {
  for (;;) {
    const ssize_t n = calls_.write ? calls_.write(fd, text.data(), text.size()) : ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) bytes_written_ += static_cast<std::uint64_t>(n);
    return n;
  }
}

bool PinFiles::open_journal() {
  if (journal_fd_ >= 0) return true;
  if (!pins_path_) return false;
  journal_fd_ = ::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journal_fd_ < 0) return false;
  // A journal left by an earlier run may carry a wider mode.
  (void)::fchmod(journal_fd_, 0600);
  struct stat st {};
  if (::fstat(journal_fd_, &st) != 0) {
    close_journal();
    return false;
  }
  if (journal_id_ != std::pair{st.st_dev, st.st_ino}) {
    // Another journal than the one this writer read or wrote: what is in
    // it is another writer's.
    journal_id_ = {st.st_dev, st.st_ino};
    journal_known_ = 0;
  }
  return true;
}

bool PinFiles::journal_ends_mid_line() const {
  struct stat st {};
  char last = '\n';
  return ::fstat(journal_fd_, &st) == 0 && st.st_size > 0 && ::pread(journal_fd_, &last, 1, st.st_size - 1) == 1 &&
         last != '\n';
}

void PinFiles::close_journal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
}

bool PinFiles::journal_moved() const {
  struct stat there {};
  return ::stat(journal_path_.c_str(), &there) != 0 || journal_id_ != std::pair{there.st_dev, there.st_ino};
}

PinStore PinFiles::load() {
  if (!pins_path_) return {};
  PinStore pins;
  // (marked before it is read: were it replaced in between, the next fold
  // reads it again rather than miss what the other writer put in it)
  pins_mark_ = mark_at(*pins_path_);
  if (auto text = read_whole_file(*pins_path_)) {
    if (auto parsed = PinStore::parse(*text)) {
      pins = std::move(*parsed);
      pins_file_bytes_ = text->size();
    } else {
      // Keep what could not be read, so no pin is lost without a trace.
      std::filesystem::path bad = *pins_path_;
      bad += ".bad";
      std::error_code ec;
      std::filesystem::rename(*pins_path_, bad, ec);
      std::cerr << "pins file unreadable, kept as " << bad.filename().string() << '\n';
      pins_mark_.reset();
    }
  }
  // Journals a fold moved aside and did not get to remove: their pins are
  // in pins.json, but for another writer's that the fold was to put back.
  const Leftovers leftovers = leftovers_beside(*pins_path_);
  for (const auto& path : leftovers.journals) {
    if (auto text = read_whole_file(path)) {
      for (const auto& [key, value] : read_pin_journal(*text).records) {
        if (!pins.find(key)) pins.set(key, value);
      }
    }
  }
  // (its identity taken before it is read, as pins.json's)
  struct stat journal_st {};
  const bool journal_there = ::stat(journal_path_.c_str(), &journal_st) == 0;
  const std::optional<std::string> journal = journal_there ? read_whole_file(journal_path_) : std::nullopt;
  if (journal) {
    journal_id_ = {journal_st.st_dev, journal_st.st_ino};
    journal_known_ = journal->size();
  }
  if (journal && !journal->empty()) {
    const PinJournalRead read = read_pin_journal(*journal);
    for (const auto& [key, value] : read.records) pins.set(key, value);
    journal_bytes_ = read.whole_length;
  }
  if (!leftovers.journals.empty() || (journal && !journal->empty())) fold(pins_text(pins));
  if (!has_unfolded()) {
    std::error_code ec;
    for (const auto& path : leftovers.journals) std::filesystem::remove(path, ec);
  }
  std::error_code ec;
  for (const auto& path : leftovers.temporary) std::filesystem::remove(path, ec);
  return pins;
}

bool PinFiles::write_unwritten() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!open_journal()) return false;
    // One write for the whole append: two writers' appends then never
    // interleave. Nothing is ever cut back (the bytes after a record cut
    // short may be another writer's): an append after one, left by a
    // crash or by a write that stopped part-way, starts on a line of its
    // own.
    std::string text;
    if (journal_ends_mid_line()) text = kLineBreak;
    text += unwritten_;
    const ssize_t n = write_once(journal_fd_, text);
    if (n > 0) journal_known_ += static_cast<std::uint64_t>(n);
    if (n != static_cast<ssize_t>(text.size())) return false;
    (void)::fdatasync(journal_fd_);
    // Another writer's fold moved the journal aside before this write
    // landed in it: the records go to the journal that is there now.
    if (journal_moved()) {
      close_journal();
      continue;
    }
    journal_bytes_ += unwritten_.size();
    unwritten_.clear();
    return true;
  }
  return false;
}

bool PinFiles::append(std::string_view records) {
  if (records.empty() || !pins_path_) return false;
  // The records of appends that failed go first, in their order.
  unwritten_ += records;
  if (!write_unwritten()) {
    if (unwritten_.size() > kPinsJournalFoldFloor) {
      // Kept no longer: the next fold writes them with the whole map.
      std::string().swap(unwritten_);
      fold_due_ = true;
    }
    return false;
  }
  return fold_due_ || journal_bytes_ >= std::max(pins_file_bytes_, kPinsJournalFoldFloor);
}

std::optional<std::string> PinFiles::with_other_writers_pins(std::string_view text, bool pins_replaced,
                                                             std::string_view journal) const {
  auto pins = PinStore::parse(text);
  if (!pins) return std::nullopt;
  bool added = false;
  const auto add_missing = [&](std::string_view key, std::string_view value) {
    if (pins->find(key)) return;
    pins->set(key, value);
    added = true;
  };
  if (pins_replaced) {
    if (auto on_disk = read_whole_file(*pins_path_)) {
      if (auto theirs = PinStore::parse(*on_disk)) theirs->for_each(add_missing);
    }
  }
  for (const std::string_view records : {journal, std::string_view(unwritten_)}) {
    for (const auto& [key, value] : read_pin_journal(records).records) add_missing(key, value);
  }
  if (!added) return std::nullopt;
  return pins_text(*pins);
}

void PinFiles::fold(std::string_view pins_json_text) {
  if (!pins_path_) return;
  const FoldTurn turn(pins_path_->parent_path());
  if (!turn.held()) return;
  // The journal as it is now, through a descriptor that follows it
  // wherever it is moved.
  const int journal_fd = ::open(journal_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{journal_fd};

  // Another writer of the profile (where its folder cannot be locked, two
  // programs may run on it) replaced pins.json, or appended to the journal,
  // since this one last wrote them, or pins.json holds pins of another's
  // that this one took in before: those pins go into the text as well
  // (this writer's own stand where both have a pin for one key).
  const bool pins_replaced = others_in_pins_ || mark_at(*pins_path_) != pins_mark_;
  struct stat read_one {};
  if (journal_fd >= 0 && ::fstat(journal_fd, &read_one) != 0) return;
  const bool same_journal = journal_fd >= 0 && journal_id_ == std::pair{read_one.st_dev, read_one.st_ino};
  const std::uint64_t journal_size = journal_fd >= 0 ? static_cast<std::uint64_t>(read_one.st_size) : 0;
  const bool journal_foreign = journal_size != (same_journal ? journal_known_ : 0);
  // (read only when it holds another's records; this one's are in the text)
  std::string journal;
  if (journal_foreign) {
    if (auto text = read_fd(journal_fd)) journal = std::move(*text);
  }
  // Where the records appended from now on start: after the last whole
  // line read (a record being written then was not read whole).
  const std::uint64_t folded_end = journal_foreign ? whole_lines_end(journal) : journal_size;
  std::optional<std::string> merged;
  if (pins_replaced || journal_foreign || !unwritten_.empty()) {
    merged = with_other_writers_pins(pins_json_text, pins_replaced, journal);
    if (merged) pins_json_text = *merged;
  }

  // pins.json whole, through a temporary file of its own (two writers never
  // share one), synced before it is renamed over pins.json.
  std::string tmp = pins_path_->parent_path() / (pins_path_->stem().string() + ".tmp.XXXXXX");
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0 && write_counted(fd, pins_json_text);
  ok = ok && ::fsync(fd) == 0;
  struct stat written {};
  ok = ok && ::fstat(fd, &written) == 0;
  ok = (::close(fd) == 0) && ok;
  const auto rename_file = [this](const char* from, const char* to) {
    return calls_.rename ? calls_.rename(from, to) : ::rename(from, to);
  };
  if (!ok || rename_file(tmp.c_str(), pins_path_->c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  pins_mark_ = mark_of(written);
  others_in_pins_ = merged.has_value();
  pins_file_bytes_ = pins_json_text.size();
  std::string().swap(unwritten_);
  fold_due_ = false;
  close_journal();
  journal_id_ = {};
  journal_bytes_ = 0;
  journal_known_ = 0;
  if (journal_fd < 0) return;

  // The journal's records are in pins.json now, but for those appended
  // after it was read: it is moved aside (appends from now on start a new
  // one), those records go to the new one, and it is removed.
  std::string aside = journal_path_.string() + ".XXXXXX";
  const int placeholder = ::mkostemp(aside.data(), O_CLOEXEC);
  if (placeholder < 0) return;
  ::close(placeholder);
  if (rename_file(journal_path_.c_str(), aside.c_str()) != 0) {
    ::unlink(aside.c_str());
    return;
  }
  struct stat moved {};
  std::string later;
  if (::stat(aside.c_str(), &moved) == 0 && read_one.st_dev == moved.st_dev && read_one.st_ino == moved.st_ino) {
    if (::lseek(journal_fd, static_cast<off_t>(folded_end), SEEK_SET) >= 0) {
      if (auto rest = read_fd(journal_fd)) later = records_text(*rest);
    }
  } else if (auto other = read_whole_file(aside)) {
    // Another writer's fold moved the journal that was read, and this one
    // has only records that are not folded yet.
    later = records_text(*other);
  }
  if (!later.empty()) {
    unwritten_ = std::move(later);
    if (!write_unwritten()) fold_due_ = true;
    // They are another writer's, not in this one's pins.json: the next fold
    // reads them in, and they do not count towards its coming.
    journal_bytes_ = 0;
    journal_known_ = 0;
  }
  ::unlink(aside.c_str());
}

}  // namespace tolvane::conn
