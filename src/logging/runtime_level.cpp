/*
 * Holds one process-wide level state in two forms: the full record under a lock, and a copy of its
 * level in an atomic that per-event reads use without locking. Setting or reverting a level
 * updates both under the lock, then reloads the global filter outside it. The generation ties a
 * revert task to the change that started it.
 */
#include "logging/runtime_level.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "logging/setup.hpp"

namespace corvane::logging {

namespace {

struct LevelState {
  std::shared_mutex mu;
  std::optional<WebLogLevelState> current;  // under mu
  // The level of `current` (INFO while absent), for the per-event read.
  std::atomic<std::uint8_t> level{static_cast<std::uint8_t>(Level::Info)};
};

LevelState& level_state() {
  // Never destroyed, so the level stays readable while the process exits.
  static LevelState* s = new LevelState;
  return *s;
}

std::uint64_t next_generation(std::uint64_t g) {
  // Wrapping round would give 0, the value that means no state.
  return g == std::numeric_limits<std::uint64_t>::max() ? g : g + 1;
}

}  // namespace

WebLogLevelState set_runtime_log_level(Level level, std::optional<ports::UtcTime> expiry) {
  auto& st = level_state();
  WebLogLevelState written;
  {
    std::unique_lock lk(st.mu);
    if (!st.current) {
      st.current = WebLogLevelState{level, expiry, 1};
    } else {
      st.current->level = level;
      st.current->temporary_until = expiry;
      st.current->generation = next_generation(st.current->generation);
    }
    st.level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
    written = *st.current;
  }
  // Runs with mu released, because the reload takes the set-up's own mutex and may log.
  reload_log_filter(level);
  return written;
}

WebLogLevelState web_log_level_state() {
  auto& st = level_state();
  std::shared_lock lk(st.mu);
  return st.current.value_or(WebLogLevelState{});
}

Level current_runtime_log_level() noexcept {
  return static_cast<Level>(level_state().level.load(std::memory_order_relaxed));
}

boost::asio::awaitable<void> revert_temporary_log_level(std::uint64_t generation,
                                                        std::shared_ptr<ports::Timer> timer) {
  co_await timer->sleep(kTemporaryLogLevelDuration);
  auto& st = level_state();
  bool reverted = false;
  {
    std::unique_lock lk(st.mu);
    // If the change gave generation 4 and a later one made it 5, the task waking with 4 leaves the
    // newer level alone, even when that is verbose too.
    if (st.current && st.current->generation == generation && st.current->temporary_until) {
      st.current->level = Level::Info;
      st.current->temporary_until.reset();
      st.current->generation = next_generation(generation);
      st.level.store(static_cast<std::uint8_t>(Level::Info), std::memory_order_relaxed);
      reverted = true;
    }
  }
  if (reverted) {
    reload_log_filter(Level::Info);
    LOG_INFO("corvane::web::logs", "Temporary verbose logging expired; reverted to INFO");
  }
}

namespace detail {
void reset_runtime_log_level() {
  auto& st = level_state();
  std::unique_lock lk(st.mu);
  st.current.reset();
  st.level.store(static_cast<std::uint8_t>(Level::Info), std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace corvane::logging
