// The session's directory of peers' keys: it holds the users something
// lists, each until nothing does, and a cache of a declared size of others,
// the one seen longest ago let go of first; its tables follow what it holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/peer_directory.hpp"

namespace tolvane::conn {
namespace {

PeerEntry named(const std::string& name) {
  PeerEntry e;
  e.username = name;
  e.trust = TrustState::trusted;
  return e;
}

std::vector<std::int64_t> held(const PeerDirectory& d, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t id = from; id <= to; ++id)
    if (d.contains(id)) out.push_back(id);
  return out;
}

TEST(PeerDirectory, ListedUsersStayAndOthersAreCachedMostRecentlySeenLast) {
  PeerDirectory d(3);
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<std::int64_t> held;  // of ids 1..9
    std::size_t cached;
  };
  const Step steps[] = {
      {"listed, then put", [&] { d.list(1); d.put(1, named("a")); }, {1}, 0},
      {"listed twice", [&] { d.list(2); d.list(2); d.put(2, named("b")); }, {1, 2}, 0},
      {"three listed nowhere fill the cache", [&] { for (int id : {3, 4, 5}) d.put(id, named("x")); }, {1, 2, 3, 4, 5}, 3},
      {"a fourth lets go of the first put", [&] { d.put(6, named("x")); }, {1, 2, 4, 5, 6}, 3},
      {"seen again, it goes last", [&] { EXPECT_TRUE(d.seen(4)); d.put(7, named("x")); }, {1, 2, 4, 6, 7}, 3},
      {"seen but not held", [&] { EXPECT_FALSE(d.seen(9)); }, {1, 2, 4, 6, 7}, 3},
      {"one listing of two ends", [&] { d.unlist(2); }, {1, 2, 4, 6, 7}, 3},
      {"the last ends: cached, the oldest goes", [&] { d.unlist(2); }, {1, 2, 4, 7}, 3},
      {"a cached user listed again leaves the cache", [&] { d.list(4); d.put(8, named("x")); }, {1, 2, 4, 7, 8}, 3},
      {"listed without an entry: not held", [&] { d.list(9); }, {1, 2, 4, 7, 8}, 3},
      {"unlisted without an entry: forgotten", [&] { d.unlist(9); d.put(9, named("x")); }, {1, 2, 4, 8, 9}, 3},
      {"unlisting more than listed changes nothing", [&] { d.unlist(1); d.unlist(1); }, {1, 4, 8, 9}, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(held(d, 1, 9), step.held);
    EXPECT_EQ(d.cached(), step.cached);
    EXPECT_EQ(d.size(), step.held.size());
  }
  EXPECT_EQ(d.at(4).username, "x");
  d.put(4, named("renamed"));
  EXPECT_EQ(d.at(4).username, "renamed");
  EXPECT_THROW((void)d.at(5), std::out_of_range);
}

// The directory against a plain model, through many random changes: the
// same users held with the same entries, and its tables back to the size of
// a small directory once most users are let go of.
TEST(PeerDirectory, AgreesWithAModelAndItsTablesFollowWhatItHolds) {
  constexpr std::size_t kCache = 50;
  PeerDirectory d(kCache);
  std::map<std::int64_t, int> listings;
  std::map<std::int64_t, std::string> entries;
  std::vector<std::int64_t> recency;  // the model's cache: the most recently seen last
  const auto touch = [&](std::int64_t id) {
    std::erase(recency, id);
    if (listings[id] > 0 || !entries.contains(id)) return;
    recency.push_back(id);
    if (recency.size() > kCache) {
      entries.erase(recency.front());
      recency.erase(recency.begin());
    }
  };
  std::mt19937_64 random(7);
  for (int round = 0; round < 40'000; ++round) {
    const std::int64_t id = static_cast<std::int64_t>(random() % 3000) * 7919 - 1'000'000;
    switch (random() % 4) {
      case 0:
        d.put(id, named("u" + std::to_string(round)));
        entries[id] = "u" + std::to_string(round);
        touch(id);
        break;
      case 1:
        d.list(id);
        ++listings[id];
        std::erase(recency, id);
        break;
      case 2:
        d.unlist(id);
        if (listings[id] > 0 && --listings[id] == 0) {
          if (entries.contains(id)) touch(id);
        }
        break;
      case 3:
        EXPECT_EQ(d.seen(id), entries.contains(id));
        if (entries.contains(id) && listings[id] == 0) touch(id);
        break;
    }
    if (round % 997 == 0 || round == 39'999) {
      ASSERT_EQ(d.size(), entries.size()) << "round " << round;
      ASSERT_EQ(d.cached(), recency.size());
      for (const auto& [key, name] : entries) ASSERT_EQ(d.at(key).username, name);
    }
  }
  // Thousands listed, then let go of: what the tables take goes with them.
  PeerDirectory big;
  const std::size_t small = big.table_bytes();
  for (std::int64_t id = 1; id <= 50'000; ++id) {
    big.list(id);
    big.put(id, named("member" + std::to_string(id)));
  }
  const std::size_t full = big.table_bytes();
  EXPECT_GE(full, 50'000 * sizeof(PeerEntry));
  for (std::int64_t id = 1; id <= 50'000; ++id) big.unlist(id);
  EXPECT_EQ(big.size(), PeerDirectory::kCacheSize);
  EXPECT_EQ(held(big, 50'001 - PeerDirectory::kCacheSize, 50'000).size(), PeerDirectory::kCacheSize)
      << "the last let go of are those kept";
  EXPECT_LE(big.table_bytes(), small + 4 * PeerDirectory::kCacheSize * (sizeof(PeerEntry) + 64))
      << "tables of " << full << " bytes when full";
}

// Who the session lists: the functions that change it keep the directory's
// listings in step, so that a user is let go of once nothing lists it.
TEST(PeerDirectory, SessionListsKeepEachUserWhileAnythingListsIt) {
  SessionState s;
  for (std::int64_t id = 1; id <= 6; ++id) s.peer_directory.list(id);  // (as a check would put them, listed)
  list_me(s, 1);
  list_server_members(s, 10, {1, 2, 3});
  list_server_members(s, 11, {1, 3});
  list_dm_members(s, 70, {1, 4});
  list_relationship(s, 5, true);
  for (std::int64_t id = 1; id <= 6; ++id) {
    s.peer_directory.put(id, named("u"));
    s.peer_directory.unlist(id);
  }
  EXPECT_EQ(s.peer_directory.cached(), 1u) << "6 is listed by nothing";
  unlist_server(s, 10);
  EXPECT_EQ(s.peer_directory.cached(), 2u) << "2 was listed by 10 alone";
  list_server_member(s, 11, 2);
  list_server_member(s, 12, 6);  // a server not held lists no one
  EXPECT_FALSE(s.server_members.contains(12));
  EXPECT_EQ(s.peer_directory.cached(), 1u);
  unlist_server_member(s, 11, 3);
  list_server_members(s, 11, {1});  // a server added again: its members now
  list_dm_members(s, 70, {1});
  list_relationship(s, 5, false);
  list_relationship(s, 5, false);
  EXPECT_EQ(s.peer_directory.cached(), 5u);
  EXPECT_EQ(s.peer_directory.size(), 6u);
  // oneself, always
  list_me(s, 1);
  EXPECT_TRUE(s.peer_directory.contains(1));
  EXPECT_EQ(s.peer_directory.cached(), 5u);
}

}  // namespace
}  // namespace tolvane::conn
