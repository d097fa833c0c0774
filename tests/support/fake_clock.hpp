// FakeClock: a Clock and Timer whose time moves only when the test says so.
// Sleepers and interval ticks wake when advance() reaches their deadline; the
// test then lets the io_context run to see the effect.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "ports/clock.hpp"

namespace corvane::testing {

class FakeClock final : public ports::Clock, public ports::Timer {
 public:
  // Starts at 2024-05-01T12:00:00Z; the monotonic clock starts at an
  // arbitrary instant.
  FakeClock();
  explicit FakeClock(ports::UtcTime start);
  ~FakeClock() override;

  ports::UtcTime now_utc() const override;
  ports::MonoTime now_monotonic() const override;
  double unix_seconds() const override;

  // Moves both clocks forward and wakes every sleeper whose deadline is
  // reached.
  void advance(ports::Duration d);
  // Moves the wall clock alone (a clock jump); sleepers are not affected.
  void set_utc(ports::UtcTime t);
  // From now on every read of the monotonic clock moves it on by `step`
  // after answering, as a real clock moves between the reads of one piece
  // of work (zero: it stands still). Reads wake no sleeper.
  void set_read_step(ports::Duration step);
  // How many sleepers wait now.
  std::size_t sleepers() const;
  // The time each sleeper has left, shortest first.
  std::vector<ports::Duration> remaining() const;

 protected:
  boost::asio::awaitable<void> sleep_for(ports::Duration d) override;
  std::unique_ptr<ports::Interval> interval_every(ports::Duration period) override;

 private:
  struct Core;
  friend class FakeInterval;
  boost::asio::awaitable<void> sleep_until(ports::MonoTime deadline);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::testing
