// A failure that may come back at every turn of a loop (a poll, a retry, a
// renewal) is told by one rule: its first occurrence is a WARN with the
// cause, the repeats are DEBUG, while it lasts a WARN that says it still
// fails, with the count, comes at most every 600 s, and the first success
// after it is one INFO with the count. The caller says the words; this
// record says which line each turn gets, its time read through the clock
// port.
//
//   const auto note = trouble.failed(*clock);
//   CORVANE_LOG(note.level, target, note.still ? "X still fails" : "X failed",
//               logging::display("error", text), logging::value("failures", note.failures));
//   ...
//   if (const auto failures = trouble.succeeded()) LOG_INFO(target, "X works again", ...);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "logging/log.hpp"
#include "ports/clock.hpp"

namespace corvane::logging {

inline constexpr std::chrono::seconds kStillFailingEvery{600};

class RecurringFailure {
 public:
  struct Note {
    Level level = Level::Warn;   // Warn for the first failure and for a "still" line, else Debug
    bool still = false;          // a repeat told at WARN: the words say that it still fails
    std::uint64_t failures = 0;  // the failures in a row, this one included
  };

  // Counts one failure at the clock's monotonic now and says how to tell it.
  Note failed(const ports::Clock& clock) { return failed(clock.now_monotonic()); }
  // The same, at a monotonic time the caller read from its clock.
  Note failed(ports::MonoTime now);
  // Ends a run of failures: their count, 0 when none ran (nothing to tell);
  // otherwise the caller tells the recovery at INFO.
  std::uint64_t succeeded();
  bool failing() const { return failures_ != 0; }
  std::uint64_t failures() const { return failures_; }

 private:
  std::uint64_t failures_ = 0;
  std::optional<ports::MonoTime> warned_at_;
};

}  // namespace corvane::logging
