#include "event_parcels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvane::app {
namespace {

TEST(EventParcels, ATicketServesItsTextOnceAndOnlyItsOwn) {
  EventParcels parcels;
  const std::string big(kEventParcelMinBytes, 'x');
  const std::string a = parcels.put(big);
  const std::string b = parcels.put("{\"t\":\"b\"}");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(parcels.size(), 2u);
  EXPECT_EQ(parcels.bytes(), big.size() + 9);

  // a ticket never given, one cut short, or one of another case serves nothing
  for (const std::string& wrong : {std::string(), std::string(32, '0'), a.substr(0, 31), a + "0"}) {
    EXPECT_FALSE(parcels.take(wrong).has_value()) << wrong;
  }
  EXPECT_EQ(parcels.take(b), "{\"t\":\"b\"}");
  EXPECT_FALSE(parcels.take(b).has_value()) << "a ticket is taken once";
  EXPECT_EQ(parcels.take(a), big);
  EXPECT_EQ(parcels.size(), 0u);
  EXPECT_EQ(parcels.bytes(), 0u);
}

TEST(EventParcels, ClearingForgetsEveryParcelAndTicketsDoNotRepeat) {
  EventParcels parcels;
  std::set<std::string> tickets;
  for (int i = 0; i < 1000; ++i) tickets.insert(parcels.put(std::to_string(i)));
  EXPECT_EQ(tickets.size(), 1000u);
  parcels.clear();
  EXPECT_EQ(parcels.size(), 0u);
  EXPECT_EQ(parcels.bytes(), 0u);
  for (const auto& t : tickets) EXPECT_FALSE(parcels.take(t).has_value());
}

}  // namespace
}  // namespace tolvane::app
