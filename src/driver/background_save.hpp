// Files the driver writes without holding its lock: the session history and
// the configuration after a GX-written setting. Writing them blocks (fsync,
// password hashing), so they go to the blocking pool.
//
// A save is offered under the driver lock and carries everything it writes;
// run_saves writes it once the lock has been let go. Each file has its own
// lane, which writes one save at a time: an offer replaces an earlier one
// that has not started yet (every save holds the whole file), so a later
// state is never overwritten by an earlier one. A failed save is reported
// and holds back nothing offered after it; what it carried stays in the
// driver's memory and goes out with the next save of that file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "runtime/mutex.hpp"

namespace corvane::runtime {
class BlockingPool;
}

namespace corvane::driver {

class SaveLane {
 public:
  struct Save {
    std::function<AppResult<void>()> write;       // runs on the blocking pool
    std::function<void(const AppError&)> failed;  // runs in the task that ran the lane
  };

  // Replaces a save that waits; never blocks.
  void offer(Save save);
  // A save waits or is being written.
  bool busy() const;

  // Writes what waits until nothing does. Callers take turns: one that comes
  // while another writes waits for it and then writes what is newest.
  boost::asio::awaitable<void> run(runtime::BlockingPool& pool);

 private:
  mutable std::mutex mu_;
  std::optional<Save> waiting_;
  bool writing_ = false;
  runtime::AsyncMutex turn_;
};

// The order of the writes of "config.yaml". The configuration changes under
// the driver lock, but its writes run later and on other threads: the web
// save's under the lock, a GX-written setting's from its lane after the lock
// was let go. Each write takes a ticket under the driver lock when it takes
// its copy of the configuration, so tickets follow the order of the copies;
// a write whose ticket is older than the one written last is skipped, so the
// newest copy always ends on disk.
class ConfigWriteOrder {
 public:
  // Call under the driver lock, with the copy to write.
  std::uint64_t ticket();
  // Runs `write` unless a newer ticket has been written (then: success, the
  // file holds a newer copy). Blocks; one write at a time.
  AppResult<void> write(std::uint64_t ticket, const std::function<AppResult<void>()>& write);

 private:
  std::mutex mu_;                  // held while writing
  std::atomic<std::uint64_t> issued_{0};
  std::uint64_t written_ = 0;      // under mu_
};

struct DriverSaves {
  // Over the process-wide blocking pool.
  DriverSaves();
  explicit DriverSaves(runtime::BlockingPool& pool) : pool(&pool) {}

  runtime::BlockingPool* pool;
  SaveLane config;           // "config.yaml"
  SaveLane session_history;  // "sessions.json"
  ConfigWriteOrder config_order;

  bool busy() const { return config.busy() || session_history.busy(); }
};

// Writes every save offered to `saves`. Call it without the driver lock.
boost::asio::awaitable<void> run_saves(std::shared_ptr<DriverSaves> saves);

}  // namespace corvane::driver
