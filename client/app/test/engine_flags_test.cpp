/*
 * Runs with_script_flag over a table of engine argument strings and compares the whole resulting
 * string, so quoting and spacing count as much as the flag itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_flags.hpp"

namespace tolvane::app {
namespace {

// One row: a label printed on failure, the arguments given, and the arguments expected back.
struct FlagsCase {
  const char* what;
  std::string given;
  std::string expected;
};

// The page's collection needs the script engine's gc: the flag goes in
// whatever the environment gives the engine, among the script flags it
// already gives where it gives some, since the engine takes only the last
// --js-flags.
TEST(EngineFlags, ExposeGcJoinsTheScriptFlagsTheEnvironmentGives) {
  // A value of several flags holds spaces, so the whole argument goes in quotes:
  // --js-flags=--no-opt becomes "--js-flags=--no-opt --expose-gc", while a lone flag needs none.
  // Quotes found around the value only move out around the argument. Spelling with an underscore
  // counts as the same flag, but a longer name such as --expose-gc-as doesn't. Runs of spaces
  // between arguments shrink to one.
  const FlagsCase cases[] = {
      {"none given", "", "--js-flags=--expose-gc"},
      {"other flags only", "--disable-gpu", "--disable-gpu --js-flags=--expose-gc"},
      {"script flags of its own", "--disable-gpu --js-flags=--max-old-space-size=4096",
       "--disable-gpu \"--js-flags=--max-old-space-size=4096 --expose-gc\""},
      {"several script flags, quoted", "\"--js-flags=--no-opt --stack-size=900\" --disable-gpu",
       "\"--js-flags=--no-opt --stack-size=900 --expose-gc\" --disable-gpu"},
      {"quotes around the value only", "--js-flags=\"--no-opt --lazy\"", "\"--js-flags=--no-opt --lazy --expose-gc\""},
      {"the last of two is the one taken", "--js-flags=--no-opt --js-flags=--lazy",
       "--js-flags=--no-opt \"--js-flags=--lazy --expose-gc\""},
      {"one dash", "-js-flags=--no-opt", "\"-js-flags=--no-opt --expose-gc\""},
      {"an empty value", "--js-flags= --disable-gpu", "--js-flags=--expose-gc --disable-gpu"},
      {"a bare switch", "--js-flags", "--js-flags=--expose-gc"},
      {"already there", "--js-flags=--expose-gc --disable-gpu", "--js-flags=--expose-gc --disable-gpu"},
      {"already there, underscored", "\"--js-flags=--no-opt --expose_gc\"", "\"--js-flags=--no-opt --expose_gc\""},
      {"a switch that only starts alike", "--js-flags-extra=1", "--js-flags-extra=1 --js-flags=--expose-gc"},
      {"another flag named alike", "--js-flags=--expose-gc-as=collect", "\"--js-flags=--expose-gc-as=collect --expose-gc\""},
      {"spaces between arguments", "  --disable-gpu   --js-flags=--no-opt ", "--disable-gpu \"--js-flags=--no-opt --expose-gc\""},
      {"a quoted argument elsewhere keeps its quotes",
       "\"--user-agent=A B\" --js-flags=--no-opt", "\"--user-agent=A B\" \"--js-flags=--no-opt --expose-gc\""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(with_script_flag(c.given, "--expose-gc"), c.expected) << c.what;
}

}  // namespace
}  // namespace tolvane::app
