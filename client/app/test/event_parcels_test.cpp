#include "event_parcels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvane::app {
namespace {

// A ticket's text stays for one more try after a fetch that failed, and
// goes once the page has it, or once served twice: the fetch and the retry.
TEST(EventParcels, ATicketServesOnlyItsOwnTextUntilReleasedOrServedTwice) {
  EventParcels parcels;
  const std::string big(kEventParcelMinBytes, 'x');
  const std::string a = parcels.put(big);
  const std::string b = parcels.put("{\"t\":\"b\"}");
  const std::string c = parcels.put("{\"t\":\"c\"}");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(parcels.size(), 3u);
  EXPECT_EQ(parcels.bytes(), big.size() + 18);

  // a ticket never given, one cut short, or one of another case serves nothing
  for (const std::string& wrong : {std::string(), std::string(32, '0'), a.substr(0, 31), a + "0"}) {
    EXPECT_EQ(parcels.serve(wrong), nullptr) << wrong;
  }

  // served, then released by the page that has it
  const auto first = parcels.serve(b);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "{\"t\":\"b\"}");
  EXPECT_EQ(parcels.size(), 3u) << "a served ticket stays for a retry";
  parcels.release(b);
  EXPECT_EQ(parcels.serve(b), nullptr) << "a released ticket serves nothing";
  EXPECT_EQ(*first, "{\"t\":\"b\"}") << "what was served stays whole while it is read";

  // served twice, then gone without a release
  for (int serving = 0; serving < kEventParcelServings; ++serving) {
    const auto text = parcels.serve(a);
    ASSERT_NE(text, nullptr) << "serving " << serving;
    EXPECT_EQ(*text, big);
  }
  EXPECT_EQ(parcels.serve(a), nullptr) << "a ticket serves its text twice at most";
  parcels.release(a);  // the page's release after the last serving changes nothing

  // released without being served: the page passed over its event
  parcels.release(c);
  EXPECT_EQ(parcels.serve(c), nullptr);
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
  for (const auto& t : tickets) EXPECT_EQ(parcels.serve(t), nullptr);
}

}  // namespace
}  // namespace tolvane::app
