#include "persistence/stop_save.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvane::persistence {

void SaveDone::finish(bool saved) {
  {
    std::lock_guard lk(mu_);
    if (saved_) return;
    saved_ = saved;
  }
  cv_.notify_all();
}

std::optional<bool> SaveDone::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [this] { return saved_.has_value(); });
  return saved_;
}

StopSave::StopSave(std::shared_ptr<const ports::Clock> clock)
    : clock_(clock ? std::move(clock) : ports::SystemClock::shared()) {}

void StopSave::attach(runtime::broadcast::Sender<DriverEvent> events) {
  std::lock_guard lk(mu_);
  events_.emplace(std::move(events));
}

void StopSave::attach_session_end(std::function<void(std::chrono::milliseconds)> end_session) {
  std::lock_guard lk(mu_);
  end_session_ = std::move(end_session);
}

bool StopSave::sealed() const {
  std::lock_guard lk(mu_);
  return sealed_;
}

void StopSave::keep_gx_view(std::filesystem::path file, GxStopView view) {
  std::lock_guard lk(mu_);
  gx_view_.emplace(std::move(file), std::move(view));
}

bool StopSave::offer(double kwh) {
  std::lock_guard lk(mu_);
  if (sealed_) return false;
  kwh_ = kwh;
  return true;
}

bool StopSave::save(std::chrono::milliseconds limit) {
  // One limit for the whole save: what ending the session takes is not
  // waited for the file again.
  const ports::MonoTime deadline = clock_->now_monotonic() + limit;
  const auto left = [&] {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_->now_monotonic());
    return std::max(rest, std::chrono::milliseconds::zero());
  };
  auto done = std::make_shared<SaveDone>();
  std::function<void(std::chrono::milliseconds)> end_session;
  {
    std::lock_guard lk(mu_);
    sealed_ = true;
    end_session = end_session_;
  }
  // Outside the lock: the driver offers counts while it ends the session.
  if (end_session) end_session(left());
  std::optional<std::pair<std::filesystem::path, GxStopView>> view;
  {
    std::lock_guard lk(mu_);
    view = gx_view_;
  }
  // Not worth the stop's limit: a failed write only leaves the next start
  // waiting for the charger, as after a crash.
  if (view) (void)write_gx_stop_view(view->first, view->second);
  {
    std::lock_guard lk(mu_);
    if (!events_) return false;
    // Sent under the lock: a second stop's request follows this one's count.
    if (kwh_ && std::isfinite(*kwh_) && *kwh_ >= 0.0) events_->send(event::LifetimeEnergy{*kwh_});
    if (events_->send(event::SaveNow{done}) == 0) return false;
  }
  return done->wait_for(left()).value_or(false);
}

void StopSave::reopen() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lk(mu_);
    sealed_ = false;
    if (gx_view_) file = gx_view_->first;
    gx_view_.reset();
  }
  if (file) (void)take_gx_stop_view(*file);
}

}  // namespace corvane::persistence
