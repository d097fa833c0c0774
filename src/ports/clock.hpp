// Time ports: every part of the service reads the time through Clock and
// waits through Timer, so tests can use the fakes in tests/support instead of
// real time. SystemClock is the one real implementation of both.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane::ports {

using MonoTime = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The longest wait: 30 years of 365 days. Longer durations are cut to it.
inline constexpr std::chrono::seconds kMaxWait{946'080'000};

// Cuts any duration to kMaxWait (and negative ones to zero) without overflow.
template <class Rep, class Period>
constexpr Duration clamp_wait(std::chrono::duration<Rep, Period> d) {
  if (d <= std::chrono::duration<Rep, Period>::zero()) return Duration::zero();
  if (std::chrono::duration_cast<std::chrono::duration<double>>(d) >=
      std::chrono::duration<double>(kMaxWait)) {
    return kMaxWait;
  }
  return std::chrono::duration_cast<Duration>(d);
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now_utc() const = 0;
  virtual MonoTime now_monotonic() const = 0;
  // Seconds since the Unix epoch, cut to whole milliseconds.
  virtual double unix_seconds() const = 0;
};

// A periodic ticker. The first tick is due at creation; each later one a
// period after the previous due time. A ticker that fell behind delivers the
// ticks it missed at once, one after another.
class Interval {
 public:
  virtual ~Interval() = default;
  virtual boost::asio::awaitable<void> tick() = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;

  template <class Rep, class Period>
  boost::asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> d) {
    return sleep_for(clamp_wait(d));
  }
  template <class Rep, class Period>
  std::unique_ptr<Interval> interval(std::chrono::duration<Rep, Period> period) {
    return interval_every(clamp_wait(period));
  }

 protected:
  // `d` is already within [0, kMaxWait].
  virtual boost::asio::awaitable<void> sleep_for(Duration d) = 0;
  virtual std::unique_ptr<Interval> interval_every(Duration period) = 0;
};

// The real clocks and the runtime's timers. Stateless; share one instance.
class SystemClock final : public Clock, public Timer {
 public:
  static std::shared_ptr<SystemClock> shared();

  UtcTime now_utc() const override;
  MonoTime now_monotonic() const override;
  double unix_seconds() const override;

 protected:
  boost::asio::awaitable<void> sleep_for(Duration d) override;
  std::unique_ptr<Interval> interval_every(Duration period) override;
};

// Milliseconds-truncated Unix seconds of a wall-clock time.
double unix_seconds_of(UtcTime t);

// Eight optional deadlines compared with one reference instant: flag i is set
// when deadline i is present and still ahead of `now` (strictly later).
using DeadlineSet = std::array<std::optional<MonoTime>, 8>;
std::array<bool, 8> deadlines_pending(const DeadlineSet& deadlines, MonoTime now);

}  // namespace corvane::ports
