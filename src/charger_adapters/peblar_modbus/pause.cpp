/*
 * Keeps recent pause times, oldest first, and combines them with a fixed start-up hold to tell
 * when a resume may happen. Every query or record takes the lock and drops expired entries before
 * it looks at the deque, which never holds more than three.
 */
#include "charger_adapters/peblar_modbus/pause.hpp"

#include <algorithm>

namespace corvane::charger_adapters::peblar {

RollingPauseLimit::RollingPauseLimit(ports::MonoTime constructed)
    : startup_hold_(constructed + kPauseWindow) {}

// The caller must hold mu_. A pause exactly 601 s old has already left the window.
void RollingPauseLimit::expire(ports::MonoTime now) {
  while (!pauses_.empty() && now >= pauses_.front() + kPauseWindow) pauses_.pop_front();
}

std::optional<ports::MonoTime> RollingPauseLimit::resume_not_before(ports::MonoTime now) {
  std::lock_guard lk(mu_);
  expire(now);
  std::optional<ports::MonoTime> window;
  if (pauses_.size() == kPauseLimit) window = pauses_.front() + kPauseWindow;
  std::optional<ports::MonoTime> hold;
  if (now < startup_hold_) hold = startup_hold_;
  if (window && hold) return std::max(*window, *hold);
  return window ? window : hold;
}

void RollingPauseLimit::record_pause(ports::MonoTime now, bool replace_newest) {
  std::lock_guard lk(mu_);
  expire(now);
  if (replace_newest) {
    if (!pauses_.empty()) pauses_.pop_back();
  } else if (pauses_.size() == kPauseLimit) {
    // With pauses at 0, 100 and 200 s, one at 300 s pushes out the first, so the window limit
    // moves from 601 to 701 s.
    pauses_.pop_front();
  }
  pauses_.push_back(now);
}

bool RollingPauseLimit::held_by_startup(ports::MonoTime now) {
  std::lock_guard lk(mu_);
  expire(now);
  if (!(now < startup_hold_)) return false;
  return pauses_.size() < kPauseLimit || pauses_.front() + kPauseWindow <= startup_hold_;
}

std::size_t RollingPauseLimit::pauses(ports::MonoTime now) {
  std::lock_guard lk(mu_);
  expire(now);
  return pauses_.size();
}

}  // namespace corvane::charger_adapters::peblar
