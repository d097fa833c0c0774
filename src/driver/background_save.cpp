/*
 * Writes offered saves one at a time per lane on the blocking pool, and orders configuration
 * writes by ticket. run_saves empties the configuration lane first, then the history lane.
 */
#include "driver/background_save.hpp"

#include "runtime/blocking_pool.hpp"

namespace corvane::driver {

DriverSaves::DriverSaves() : pool(&runtime::BlockingPool::shared()) {}

std::uint64_t ConfigWriteOrder::ticket() {
  return issued_.fetch_add(1, std::memory_order_relaxed) + 1;
}

AppResult<void> ConfigWriteOrder::write(std::uint64_t ticket, const std::function<AppResult<void>()>& write) {
  std::lock_guard lk(mu_);
  // With ticket 8 written, a late 7 is skipped as success; had 8 failed, 7 would still be written.
  if (ticket < written_) return {};
  auto done = write();
  if (done) written_ = ticket;
  return done;
}

void SaveLane::offer(Save save) {
  std::lock_guard lk(mu_);
  waiting_ = std::move(save);
}

bool SaveLane::busy() const {
  std::lock_guard lk(mu_);
  return waiting_.has_value() || writing_;
}

boost::asio::awaitable<void> SaveLane::run(runtime::BlockingPool& pool) {
  auto turn = co_await turn_.lock();
  // Clears writing_ even when the write or `failed` throws.
  struct Writing {
    SaveLane& lane;
    ~Writing() {
      std::lock_guard lk(lane.mu_);
      lane.writing_ = false;
    }
  };
  for (;;) {
    std::optional<Save> save;
    {
      std::lock_guard lk(mu_);
      // Emptying the slot and setting writing_ under one lock leaves no gap in which busy() reads
      // false.
      save.swap(waiting_);
      if (save) writing_ = true;
    }
    if (!save) break;
    Writing writing{*this};
    auto written = co_await runtime::spawn_blocking(pool, [&save] { return save->write(); });
    if (!written && save->failed) save->failed(written.error());
  }
}

boost::asio::awaitable<void> run_saves(std::shared_ptr<DriverSaves> saves) {
  co_await saves->config.run(*saves->pool);
  co_await saves->session_history.run(*saves->pool);
}

}  // namespace corvane::driver
