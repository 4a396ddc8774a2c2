#include "tolvane/conn/pin_files.hpp"
#include "tolvane/conn/profile_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

PinFiles::PinFiles(std::optional<std::filesystem::path> pins_path) : pins_path_(std::move(pins_path)) {
  if (pins_path_) journal_path_ = pins_path_->parent_path() / kPinsJournalFileName;
}

PinFiles::~PinFiles() { close_journal(); }

bool PinFiles::write_counted(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const char* data = text.data() + done;
    const std::size_t size = text.size() - done;
    const ssize_t n = calls_.write ? calls_.write(fd, data, size) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes_written_ += static_cast<std::uint64_t>(n);
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PinFiles::open_journal() {
  if (journal_fd_ >= 0) return true;
  if (!pins_path_) return false;
  journal_fd_ = ::open(journal_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journal_fd_ < 0) return false;
  // A journal left by an earlier run may carry a wider mode.
  (void)::fchmod(journal_fd_, 0600);
  return true;
}

void PinFiles::close_journal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
}

PinStore PinFiles::load() {
  if (!pins_path_) return {};
  PinStore pins;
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
    }
  }
  const std::optional<std::string> journal = read_whole_file(journal_path_);
  if (!journal || journal->empty()) return pins;
  const PinJournalRead read = read_pin_journal(*journal);
  for (const auto& [key, value] : read.records) pins.set(key, value);
  journal_bytes_ = read.whole_length;
  journal_torn_ = read.whole_length != journal->size();
  fold(pins_text(pins));
  if (!journal_torn_) return pins;
  // pins.json could not be written: appends go after the whole records.
  if (::truncate(journal_path_.c_str(), static_cast<off_t>(read.whole_length)) == 0) journal_torn_ = false;
  return pins;
}

bool PinFiles::cut_journal() {
  const auto length = static_cast<off_t>(journal_bytes_);
  return (calls_.ftruncate ? calls_.ftruncate(journal_fd_, length) : ::ftruncate(journal_fd_, length)) == 0;
}

bool PinFiles::write_unwritten() {
  if (!open_journal()) return false;
  // What a write that failed part-way left after the last whole record is
  // cut away, so that this append starts on a record's boundary.
  if (journal_torn_ && cut_journal()) journal_torn_ = false;
  if (!journal_torn_) {
    if (!write_counted(journal_fd_, unwritten_)) {
      journal_torn_ = !cut_journal();
      return false;
    }
    journal_bytes_ += unwritten_.size();
  } else {
    // It cannot be cut: the append starts on a line of its own after it, and
    // the torn line is skipped when the journal is read. Appends go to the
    // file's end, which must be known for the next cut.
    struct stat st {};
    if (::fstat(journal_fd_, &st) != 0) return false;
    std::string text = "\n";
    text += unwritten_;
    if (!write_counted(journal_fd_, text)) return false;
    journal_bytes_ = static_cast<std::uint64_t>(st.st_size) + text.size();
    journal_torn_ = false;
  }
  (void)::fdatasync(journal_fd_);
  unwritten_.clear();
  return true;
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

void PinFiles::fold(std::string_view pins_json_text) {
  if (!pins_path_) return;
  std::filesystem::path tmp = *pins_path_;
  tmp.replace_extension("tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A sibling left by an earlier run may carry a wider mode.
  bool ok = ::fchmod(fd, 0600) == 0 && write_counted(fd, pins_json_text);
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), pins_path_->c_str()) != 0) return;
  pins_file_bytes_ = pins_json_text.size();
  std::string().swap(unwritten_);
  fold_due_ = false;
  close_journal();
  std::error_code ec;
  std::filesystem::remove(journal_path_, ec);
  if (ec) return;
  journal_bytes_ = 0;
  journal_torn_ = false;
}

}  // namespace tolvane::conn
