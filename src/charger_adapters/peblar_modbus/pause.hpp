// The rolling pause limit of a Peblar charger: at most three pauses within
// 601 s, and no resume during the first 601 s after the record is made (the
// pauses before it are not known). An adapter that replaces another for the
// same charger shares that one's record, hold included. Pausing is always
// allowed; only resuming waits. Guarded by a short blocking lock that is
// never held across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "ports/clock.hpp"

namespace corvane::charger_adapters::peblar {

inline constexpr std::chrono::seconds kPauseWindow{601};
inline constexpr std::size_t kPauseLimit = 3;

class RollingPauseLimit {
 public:
  // The start-up hold lasts until `constructed` + 601 s.
  explicit RollingPauseLimit(ports::MonoTime constructed);

  // The instant before which no current above 0 may be written: the later
  // of the window limit (the oldest of three pauses + 601 s) and the
  // start-up hold while it runs; none when neither applies.
  std::optional<ports::MonoTime> resume_not_before(ports::MonoTime now);

  // Records a pause at `now`. With `replace_newest` (the last recorded pause
  // may not have reached the charger and this one retries it) the newest
  // entry gives way to this one, so a retried pause counts once.
  void record_pause(ports::MonoTime now, bool replace_newest);

  // Pauses inside the window at `now`.
  std::size_t pauses(ports::MonoTime now);

  // Whether the start-up hold is what holds a resume back at `now` (it ends
  // later than the window's limit, or there is none).
  bool held_by_startup(ports::MonoTime now);

 private:
  void expire(ports::MonoTime now);

  std::mutex mu_;
  std::deque<ports::MonoTime> pauses_;
  ports::MonoTime startup_hold_;
};

}  // namespace corvane::charger_adapters::peblar
