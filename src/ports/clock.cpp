/*
 * Reads the system and steady clocks and builds coroutine waits on Asio steady timers. A single
 * sleep and the periodic ticker both wait on the executor of the coroutine that awaits them, so no
 * thread is held. The ticker carries its due time from tick to tick, while the conversion to Unix
 * seconds and the deadline check depend on their arguments alone.
 */
#include "ports/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::ports {

namespace asio = boost::asio;

namespace {

class SystemInterval final : public Interval {
 public:
  // A period of zero or less becomes one nanosecond, so the due time still moves forward with each
  // tick.
  explicit SystemInterval(Duration period)
      : period_(period <= Duration::zero() ? Duration(1) : period),
        next_(std::chrono::steady_clock::now()) {}

  asio::awaitable<void> tick() override {
    auto due = next_;
    if (std::chrono::steady_clock::now() < due) {
      asio::steady_timer t(co_await asio::this_coro::executor, due);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Counting from the due time, not from the present, prevents drift: with a 10 ms period, a
    // first tick due at 0 but taken at 25 sets 10 as next, so the ticks for 10 and 20 return at
    // once.
    next_ = due + period_;
  }

 private:
  Duration period_;
  MonoTime next_;
};

}  // namespace

std::shared_ptr<SystemClock> SystemClock::shared() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

UtcTime SystemClock::now_utc() const { return std::chrono::system_clock::now(); }

MonoTime SystemClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

double SystemClock::unix_seconds() const { return unix_seconds_of(now_utc()); }

double unix_seconds_of(UtcTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Whole seconds and nanoseconds, the nanoseconds cut to whole milliseconds.
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and rem
  // -1, which become -1 and 999,999,999, and the result is -0.001.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  std::int64_t ms = secs * 1000 + rem / 1'000'000;
  return static_cast<double>(ms) / 1000.0;
}

asio::awaitable<void> SystemClock::sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + d);
  co_await t.async_wait(asio::use_awaitable);
}

std::unique_ptr<Interval> SystemClock::interval_every(Duration period) {
  return std::make_unique<SystemInterval>(period);
}

std::array<bool, 8> deadlines_pending(const DeadlineSet& deadlines, MonoTime now) {
  std::array<bool, 8> flags{};
  for (std::size_t i = 0; i < deadlines.size(); ++i) {
    flags[i] = deadlines[i].has_value() && now < *deadlines[i];
  }
  return flags;
}

}  // namespace corvane::ports
