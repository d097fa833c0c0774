/*
 * Keeps a run of failures as a count and the time of its last WARN, from which each new failure
 * gets its level.
 */
#include "logging/recurring_failure.hpp"

#include <limits>

namespace corvane::logging {

RecurringFailure::Note RecurringFailure::failed(ports::MonoTime now) {
  if (failures_ < std::numeric_limits<std::uint64_t>::max()) ++failures_;
  if (!warned_at_) {
    warned_at_ = now;
    return Note{Level::Warn, false, failures_};
  }
  // After a WARN at 0 s, 599 s gives DEBUG and 600 s WARN.
  if (now >= *warned_at_ && now - *warned_at_ >= kStillFailingEvery) {
    warned_at_ = now;
    return Note{Level::Warn, true, failures_};
  }
  return Note{Level::Debug, false, failures_};
}

std::uint64_t RecurringFailure::succeeded() {
  warned_at_.reset();
  const auto failures = failures_;
  failures_ = 0;
  return failures;
}

}  // namespace corvane::logging
