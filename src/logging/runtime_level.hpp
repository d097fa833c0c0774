// The runtime log level: the level of the log file and the live log stream.
// The set-up seeds it with the configured capture level; the web interface
// raises it for a while (TRACE or DEBUG with an expiry, after which it goes
// back to INFO) or sets a lasting INFO, WARN or ERROR.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "logging/log.hpp"
#include "ports/clock.hpp"

namespace corvane::logging {

// How long a verbose level set from the web interface lasts.
inline constexpr std::chrono::seconds kTemporaryLogLevelDuration{900};

struct WebLogLevelState {
  Level level = Level::Info;
  // When a verbose level expires (shown to the operator; the revert task
  // keeps its own monotonic deadline). None for a lasting level.
  std::optional<ports::UtcTime> temporary_until;
  // Changed by every write: 1 when the state is created, then one more per
  // write (staying at the maximum). 0 while the state does not exist.
  std::uint64_t generation = 0;

  friend bool operator==(const WebLogLevelState&, const WebLogLevelState&) = default;
};

// TRACE and DEBUG.
constexpr bool is_verbose(Level level) {
  return level <= Level::Debug;
}

// Stores the level and expiry (creating the state on first use) and gives the
// state as written; then reloads the global filter for the level.
WebLogLevelState set_runtime_log_level(Level level, std::optional<ports::UtcTime> expiry);

// A copy of the state; INFO without expiry (generation 0) before the first
// write.
WebLogLevelState web_log_level_state();
// The current level; INFO before the first write. Cheap: read per event.
Level current_runtime_log_level() noexcept;

// The task started after a verbose change that gave `generation`: sleeps
// kTemporaryLogLevelDuration on `timer`, then, when no other change was made
// meanwhile, sets INFO without expiry, reloads the filter and logs
// "Temporary verbose logging expired; reverted to INFO". Otherwise it does
// nothing.
boost::asio::awaitable<void> revert_temporary_log_level(std::uint64_t generation,
                                                        std::shared_ptr<ports::Timer> timer);

namespace detail {
// Forgets the state (tests only).
void reset_runtime_log_level();
}  // namespace detail

}  // namespace corvane::logging
