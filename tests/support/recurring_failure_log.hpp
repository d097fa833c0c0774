// What the log says of a failure that comes back at every poll, by the one
// rule of logging::RecurringFailure: 30 failing polls a second apart give one
// WARN with the cause and DEBUG lines after it, one more 600 s later says it
// still fails, and the first good poll after it is one INFO.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "logging/recurring_failure.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"

namespace corvane::testing {

struct RecurringFailureWords {
  std::string failed;     // the first WARN and the DEBUG lines after it
  std::string cause;      // a part of the first WARN
  std::string still;      // the WARN 600 s on
  std::string recovered;  // the INFO
};

inline void expect_told_by_the_recurring_rule(const LogRecorder& log, FakeClock& clock,
                                              const std::function<void()>& failing_poll,
                                              const std::function<void()>& mend,
                                              const std::function<void()>& good_poll,
                                              const RecurringFailureWords& words) {
  for (int i = 0; i < 30; ++i) {
    failing_poll();
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(log.count({"WARN", words.failed, words.cause}), 1u);
  EXPECT_EQ(log.count({"DEBUG", words.failed, "failures=30"}), 1u);
  clock.advance(logging::kStillFailingEvery);
  failing_poll();
  EXPECT_EQ(log.count({"WARN", words.still, "failures=31"}), 1u);
  EXPECT_EQ(log.count({"WARN", words.failed}), 1u);
  mend();
  good_poll();
  good_poll();
  EXPECT_EQ(log.count({"INFO", words.recovered, "failures=31"}), 1u);
  EXPECT_EQ(log.count({words.recovered}), 1u);
}

}  // namespace corvane::testing
