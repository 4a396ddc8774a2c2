// The pins held in memory: the same pins as a plain map through any
// sequence of changes and in the file's order, read from a file of any
// order, and held in about the bytes they take in pins.json, so that a
// profile that has seen a hundred thousand users starts at about the cost
// of their pins' bytes.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/pin_files.hpp"
#include "tolvane/conn/pin_store.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::conn {
namespace {

namespace fs = std::filesystem;

std::string key_text(std::uint32_t n) {
  crypto::Bytes bytes(32, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((n >> (i % 4 * 8)) * 31 + i);
  return crypto::base64_encode(bytes);
}

TEST(PinStore, AgreesWithAMapThroughAnyChangesAndWritesItsOrder) {
  // Keys whose shared part is a prefix of another's, keys without a '|',
  // bytes above 0x7f (of UTF-8, as every key read from a file is); values
  // of the canonical form and others.
  const std::vector<std::string> prefixes = {"wss://a|", "wss://a:1|", "wss://ab|", "wss://a", "", "wss://é|", "x|y|"};
  const std::vector<std::string> names = {"bob", "", "|", "zed", "b", "åsa", "bob2", "\x7f", "\xc3\xbf"};
  std::vector<std::string> values = {"", "B0=", key_text(1), key_text(2), key_text(3).substr(0, 43) + "=",
                                     std::string(44, 'A'), "é"};
  PinStore store;
  PinMap model;
  std::mt19937 random(11);
  for (int round = 0; round < 6000; ++round) {
    const std::string key = prefixes[random() % prefixes.size()] + names[random() % names.size()] +
                            (round % 3 == 0 ? std::to_string(random() % 500) : "");
    const std::string& value = values[random() % values.size()];
    store.set(key, value);
    model[key] = value;
    const std::string probe = prefixes[random() % prefixes.size()] + names[random() % names.size()];
    const auto found = model.find(probe);
    ASSERT_EQ(store.find(probe), found == model.end() ? std::nullopt : std::optional<std::string>(found->second));
    ASSERT_EQ(store.match(probe, value), found == model.end()    ? PinStore::Match::none
                                         : found->second == value ? PinStore::Match::same
                                                                  : PinStore::Match::other);
    if (round % 500 == 0) {
      ASSERT_EQ(store.to_map(), model) << "round " << round;
    }
  }
  EXPECT_EQ(store.size(), model.size());
  EXPECT_EQ(store.to_map(), model);
  // pins.json as a map of the same pins gives it, read back whole
  const std::string text = pins_text(store);
  std::string expected = "{";
  for (const auto& [k, v] : model) {
    expected += expected.size() == 1 ? "\n  " : ",\n  ";
    json::write_string(expected, k);
    expected += ": ";
    json::write_string(expected, v);
  }
  EXPECT_EQ(text, expected + "\n}");
  auto read = PinStore::parse(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_map(), model);
  // a file written by hand: out of order, a key given twice (the later holds)
  auto by_hand = PinStore::parse(R"({"wss://b|x":"1","wss://a|y":")" + key_text(5) + R"(","wss://b|x":"2","a":"3"})");
  ASSERT_TRUE(by_hand);
  EXPECT_EQ(by_hand->to_map(), (PinMap{{"a", "3"}, {"wss://a|y", key_text(5)}, {"wss://b|x", "2"}}));
}

// What pins.json holds for a profile that has seen `count` users of one
// server, each with a key of its own.
std::string profile_pins(std::uint32_t count) {
  PinMap pins;
  for (std::uint32_t n = 0; n < count; ++n) pins.emplace("wss://chat.example:8443/ws|member" + std::to_string(n), key_text(n));
  return pins_text(PinStore(pins));
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A hundred thousand pins cost about their bytes in pins.json, whether set
// one by one or read at start; and a start of such a profile holds about
// that much more than a start of an empty one, once it has read the file.
TEST(PinStore, HoldsPinsInAboutTheirBytesOnDiskAndAStartCostsThat) {
  constexpr std::uint32_t kPins = 100'000;
  const std::string text = profile_pins(kPins);
  PinStore set_one_by_one;
  for (std::uint32_t n = 0; n < kPins; ++n)
    set_one_by_one.set("wss://chat.example:8443/ws|member" + std::to_string(n), key_text(n));
  EXPECT_EQ(pins_text(set_one_by_one), text);
  EXPECT_LE(set_one_by_one.held_bytes(), text.size()) << "pins.json: " << text.size() << " bytes";
  auto read = PinStore::parse(text);
  ASSERT_TRUE(read);
  EXPECT_LE(read->held_bytes(), text.size() * 3 / 4) << "pins.json: " << text.size() << " bytes";

  char pattern[] = "/tmp/tolvane-pin-start-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  std::ofstream(folder / "pins.json", std::ios::binary) << text;
  const auto start = [&](std::optional<fs::path> path) {
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    auto core = CoreClient::create(std::move(path));
    const std::size_t held = heap_in_use() - before;
    EXPECT_EQ(core->lock_pins()->size(), path ? kPins : 0u);
    core->shutdown();
    return held;
  };
  const std::size_t empty = start(std::nullopt);
  const std::size_t full = start(folder / "pins.json");
  EXPECT_LE(full - std::min(full, empty), text.size())
      << "a start of " << kPins << " pins (" << text.size() << " bytes) holds " << full << " bytes against " << empty;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tolvane::conn
