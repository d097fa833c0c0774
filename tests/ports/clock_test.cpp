/*
 * Checks how waits are clamped, how clocks sleep and tick, and how times are cut and compared. The
 * fake-clock tests share one order: spawn a task, drain the context so that it reaches its wait,
 * advance the clock, and drain again so that the woken task runs. One test uses the system clock
 * and really waits a few milliseconds.
 */
#include "ports/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"

namespace corvane::ports {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::FakeClock;

TEST(ClockTest, WaitsAreCutToThirtyYears) {
  struct Case {
    Duration asked;
    Duration expected;
  };
  // One nanosecond over the cap is cut back to it, and a negative wait becomes zero.
  const Case cases[] = {
      {Duration(kMaxWait), Duration(kMaxWait)},
      {Duration(kMaxWait) + 1ns, Duration(kMaxWait)},
      {Duration::zero(), Duration::zero()},
      {-5s, Duration::zero()},
      {1500ms, 1500ms},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_wait(c.asked), c.expected) << c.asked.count();
  // Durations that do not fit in nanoseconds must not overflow on the way.
  EXPECT_EQ(clamp_wait(std::chrono::hours(24 * 365 * 40)), Duration(kMaxWait));
  // This many hours overflow a 64-bit count of nanoseconds, so the cut has to come before the
  // conversion.
  EXPECT_EQ(clamp_wait(std::chrono::hours::max()), Duration(kMaxWait));
}

TEST(ClockTest, ALongSleepEndsAtTheCap) {
  asio::io_context ctx;
  FakeClock clock;
  bool woke = false;
  auto h = runtime::spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    co_await clock.sleep(std::chrono::hours(24 * 365 * 40));
    woke = true;
  });
  // The sleep must begin before the clock moves, since its end is counted from the time at which
  // it starts.
  drain(ctx);
  clock.advance(Duration(kMaxWait) - 1ns);
  drain(ctx);
  EXPECT_FALSE(woke);
  clock.advance(1ns);
  drain(ctx);
  EXPECT_TRUE(woke);
}

TEST(ClockTest, IntervalTicksAtOnceThenEveryPeriodAndCatchesUp) {
  asio::io_context ctx;
  FakeClock clock;
  int ticks = 0;
  auto h = runtime::spawn(ctx.get_executor(), [&]() -> asio::awaitable<void> {
    auto iv = clock.interval(1s);
    for (;;) {
      co_await iv->tick();
      ++ticks;
    }
  });
  drain(ctx);
  EXPECT_EQ(ticks, 1);  // the first tick is due at creation
  clock.advance(999ms);
  drain(ctx);
  EXPECT_EQ(ticks, 1);
  clock.advance(1ms);
  drain(ctx);
  EXPECT_EQ(ticks, 2);
  // Two ticks are done and the time goes from 1 s to 4 s, so those due at 2, 3 and 4 s follow: 2 +
  // 3 = 5.
  clock.advance(3s);  // fell behind: the missed ticks come at once
  drain(ctx);
  EXPECT_EQ(ticks, 5);
}

TEST(ClockTest, SystemClockSleepsAndTicksForReal) {
  asio::io_context ctx;
  auto clock = SystemClock::shared();
  auto start = clock->now_monotonic();
  testing::run_sync(ctx, [&]() -> asio::awaitable<void> {
    co_await clock->sleep(5ms);
    auto iv = clock->interval(2ms);
    co_await iv->tick();  // at once
    co_await iv->tick();
  }());
  // 5 ms of sleep, an immediate tick and one period of 2 ms. Only a lower bound is checked,
  // because real timers may fire late.
  EXPECT_GE(clock->now_monotonic() - start, 7ms);
  EXPECT_NEAR(clock->unix_seconds(),
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 1.0);
}

TEST(ClockTest, UnixSecondsAreCutToWholeMilliseconds) {
  // 345.6789 ms becomes .345, where rounding would give .346.
  UtcTime t(std::chrono::seconds(1'700'000'000) + 345'678'900ns);
  EXPECT_DOUBLE_EQ(unix_seconds_of(t), 1'700'000'000.345);
  EXPECT_DOUBLE_EQ(unix_seconds_of(UtcTime(999'999ns)), 0.0);
  EXPECT_DOUBLE_EQ(unix_seconds_of(UtcTime(std::chrono::seconds(5) + 999'999'999ns)), 5.999);
}

TEST(ClockTest, DeadlinesPendingWhileStrictlyAhead) {
  MonoTime now(std::chrono::seconds(100));
  DeadlineSet set{};
  auto none = deadlines_pending(set, now);
  for (bool f : none) EXPECT_FALSE(f);

  // A deadline equal to now is no longer pending, nor is an unset one, so only slots 5 and 7 are
  // flagged.
  set[0] = now - 1ns;
  set[3] = now;
  set[5] = now + 1ns;
  set[7] = now + 1h;
  auto flags = deadlines_pending(set, now);
  std::array<bool, 8> expected{false, false, false, false, false, true, false, true};
  EXPECT_EQ(flags, expected);
}

}  // namespace
}  // namespace corvane::ports
