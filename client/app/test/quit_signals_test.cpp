#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QTimer>

#include "quit_signals.hpp"

namespace tolvane::app {
namespace {

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "quit_signals_test";
  static char* argv[] = {name, nullptr};
  static auto* app = QCoreApplication::instance() != nullptr ? QCoreApplication::instance()
                                                             : new QCoreApplication(argc, argv);
  return *app;
}

void (*action_of(int sig))(int) {
  struct sigaction current {};
  sigaction(sig, nullptr, &current);
  return current.sa_handler;
}

// Each quit signal ends the event loop as a quit does (the process lives on
// to shut down in order), and then has its default action again, so a
// second one ends a quit that hangs.
TEST(QuitSignals, EachEndsTheEventLoopOnceThenHasItsDefaultActionAgain) {
  application();
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(quit_on_signals());
    EXPECT_NE(action_of(sig), SIG_DFL);
    QTimer::singleShot(0, [sig] { raise(sig); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(action_of(SIGINT), SIG_DFL);
    EXPECT_EQ(action_of(SIGTERM), SIG_DFL);
  }
}

TEST(QuitSignals, ASignalIgnoredAtTheStartStaysIgnored) {
  application();
  signal(SIGINT, SIG_IGN);
  ASSERT_TRUE(quit_on_signals());
  EXPECT_EQ(action_of(SIGINT), SIG_IGN);
  EXPECT_NE(action_of(SIGTERM), SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace tolvane::app
