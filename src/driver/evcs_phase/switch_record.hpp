// One phase switch as the driver carries it from poll to poll: armed with its
// target, the instants it waits on (the charger's stop, the relay delay, the
// settle deadline after a write), the write it has planned, and the failures
// in a row that stop switching. The transitions that clear several of these
// at once live here, so that what a cancel or a reset clears is said once.
#pragma once

#include <cstdint>
#include <optional>

#include "ports/clock.hpp"

namespace corvane::driver {

struct PhaseSwitchRecord {
  bool armed = false;
  std::uint8_t target = 0;
  std::optional<ports::MonoTime> started_at;
  std::optional<ports::MonoTime> settle_deadline;
  // Since when the charger has been seen stopped (the relay delay runs from it).
  std::optional<ports::MonoTime> zero_since;
  // Charging is held at zero until the charger has stopped.
  bool stop_wait = false;
  std::optional<ports::MonoTime> stop_wait_since;
  // A phase write is planned or running; the EVCS status shows its target.
  bool write_pending = false;
  std::uint8_t write_pending_target = 0;
  std::optional<ports::MonoTime> retry_not_before;
  std::uint8_t failures = 0;  // failed phase changes in a row
  bool stop_unconfirmed = false;

  // Arms a switch to `to` phases: the write planned, charging held until the
  // charger stops, nothing decided before `settle_until` (when given).
  void arm(std::uint8_t to, ports::MonoTime now, std::optional<ports::MonoTime> settle_until) {
    armed = true;
    target = to;
    started_at = now;
    zero_since.reset();
    write_pending = true;
    write_pending_target = to;
    settle_deadline = settle_until;
    stop_wait = true;
    stop_wait_since.reset();
  }

  // The armed flag and the instants of its wait.
  void disarm() {
    armed = false;
    started_at.reset();
    zero_since.reset();
  }

  void end_stop_wait() {
    stop_wait = false;
    stop_wait_since.reset();
  }

  // A phase change succeeded, or the operator asked again: switching is
  // allowed at once.
  void clear_failures() {
    retry_not_before.reset();
    failures = 0;
    stop_unconfirmed = false;
  }

  // The planned write is done or given up: no settle wait, nothing shown.
  void drop_planned_write() {
    settle_deadline.reset();
    write_pending = false;
  }

  // Within the settle window of a planned write: the EVCS status shows its
  // target.
  bool write_shown(ports::MonoTime now) const {
    return settle_deadline && now < *settle_deadline && write_pending;
  }

  // Once no settle window runs, a planned write no longer shows.
  void end_shown_write(ports::MonoTime now) {
    if (!settle_deadline || now >= *settle_deadline) write_pending = false;
  }

  // Disarms; a switch that still waited for the charger to stop also drops
  // its settle deadline and planned write.
  void cancel() {
    const bool waiting_for_stop = stop_wait;
    disarm();
    if (waiting_for_stop) drop_planned_write();
    end_stop_wait();
  }

  // Everything back to its start, failures included.
  void reset() { *this = PhaseSwitchRecord{}; }
};

}  // namespace corvane::driver
