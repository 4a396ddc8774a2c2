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

// An event the page could not fetch is known by what tells it from the
// others of its kind, read at the top level and in the first record of
// each thing it carries: the same in another session whose tokens,
// presence and sign-in number differ, apart from another page of the same
// channel's history, another part of the same community, another message.
TEST(EventParcels, AnEventIsKnownByWhatTellsItFromTheOthersOfItsKind) {
  struct Case {
    const char* text;
    const char* identity;
  };
  const Case cases[] = {
      {R"({"members":[{"status":"online","user":{"id":"7","username":"x"}},{"status":"idle","user":{"id":"8"}}],"server_id":"42","sign_in":3,"t":"server_members"})",
       R"(t="server_members" server_id="42" members=["7"])"},
      {R"({"channel_id":12,"has_more":true,"messages":[{"channel_id":12,"id":340,"text":"a"},{"id":341}],"t":"history","users":[{"id":"5"}]})",
       R"(t="history" channel_id=12 messages=[340] users=["5"])"},
      {R"({"message":{"channel_id":12,"id":9,"reactions":[]},"t":"message"})", R"(t="message" message=9)"},
      {R"({"dm":{"channel":{"id":77,"name":""},"members":[]},"t":"dm_added"})", R"(t="dm_added" dm=77)"},
      // nested ids, brackets and quotes inside strings are skipped whole;
      // a list whose first element is no record tells nothing
      {R"({"a":"x\"}{[\"","channel_id":12,"m":[["}"],{"t":"no"}],"t":"history"})", R"(t="history" channel_id=12)"},
      {R"( { "t" : "auth_ok" , "http_token" : "abc" , "me" : {"id":"1"} , "limits" : {"max":3} } )",
       R"(t="auth_ok" me="1")"},
      {R"({"seq":3,"t":"test_tick","pad":"pp"})", R"(t="test_tick")"},
      {R"({"t":"history","channel_id":)", ""},  // cut short
      {R"({"t":"history","channel_id":12)", ""},
      {R"(["t","history"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(event_identity(c.text), c.identity) << c.text;

  // the same page or part in another session
  const char* again[][2] = {
      {R"({"members":[{"status":"online","user":{"id":"7"}}],"server_id":"42","sign_in":3,"t":"server_members"})",
       R"({"members":[{"status":"offline","user":{"id":"7","avatar":"data:"}}],"server_id":"42","sign_in":9,"t":"server_members"})"},
      {R"({"channel_id":12,"messages":[{"id":340,"text":"a"}],"t":"history"})",
       R"({"channel_id":12,"messages":[{"id":340,"text":"a","reactions":[1]}],"t":"history"})"},
  };
  for (const auto& [one, other] : again) EXPECT_EQ(event_identity(one), event_identity(other)) << one;
  // and others of their kinds
  const char* apart[][2] = {
      {R"({"channel_id":12,"messages":[{"id":340}],"t":"history"})",
       R"({"channel_id":12,"messages":[{"id":290}],"t":"history"})"},
      {R"({"members":[{"user":{"id":"7"}}],"server_id":"42","t":"server_members"})",
       R"({"members":[{"user":{"id":"107"}}],"server_id":"42","t":"server_members"})"},
      {R"({"message":{"id":9},"t":"message"})", R"({"message":{"id":10},"t":"message"})"},
  };
  for (const auto& [one, other] : apart) EXPECT_NE(event_identity(one), event_identity(other)) << one;

  // the parcel's text, while it is held, served out or not
  EventParcels parcels;
  const std::string text = R"({"members":[],"server_id":"42","t":"server_members"})";
  const std::string ticket = parcels.put(text);
  for (int serving = 0; serving < kEventParcelServings; ++serving) ASSERT_NE(parcels.serve(ticket), nullptr);
  EXPECT_EQ(parcels.serve(ticket), nullptr);
  ASSERT_NE(parcels.held(ticket), nullptr);
  EXPECT_EQ(*parcels.held(ticket), text);
  parcels.release(ticket);
  EXPECT_EQ(parcels.held(ticket), nullptr);
  EXPECT_EQ(parcels.size(), 0u);
}

// The page is told what was passed over: its kind and the channel or
// community it concerns, as JSON with sorted keys; what is not a string
// or an integer is left out.
TEST(EventParcels, ThePassedOverNoticeNamesTheKindAndChannelOrCommunity) {
  struct Case {
    const char* text;
    const char* notice;
  };
  const Case cases[] = {
      {R"({"channel_id":12,"messages":[{"id":340}],"t":"history"})",
       R"({"channel_id":12,"kind":"history","t":"event_passed_over"})"},
      {R"({"members":[],"server_id":"42","sign_in":3,"t":"server_members"})",
       R"({"kind":"server_members","server_id":"42","t":"event_passed_over"})"},
      {R"({"channel_id":{"x":1},"server_id":true,"t":7})", R"({"t":"event_passed_over"})"},
      {"not json", R"({"t":"event_passed_over"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_passed_over_notice(c.text), c.notice) << c.text;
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
