/*
 * Drives PushToTalk without real input hooks. A fake watcher stands in for the hook thread and
 * decides whether the watch starts, while the tests call on_key and on_button themselves to play
 * the input. Changes of the pressed state come out through the emitter given to set_key, and a
 * recorder collects them for comparison. The last tests cover the keysym and mouse button mappings
 * and the set_ptt_key command, which reaches the same object through the command context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "ptt.hpp"

namespace tolvane::app::ptt {
namespace {

// A watcher that answers as told, on a thread of its own as the real one does.
struct FakeWatcher {
  // Used only if thread_created is true; otherwise the starter returns before it makes a thread.
  std::optional<bool> answer = true;  // nullopt: the thread ends without reporting
  bool thread_created = true;
  int starts = 0;

  HookStarter starter() {
    return [this](PushToTalk&, std::function<void(bool)> report) {
      ++starts;
      if (!thread_created) return false;
      // The detached thread takes its own copy of answer and owns report, so it never touches the
      // watcher, which may be gone by the time it runs. With nullopt it drops report uncalled, and
      // set_key must still come back.
      std::thread([answer = answer, report = std::move(report)]() mutable {
        if (answer) report(*answer);
      }).detach();
      return true;
    };
  }
};

struct Recorder {
  // Guards events, since an emitter may be called from a thread other than the one that reads
  // them.
  std::mutex mutex;
  std::vector<bool> events;
  Emit emitter() {
    return [this](bool pressed) {
      std::lock_guard lock(mutex);
      events.push_back(pressed);
    };
  }
  // Hands over the events and leaves the list empty, so each check sees only what came since the
  // previous take.
  std::vector<bool> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

TEST(PushToTalk, ZeroFirstStartsNothingAndLaterCallsKeepTheFirstEmitter) {
  FakeWatcher watcher;
  PushToTalk ptt(watcher.starter());
  Recorder first;
  Recorder second;
  EXPECT_TRUE(ptt.set_key(0, first.emitter()));
  EXPECT_EQ(watcher.starts, 0);
  EXPECT_TRUE(first.take().empty());

  EXPECT_TRUE(ptt.set_key(65, second.emitter()));
  EXPECT_EQ(watcher.starts, 1);
  // The emitter given with the very first call, even though that call passed 0, receives this
  // press; the second one is ignored.
  ptt.on_key(65, true);
  EXPECT_EQ(first.take(), std::vector<bool>{true});
  EXPECT_TRUE(second.take().empty());

  // The same code again: nothing emitted, same answer, no second start.
  EXPECT_TRUE(ptt.set_key(65, second.emitter()));
  EXPECT_TRUE(first.take().empty());
  EXPECT_EQ(watcher.starts, 1);

  // A new binding while the old input is held: exactly one release.
  EXPECT_TRUE(ptt.set_key(66, second.emitter()));
  EXPECT_EQ(first.take(), std::vector<bool>{false});
  // The late release of the old key must add nothing, because the rebinding has already sent its
  // release.
  ptt.on_key(65, false);
  EXPECT_TRUE(first.take().empty());

  // Back to 0: true, the watch stays and reports nothing any more.
  EXPECT_TRUE(ptt.set_key(0, second.emitter()));
  ptt.on_key(66, true);
  ptt.on_button(kMiddleButton, true);
  EXPECT_TRUE(first.take().empty());
  EXPECT_EQ(watcher.starts, 1);
}

TEST(PushToTalk, KeyRepeatsAndRepeatedReleasesEmitOnlyChanges) {
  FakeWatcher watcher;
  PushToTalk ptt(watcher.starter());
  Recorder rec;
  ASSERT_TRUE(ptt.set_key(0xA3, rec.emitter()));  // right Ctrl
  // Five presses in a row give one true, the two releases below give one false, and the last press
  // gives true again.
  for (int i = 0; i < 5; ++i) ptt.on_key(0xA3, true);
  ptt.on_key(0xA2, true);  // left Ctrl is another key
  ptt.on_key(0xA3, false);
  ptt.on_key(0xA3, false);
  ptt.on_key(0xA3, true);
  EXPECT_EQ(rec.take(), (std::vector<bool>{true, false, true}));
}

TEST(PushToTalk, WhichInputMatchesWhichBinding) {
  struct Case {
    std::uint32_t binding;
    std::function<void(PushToTalk&)> input;
    std::vector<bool> expected;
  };
  // Both helpers send a press and a release, so a match shows as {true, false} and a mismatch as
  // an empty list.
  auto key = [](std::uint32_t vk) { return [vk](PushToTalk& p) { p.on_key(vk, true); p.on_key(vk, false); }; };
  auto button = [](std::uint32_t b) { return [b](PushToTalk& p) { p.on_button(b, true); p.on_button(b, false); }; };
  // Codes 1, 2 and 3 are accepted as bindings, yet the inputs tried here with the same number do
  // not trigger them.
  const std::vector<Case> cases = {
      {kExtraButton1, button(kExtraButton1), {true, false}},
      {kExtraButton1, button(kExtraButton2), {}},
      {kExtraButton2, button(kExtraButton2), {true, false}},
      {kExtraButton2, button(kExtraButton1), {}},
      {kMiddleButton, button(kMiddleButton), {true, false}},
      {kMiddleButton, button(kExtraButton1), {}},
      {kMiddleButton, key(kMiddleButton), {}},  // a key event never matches a button binding
      {1, button(1), {}},
      {2, key(2), {}},
      {3, key(3), {}},
      {65, key(65), {true, false}},
      {65, button(kMiddleButton), {}},
      {7, key(7), {true, false}},
  };
  // A fresh watcher, object and recorder for each row keep a held state from leaking into the
  // next.
  for (const auto& c : cases) {
    FakeWatcher watcher;
    PushToTalk ptt(watcher.starter());
    Recorder rec;
    ASSERT_TRUE(ptt.set_key(c.binding, rec.emitter()));
    c.input(ptt);
    EXPECT_EQ(rec.take(), c.expected) << "binding " << c.binding;
  }
}

// Once the watch has failed, a non-zero code gets false without another try, so starts stays at 1.
// Code 0 still succeeds, as it needs no watch. The "no thread" row has answer true to show that a
// starter returning false is enough to fail.
TEST(PushToTalk, AFailedWatchIsFinal) {
  struct Case {
    const char* name;
    bool thread_created;
    std::optional<bool> answer;
  };
  for (const Case& c : {Case{"watch refused", true, false}, Case{"no thread", false, true},
                        Case{"thread ended without a report", true, std::nullopt}}) {
    FakeWatcher watcher;
    watcher.thread_created = c.thread_created;
    watcher.answer = c.answer;
    PushToTalk ptt(watcher.starter());
    Recorder rec;
    EXPECT_FALSE(ptt.set_key(65, rec.emitter())) << c.name;
    EXPECT_FALSE(ptt.set_key(66, rec.emitter())) << c.name;
    EXPECT_TRUE(ptt.set_key(0, rec.emitter())) << c.name;
    EXPECT_FALSE(ptt.set_key(5, rec.emitter())) << c.name;
    EXPECT_EQ(watcher.starts, 1) << c.name;
  }
}

TEST(PushToTalk, StateChangesBeforeAnyEmitterAreRecordedButNotSent) {
  FakeWatcher watcher;
  PushToTalk ptt(watcher.starter());
  // Sets the state to pressed while there is no emitter to tell. The set_key below then sends the
  // release, which is the first event the recorder sees.
  ptt.report(true);
  Recorder rec;
  // The binding changes from 0: the release that follows is a change.
  ASSERT_TRUE(ptt.set_key(65, rec.emitter()));
  EXPECT_EQ(rec.take(), std::vector<bool>{false});
  // An emitter that throws is contained.
  PushToTalk throwing(watcher.starter());
  // Both calls below must return normally although the emitter throws each time; an escaping
  // exception would fail the test.
  ASSERT_TRUE(throwing.set_key(65, [](bool) { throw std::runtime_error("gone"); }));
  throwing.on_key(65, true);
  throwing.on_key(65, false);
}

TEST(PushToTalk, ConcurrentSameValueEmitsOnce) {
  FakeWatcher watcher;
  PushToTalk ptt(watcher.starter());
  // Atomic because the emitter may run on whichever of the eight threads makes the change.
  std::atomic<int> count{0};
  ASSERT_TRUE(ptt.set_key(65, [&](bool) { ++count; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ptt.on_key(65, true); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.load(), 1);
}

TEST(PushToTalk, KeysymsGiveTheCodesOfTheEnginesKeyEvents) {
  // Several keysyms may share one code: 'a' and 'A' both give 65, and 0xff51 and 0xff96 both give
  // 0x25. A keysym without a code gives 0, the value that as a binding means no key.
  const std::vector<std::pair<unsigned long, std::uint32_t>> cases = {
      {'a', 65},      {'A', 65},      {'z', 90},      {'0', 48},      {'9', 57},      {0xffbe, 0x70},
      {0xffd5, 0x87}, {0xffe1, 0xA0}, {0xffe2, 0xA1}, {0xffe3, 0xA2}, {0xffe4, 0xA3}, {0xffe9, 0xA4},
      {0xffea, 0xA5}, {0xfe03, 0xA5}, {0xffeb, 0x5B}, {0x20, 0x20},   {0xff0d, 0x0D}, {0xff1b, 0x1B},
      {0xff51, 0x25}, {0xff96, 0x25}, {0xffb5, 0x65}, {0xffab, 0x6B}, {';', 0xBA},    {'=', 0xBB},
      {',', 0xBC},    {'-', 0xBD},    {'.', 0xBE},    {'/', 0xBF},    {'`', 0xC0},    {'[', 0xDB},
      {'\\', 0xDC},   {']', 0xDD},    {'\'', 0xDE},   {0xffe5, 0x14}, {0xffff, 0x2E}, {0x6c1, 0},  // Cyrillic
      {'!', 0},       {0, 0},
  };
  for (const auto& [keysym, vk] : cases) EXPECT_EQ(vk_for_keysym(keysym), vk) << std::hex << keysym;
  EXPECT_EQ(binding_for_x_button(2), kMiddleButton);
  EXPECT_EQ(binding_for_x_button(8), kExtraButton1);
  EXPECT_EQ(binding_for_x_button(9), kExtraButton2);
  // The other X buttons tried give 0 as well, so they cannot be bound.
  for (unsigned b : {1u, 3u, 4u, 5u, 6u, 7u, 10u}) EXPECT_EQ(binding_for_x_button(b), 0u) << b;
}

TEST(PushToTalk, TheCommandAnswersAndEmitsThroughTheShell) {
  FakeWatcher watcher;
  PushToTalk ptt(watcher.starter());
  CommandContext ctx;
  ctx.st = std::make_shared<AppState>();
  std::vector<std::pair<std::string, std::string>> events;
  ctx.platform.emit_event = [&](std::string name, std::string payload) { events.emplace_back(name, payload); };
  std::pair<bool, std::string> answer;
  // Returns the answer right after the call, so it relies on the handler replying before
  // invoke_handler returns.
  auto call = [&](const std::string& args) {
    invoke_handler(ctx, CommandCall{"set_ptt_key", args, [&](bool ok, std::string text) { answer = {ok, text}; }});
    return answer;
  };
  // No watch in this build: only 0 succeeds.
  EXPECT_EQ(call(R"({"vk":0})"), std::make_pair(true, std::string("true")));
  // The command itself succeeds here; the text "false" carries the result of the binding. A bad
  // argument is different: there the first member is false.
  EXPECT_EQ(call(R"({"vk":65})"), std::make_pair(true, std::string("false")));

  // The context holds a plain pointer, so ptt stays owned by the test.
  ctx.platform.push_to_talk = &ptt;
  EXPECT_EQ(call(R"({"vk":65})"), std::make_pair(true, std::string("true")));
  ptt.on_key(65, true);
  EXPECT_EQ(call(R"({"vk":"65"})").first, false);  // bad argument: the binding stays
  EXPECT_EQ(ptt.binding(), 65u);
  // This release still gets through, which shows that the rejected call changed neither the
  // binding nor the held state.
  ptt.on_key(65, false);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"ptt", "true"}, {"ptt", "false"}}));
}

}  // namespace
}  // namespace tolvane::app::ptt
