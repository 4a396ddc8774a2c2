// Two writers of one profile's pins (two programs, where the profile's
// folder cannot be locked): neither tears pins.json or the journal, and
// neither's pins are lost to the other's writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/conn/pin_files.hpp"
#include "tolvane/conn/pin_store.hpp"
#include "tolvane/testing/temp_dir.hpp"

namespace tolvane::conn {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in `folder`, in order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One writer as a program is one: its pins in memory, their records
// appended, the whole of them folded into pins.json now and then.
struct Writer {
  PinFiles files;
  PinStore pins;
  explicit Writer(const std::filesystem::path& path) : files(path) { pins = files.load(); }
  void set(const std::string& key, const std::string& value) {
    pins.set(key, value);
    if (files.append(pin_journal_record(key, value))) fold();
  }
  void fold() { files.fold(pins_text(pins)); }
};

// Appends and folds of the two, one after the other in the orders that
// lost pins before: a fold while the other's records are in the journal,
// an append of the other's after a fold moved the journal away, a fold
// over a pins.json the other wrote. Every pin of both is in the files
// throughout, and pins.json, created 0600, always reads.
TEST(PinFilesTwoWriters, EachKeepsTheOthersPins) {
  const testing::TempDir dir("pins-two-writers");
  const auto path = dir.path() / "pins.json";
  Writer a(path), b(path);
  PinMap all;
  const auto on_disk = [&] {
    PinFiles reader(path);
    // (a reader that loads folds: read the files as they are, on a copy)
    const testing::TempDir copy("pins-two-writers-copy");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      std::filesystem::copy_file(entry.path(), copy.path() / entry.path().filename());
    return PinFiles(copy.path() / "pins.json").load().to_map();
  };
  const auto set = [&](Writer& w, const std::string& key) {
    w.set(key, key + "=");
    all[key] = key + "=";
  };

  set(a, "a1");
  set(b, "b1");
  a.fold();
  EXPECT_EQ(on_disk(), all) << "a's fold kept b's record";
  set(b, "b2");  // (b's journal was moved away by a's fold)
  EXPECT_EQ(on_disk(), all) << "b's append after a's fold";
  b.fold();
  EXPECT_EQ(on_disk(), all) << "b's fold over the pins.json a wrote";
  set(a, "a2");
  set(b, "b3");
  a.fold();
  b.fold();
  set(a, "a3");
  a.fold();
  EXPECT_EQ(on_disk(), all);
  // both pins.json and the journal as they are read by every version
  EXPECT_TRUE(PinStore::parse(read_file(path)).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pins.json"}) << "nothing left beside pins.json";
}

// Two writers at once, each setting pins and folding now and then, while a
// reader reads pins.json again and again: it never finds it torn, and once
// both have folded a last time, every pin of both is in it.
TEST(PinFilesTwoWriters, AtOnceNeitherTearsNorLoses) {
  const testing::TempDir dir("pins-two-at-once");
  const auto path = dir.path() / "pins.json";
  constexpr int kPins = 400;
  constexpr int kFoldEvery = 7;
  std::atomic<int> writing{2};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  const auto write = [&](const std::string& name) {
    Writer w(path);
    for (int i = 0; i < kPins; ++i) {
      w.set(name + std::to_string(i), std::to_string(i));
      if (i % kFoldEvery == 0) w.fold();
    }
    w.fold();
    --writing;
  };
  std::thread reader([&] {
    while (writing > 0) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      ++reads;
      if (!PinStore::parse(text.str())) ++torn;
    }
  });
  std::thread first(write, "first-");
  std::thread second(write, "second-");
  first.join();
  second.join();
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads of pins.json";

  const PinMap pins = PinFiles(path).load().to_map();
  for (const std::string name : {"first-", "second-"}) {
    for (int i = 0; i < kPins; ++i) {
      const auto it = pins.find(name + std::to_string(i));
      ASSERT_NE(it, pins.end()) << name << i << " lost";
      EXPECT_EQ(it->second, std::to_string(i));
    }
  }
  // (a journal stays when a last fold did not get its turn in time)
  for (const std::string& name : names_in(dir.path())) EXPECT_TRUE(name == "pins.json" || name == "pins.journal") << name;
}

// A writer that ended part-way through a fold leaves a temporary file, or
// the journal it had moved aside. The next load takes in the pins such a
// journal has that pins.json lacks (not the ones it has: those are newer
// in pins.json), and removes both.
TEST(PinFilesTwoWriters, LeftoversOfAFoldThatDidNotEndAreTakenInAndRemoved) {
  const testing::TempDir dir("pins-leftovers");
  const auto path = dir.path() / "pins.json";
  dir.write("pins.json", pins_text(PinStore(PinMap{{"kept", "new="}})));
  dir.write("pins.journal.Ab12Cd", pin_journal_record("kept", "old=") + pin_journal_record("other", "o="));
  dir.write("pins.tmp.Xy34Zw", "{\n  \"ha");
  dir.write("pins.tmp", "{");
  EXPECT_EQ(PinFiles(path).load().to_map(), (PinMap{{"kept", "new="}, {"other", "o="}}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pins.json"});
  EXPECT_EQ(PinStore::parse(read_file(path))->to_map(), (PinMap{{"kept", "new="}, {"other", "o="}}));
}

}  // namespace
}  // namespace tolvane::conn
