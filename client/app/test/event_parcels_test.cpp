#include "event_parcels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvane::app {
namespace {

// A ticket's text stays for one more try after a fetch that failed, is
// served twice at most (the fetch and the retry), and goes once the page
// has it or gave it up.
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

  // served twice, then no more
  for (int serving = 0; serving < kEventParcelServings; ++serving) {
    const auto text = parcels.serve(a);
    ASSERT_NE(text, nullptr) << "serving " << serving;
    EXPECT_EQ(*text, big);
  }
  EXPECT_EQ(parcels.serve(a), nullptr) << "a ticket serves its text twice at most";
  EXPECT_EQ(parcels.size(), 2u) << "a ticket served out stays until the page gives it up";
  parcels.release(a);

  // released without being served: the page passed over its event
  parcels.release(c);
  EXPECT_EQ(parcels.serve(c), nullptr);
  EXPECT_EQ(parcels.size(), 0u);
  EXPECT_EQ(parcels.bytes(), 0u);
}

// An event the page could not fetch is known by its kind and what it is
// about, read at the top level only: the same in another session whose
// tokens and members differ, apart from another community's or kind's.
TEST(EventParcels, AnEventIsKnownByItsKindAndTheChannelOrCommunityItConcerns) {
  struct Case {
    const char* text;
    const char* identity;
  };
  const Case cases[] = {
      {R"({"members":[{"id":"7","server_id":"9"}],"server_id":"42","sign_in":true,"t":"server_members"})",
       R"(t="server_members" server_id="42")"},
      // nested ids, brackets and quotes inside strings are skipped whole
      {R"({"a":"x\"}{[\"","channel_id":12,"m":[["}"],{"t":"no"}],"t":"history"})", R"(t="history" channel_id=12)"},
      {R"( { "t" : "auth_ok" , "http_token" : "abc" , "me" : {"id":"1"} } )", R"(t="auth_ok")"},
      {R"({"seq":3,"t":"test_tick","pad":"pp"})", R"(t="test_tick")"},
      {R"({"t":"history","channel_id":)", ""},  // cut short
      {R"(["t","history"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(event_identity(c.text), c.identity) << c.text;

  // the parcel's, while it is held, served out or not
  EventParcels parcels;
  const std::string ticket = parcels.put(R"({"members":[],"server_id":"42","t":"server_members"})");
  for (int serving = 0; serving < kEventParcelServings; ++serving) ASSERT_NE(parcels.serve(ticket), nullptr);
  EXPECT_EQ(parcels.serve(ticket), nullptr);
  EXPECT_EQ(parcels.identity(ticket), R"(t="server_members" server_id="42")");
  parcels.release(ticket);
  EXPECT_EQ(parcels.identity(ticket), "");
  EXPECT_EQ(parcels.size(), 0u);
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
