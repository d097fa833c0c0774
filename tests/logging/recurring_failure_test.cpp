// The one rule for a failure that comes back at every turn, on a fake clock.
#include <gtest/gtest.h>

#include "logging/recurring_failure.hpp"
#include "support/fake_clock.hpp"

namespace corvane::logging {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(RecurringFailure, WarnsOnceThenAtMostEvery600SecondsWithTheCount) {
  struct Step {
    ports::Duration after;  // since the previous step
    bool fails;
    Level level;  // of a failure
    bool still;
    std::uint64_t count;  // failures so far, or those a success ends
  };
  const Step steps[] = {
      {0s, true, Level::Warn, false, 1},     // the first: WARN with its cause
      {1s, true, Level::Debug, false, 2},    // a poll later: DEBUG
      {598s, true, Level::Debug, false, 3},  // 599 s after the WARN
      {1s, true, Level::Warn, true, 4},      // 600 s: "still", with the count
      {1s, true, Level::Debug, false, 5},
      {700s, true, Level::Warn, true, 6},  // a long gap: one "still", not several
      {1s, false, Level::Info, false, 6},  // recovered: the count it ends
      {1s, false, Level::Info, false, 0},  // a second success tells nothing
      {1s, true, Level::Warn, false, 1},   // a new run starts with a WARN
      {1s, true, Level::Debug, false, 2},
  };
  FakeClock clock;
  RecurringFailure trouble;
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++);
    clock.advance(step.after);
    if (step.fails) {
      const auto note = trouble.failed(clock);
      EXPECT_EQ(note.level, step.level);
      EXPECT_EQ(note.still, step.still);
      EXPECT_EQ(note.failures, step.count);
      EXPECT_TRUE(trouble.failing());
    } else {
      EXPECT_EQ(trouble.succeeded(), step.count);
      EXPECT_FALSE(trouble.failing());
    }
  }
}

}  // namespace
}  // namespace corvane::logging
