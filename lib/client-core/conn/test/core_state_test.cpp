/*
 * Tests the client core's state in one process, with no server or socket: pins read from disk, the
 * identity slot, the outgoing queue, the session that holds the queue's sending end, and the
 * commands on top. Messages go through queue_client_msg or send_command into that sender, and the
 * test plays the network side by popping texts from the receiver. Tests that need a session call
 * install_queue first, because without it sends are refused as "Not connected". The session and
 * the pins are reached through lock guards, which are let go before shutdown is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tolvane/conn/commands.hpp"
#include "tolvane/conn/core_client.hpp"
#include "tolvane/json/parse.hpp"

namespace tolvane::conn {
namespace {

namespace fs = std::filesystem;

// An empty optional means the whole text is refused, so one bad entry costs the good ones too:
// {"k":"v","n":5} yields no pins at all, not just k. Whitespace around the object is accepted,
// anything else after it is not, and a repeated key takes its later value.
TEST(Pins, FileTable) {
  struct Case {
    std::string text;
    std::optional<PinMap> pins;
  };
  const Case cases[] = {
      {R"({"ws://a/ws|bob":"AAA","ws://a/ws|eve":"BBB"})", PinMap{{"ws://a/ws|bob", "AAA"}, {"ws://a/ws|eve", "BBB"}}},
      {"\n\t {\r\n  \"k\": \"v\"\n}  \n", PinMap{{"k", "v"}}},
      {R"({"k":"first","k":"later"})", PinMap{{"k", "later"}}},
      {R"({})", PinMap{}},
      {R"({"k":"v","n":5})", std::nullopt},
      {R"({"k":"v"} x)", std::nullopt},
      {R"({"k":"v"}{})", std::nullopt},
      {R"(["k"])", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = PinStore::parse(c.text);
    // Turning a failed parse into nullopt keeps refusal apart from an empty table: "{}" must give
    // an empty PinMap, while "" must give nullopt.
    EXPECT_EQ(parsed ? std::optional<PinMap>(parsed->to_map()) : std::nullopt, c.pins) << c.text;
  }
}

// Starts a core three times: on a good file, on one with a non-string value, and with no path. The
// second start must come up with no pins instead of failing.
TEST(Pins, LoadedAtStartAndUnreadableFileKeptAside) {
  char pattern[] = "/tmp/tolvane-pins-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and not
  // a pointer to a literal.
  const fs::path folder = mkdtemp(pattern);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the core reads it.
  std::ofstream(folder / "pins.json") << R"({"a":"1","a":"2","b":"3"})";
  {
    auto core = CoreClient::create(folder / "pins.json");
    auto pins = core->lock_pins();
    EXPECT_EQ(pins->to_map(), (PinMap{{"a", "2"}, {"b", "3"}}));
    pins.unlock();
    core->shutdown();
  }
  std::ofstream(folder / "pins.json", std::ios::trunc) << R"({"a":1})";
  {
    auto core = CoreClient::create(folder / "pins.json");
    EXPECT_TRUE(core->lock_pins()->empty());
    core->shutdown();
  }
  // The refused file is moved, not copied: its old name is free again and its exact bytes remain
  // under the .bad name.
  EXPECT_FALSE(fs::exists(folder / "pins.json"));
  std::ifstream bad(folder / "pins.json.bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bad), {}), R"({"a":1})");
  {
    auto core = CoreClient::create(std::nullopt);  // no path: no pins, nothing touched
    EXPECT_TRUE(core->lock_pins()->empty());
    core->shutdown();
  }
  fs::remove_all(folder);
}

TEST(IdentitySlot, HolderKeepsItsReferenceAfterTheSlotEmpties) {
  auto core = CoreClient::create(std::nullopt);
  auto empty = core->current_identity();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Not logged in");
  core->set_identity(crypto::new_identity());
  // Takes a reference of its own, so emptying the slot below affects later lookups but not this
  // holder.
  auto held = core->current_identity();
  ASSERT_TRUE(held);
  const auto pk = (*held)->sign_pk();
  core->set_identity(std::nullopt);
  EXPECT_FALSE(core->has_identity());
  EXPECT_EQ((*held)->sign_pk(), pk);  // still usable by its holder
  EXPECT_NE((*held)->sign_sk(), crypto::Key32{});
  core->shutdown();
}

TEST(Runtime, LastReferenceDroppedOnItsOwnThread) {
  auto core = CoreClient::create(std::nullopt);
  std::promise<void> done;
  // Fetched before the post, since moving core into the handler leaves the local pointer null.
  auto& io = core->runtime().io();
  boost::asio::post(io, [core = std::move(core), &done]() mutable {
    core.reset();  // destroys the runtime from one of its own threads
    // Reached once the reset has returned. Were the teardown to wait for the very thread it runs
    // on, this would not happen and the wait below would time out after five seconds.
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(OutgoingQueue, RulesOfTheQueue) {
  auto [sender, receiver] = make_outgoing_queue();
  int wakes = 0;
  // The waker runs for a push and for the sender's release alike, hence two calls after "a" and
  // "b" and a third at the release; a consumer asleep at that moment would otherwise miss the end.
  receiver.set_waker([&] { ++wakes; });
  EXPECT_EQ(receiver.try_pop().status, OutgoingReceiver::Status::empty);
  EXPECT_EQ(sender.push("a"), PushOutcome::queued);
  EXPECT_EQ(sender.push("b"), PushOutcome::queued);
  EXPECT_EQ(wakes, 2);
  sender.release();  // the receiver still gets what was pushed, then the end
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(receiver.try_pop().text, "a");
  EXPECT_EQ(receiver.try_pop().text, "b");
  EXPECT_EQ(receiver.try_pop().status, OutgoingReceiver::Status::ended);

  auto [sender2, receiver2] = make_outgoing_queue();
  EXPECT_EQ(sender2.push("x"), PushOutcome::queued);
  receiver2.release();  // closed for pushing
  EXPECT_TRUE(sender2.receiver_gone());
  EXPECT_EQ(sender2.push("y"), PushOutcome::closed);
}

// Installs a bare queue as the session's, as session installation does.
OutgoingReceiver install_queue(CoreClient& core) {
  auto [sender, receiver] = make_outgoing_queue();
  auto session = core.lock_session();
  // A new generation comes with the new sender, under the same lock, so messages prepared for the
  // previous session can be told apart from this one's.
  ++session->session_generation;
  session->outgoing_sender.emplace(std::move(sender));
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(receiver);
}

// Walks the slot through its states: no sender and a wrong generation both give "Not connected",
// whereas a sender whose receiver has gone gives "Connection closed".
TEST(QueueClientMsg, SlotStatesAndTexts) {
  auto core = CoreClient::create(std::nullopt);
  auto before = queue_client_msg(*core, wire::client::Ping{});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Not connected");
  EXPECT_EQ(core->lock_session()->session_generation, 0u);

  EXPECT_EQ(drop_connection(*core), 1u);  // no session: still counts
  EXPECT_EQ(drop_connection(*core), 2u);

  OutgoingReceiver receiver = install_queue(*core);
  ASSERT_TRUE(queue_client_msg(*core, wire::client::Ping{}));
  ASSERT_TRUE(queue_client_msg(*core, wire::client::FetchHistory{42, std::nullopt}));
  EXPECT_EQ(receiver.try_pop().text, R"({"t":"ping"})");
  EXPECT_EQ(receiver.try_pop().text, R"({"t":"fetch_history","channel_id":42,"before":null})");

  // A message sealed for an older generation is never queued on this one.
  const auto gen = core->lock_session()->session_generation;
  // The two drops counted to 1 and 2 and install_queue made it 3, so gen - 1 is 2, a generation
  // that has passed although a live queue is installed.
  auto stale = queue_client_msg(*core, wire::client::Ping{}, gen - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Not connected");

  receiver.release();
  auto closed = queue_client_msg(*core, wire::client::Ping{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Connection closed");
  EXPECT_TRUE(core->lock_session()->outgoing_sender.has_value());  // the slot keeps its content

  // Dropping empties the slot, which is why the error changes from "Connection closed" back to
  // "Not connected".
  drop_connection(*core);
  auto after = queue_client_msg(*core, wire::client::Ping{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Not connected");
  core->shutdown();
}

TEST(QueueClientMsg, DropLeavesTheModelAndQueuedTextsDrainInOrder) {
  auto core = CoreClient::create(std::nullopt);
  OutgoingReceiver receiver = install_queue(*core);
  {
    // The block gives the session lock back before the calls below work on the same core.
    auto session = core->lock_session();
    session->http_token = "tok";
    session->me = wire::UserInfo{};
    session->me->id = 7;
  }
  ASSERT_TRUE(queue_client_msg(*core, wire::client::Ping{}));
  drop_connection(*core);
  EXPECT_EQ(receiver.try_pop().text, R"({"t":"ping"})");
  // The drop removed the sender, so once the queued ping is drained the receiver sees the end and
  // not merely an empty queue.
  EXPECT_EQ(receiver.try_pop().status, OutgoingReceiver::Status::ended);
  auto session = core->lock_session();
  EXPECT_EQ(session->http_token, "tok");
  EXPECT_EQ(session->me->id, 7);
  EXPECT_FALSE(session->outgoing_sender);
  session.unlock();
  core->shutdown();
}

// Several producers against one consumer and a concurrent drop: every text
// pushed before the drop arrives once, in each producer's order; every push
// after it fails with "Not connected". Run under ThreadSanitizer.
TEST(QueueClientMsg, ConcurrentProducersConsumerAndDrop) {
  auto core = CoreClient::create(std::nullopt);
  OutgoingReceiver receiver = install_queue(*core);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The id carries producer and position: producer 3's message 1999 becomes 301999, which
        // the consumer splits into 3 and 1999. This works while kPerProducer stays at or below
        // 100000.
        auto r = queue_client_msg(*core, wire::client::Typing{p * 100000 + i});
        if (r) {
          accepted.fetch_add(1);
        } else {
          EXPECT_EQ(r.error(), "Not connected");
        }
      }
    });
  }
  std::thread dropper([&] {
    // A short delay lets the drop land among the pushes; the checks hold just as well if the
    // producers finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    drop_connection(*core);
  });
  // Starts at -1 so that position 0 passes the strictly-greater check, which also catches
  // duplicates.
  std::vector<int> last(kProducers, -1);
  int received = 0;
  for (;;) {
    auto item = receiver.try_pop();
    if (item.status == OutgoingReceiver::Status::ended) break;
    // Empty means nothing yet, as producers may still be running; the loop leaves on ended, which
    // needs the drop.
    if (item.status == OutgoingReceiver::Status::empty) {
      std::this_thread::yield();
      continue;
    }
    auto v = json::parse(item.text);
    ASSERT_TRUE(v);
    const auto id = static_cast<int>(v->find("channel_id")->as_uint());
    const int p = id / 100000, i = id % 100000;
    EXPECT_GT(i, last[p]);
    last[p] = i;
    ++received;
  }
  // A text can be popped before its producer has counted it, so accepted is final only after the
  // joins.
  for (auto& t : producers) t.join();
  dropper.join();
  EXPECT_EQ(received, accepted.load());
  core->shutdown();
}

TEST(Commands, SendRawRefusesCoreKindsAndBadMessages) {
  auto core = CoreClient::create(std::nullopt);
  auto parse = [](std::string_view text) { return *json::parse(text, json::KeyOrder::sorted_unique); };
  auto before = send_command(*core, parse(R"({"t":"typing","channel_id":5})"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Not connected");
  // Still no session here, yet the error is not "Not connected": the kind and form of a command
  // are judged before the connection.
  auto refused = send_command(*core, parse(R"({"t":"auth","username":"a","sign_pk":"b","sig":"c"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Use the encrypted commands for this");
  auto unknown = send_command(*core, parse(R"({"t":"nope"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("Invalid command: ", 0), 0u);
  auto missing = send_command(*core, parse(R"({"channel_id":5})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid command: missing field `t`");

  OutgoingReceiver receiver = install_queue(*core);
  ASSERT_TRUE(send_command(*core, parse(R"({"t":"typing","channel_id":5})")));
  ASSERT_TRUE(send_command(*core, parse(R"({"t":"ping"})")));
  EXPECT_EQ(receiver.try_pop().text, R"({"t":"typing","channel_id":5})");
  EXPECT_EQ(receiver.try_pop().text, R"({"t":"ping"})");
  core->shutdown();
}

// The call the page is in, whose roster the pipeline gives it whole: from a
// join it sent to its leave; a refused join changes nothing.
TEST(Commands, SendFollowsTheCallThePageIsIn) {
  auto core = CoreClient::create(std::nullopt);
  auto parse = [](std::string_view text) { return *json::parse(text, json::KeyOrder::sorted_unique); };
  // With no queue the join cannot be sent, so call_channel must stay empty.
  ASSERT_FALSE(send_command(*core, parse(R"({"t":"join_voice","channel_id":7})")));
  EXPECT_EQ(core->lock_session()->call_channel, std::nullopt);
  OutgoingReceiver receiver = install_queue(*core);
  ASSERT_TRUE(send_command(*core, parse(R"({"t":"join_voice","channel_id":7})")));
  EXPECT_EQ(core->lock_session()->call_channel, 7);
  ASSERT_TRUE(send_command(*core, parse(R"({"t":"typing","channel_id":5})")));
  EXPECT_EQ(core->lock_session()->call_channel, 7);
  // Joining 8 replaces 7 with no leave in between, while the typing message for channel 5 left the
  // call alone.
  ASSERT_TRUE(send_command(*core, parse(R"({"t":"join_voice","channel_id":8})")));
  EXPECT_EQ(core->lock_session()->call_channel, 8);
  ASSERT_TRUE(send_command(*core, parse(R"({"t":"leave_voice"})")));
  EXPECT_EQ(core->lock_session()->call_channel, std::nullopt);
  core->shutdown();
}

// The files alone are enough for last_url, but saved stays null until an identity is set. The
// profile name is echoed from the argument, as the same folder answers to "default" and "work".
TEST(Commands, GetSessionNeedsAnIdentityForTheSavedSession) {
  char pattern[] = "/tmp/tolvane-gs-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  auto core = CoreClient::create(std::nullopt);
  EXPECT_EQ(json::to_text(get_session_info("default", folder, *core)),
            R"({"last_url":null,"profile":"default","saved":null})");
  std::ofstream(folder / "session.json") << R"({"url":"ws://h/ws","username":"bob"})";
  std::ofstream(folder / "settings.json") << R"(["ws://h/ws"])";
  EXPECT_EQ(json::to_text(get_session_info("work", folder, *core)),
            R"({"last_url":"ws://h/ws","profile":"work","saved":null})");
  core->set_identity(crypto::new_identity());
  EXPECT_EQ(json::to_text(get_session_info("work", folder, *core)),
            R"({"last_url":"ws://h/ws","profile":"work","saved":{"url":"ws://h/ws","username":"bob"}})");
  auto fp = my_fingerprint_command(*core);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 49u);
  // Logging out clears both halves: the identity in the core, so the fingerprint is refused, and
  // session.json on disk.
  logout_command(folder, *core);
  EXPECT_FALSE(my_fingerprint_command(*core));
  EXPECT_EQ(my_fingerprint_command(*core).error(), "Not logged in");
  EXPECT_FALSE(fs::exists(folder / "session.json"));
  core->shutdown();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tolvane::conn
