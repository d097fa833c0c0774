/*
 * Gives callers outside the driver access to its state through the driver's lock. The free query
 * functions lock, copy or read a few fields, and unlock when the coroutine ends. Commands run on a
 * HeldDriver, which hold_driver hands out with the lock still held and whose methods work on the
 * runtime behind lock_. let_go ends that hold and only then runs the saves offered during it.
 * end_session_for_stop keeps the same order: change under the lock, release, then save.
 */
#include "driver/access.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "driver/background_save.hpp"
#include "driver/charger_release.hpp"
#include "driver/gx_control.hpp"
#include "driver/let_go.hpp"
#include "driver/restart_preparation.hpp"
#include "driver/runtime.hpp"
#include "driver/snapshot_hold.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvane::driver {

using boost::asio::awaitable;

// The result is copied before rt is destroyed, so the copy is made under the lock.
awaitable<config::Config> config_in_force(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  co_return rt->config;
}

// The reference given to `read` is protected only during the call; whatever is needed later has to
// be copied out.
awaitable<void> read_config(const DriverHandle& driver, const std::function<void(const config::Config&)>& read) {
  auto rt = co_await driver->lock();
  read(rt->config);
}

awaitable<void> read_sessions(
    const DriverHandle& driver,
    const std::function<void(const session::SessionHistory&, const config::Config&)>& read) {
  auto rt = co_await driver->lock();
  read(rt->session_history, rt->config);
}

awaitable<bool> restart_pending(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  co_return rt->stopped;
}

awaitable<DemoCharger> demo_charger(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  const bool dummy = std::holds_alternative<config::integration::Dummy>(rt->config.charger_integration.as_variant());
  co_return DemoCharger{dummy, rt->stopped};
}

awaitable<PricingPorts> pricing_ports(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  co_return PricingPorts{rt->clock, rt->timer, rt->vrm};
}

awaitable<SchedulePreviewInputs> schedule_preview_inputs(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  SchedulePreviewInputs in;
  in.now = rt->clock->now_utc();
  in.config = rt->config;
  in.max_current = rt->max_current;
  // Without a VRM source the rates stay empty, which differs from a source that was asked.
  if (rt->vrm) in.rates = rt->vrm->rates();
  co_return in;
}

awaitable<SupportDiagnostics> support_diagnostics(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  SupportDiagnostics out;
  out.setpoint_received_at = rt->setpoint_received_at;
  out.setpoint = rt->measurements.setpoint;
  out.currents_a = rt->measurements.currents_a;
  out.desired_phases = rt->desired_phases;
  out.applied_phases = rt->applied_phases;
  // The target counts only while the switch is armed; otherwise the field stays empty instead of
  // showing a leftover value.
  if (rt->switching.armed) out.pending_target = rt->switching.target;
  if (rt->switching.write_pending) out.switching_to = rt->switching.write_pending_target;
  out.phase_support = rt->phase_support;
  co_return out;
}

awaitable<bool> autostart_enabled(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  co_return rt->auto_start;
}

// The inner block releases the lock before run_saves is awaited. The shared pointer copied inside
// it keeps the save lanes alive without the lock.
awaitable<void> end_session_for_stop(const DriverHandle& driver) {
  std::shared_ptr<DriverSaves> saves;
  {
    auto rt = co_await driver->lock();
    hold_gx_view_for_stop(*rt, /*update=*/true);
    end_open_session(*rt);
    publish_driver_snapshot(*rt);
    saves = rt->saves;
  }
  co_await run_saves(std::move(saves));
}

awaitable<void> restart_driver(const DriverHandle& driver) {
  auto rt = co_await driver->lock();
  co_await driver::prepare_restart(*rt);
}

awaitable<void> rewrite_current_if(const DriverHandle& driver,
                                   const std::function<bool(const config::Config&)>& concerns) {
  auto rt = co_await driver->lock();
  if (concerns(rt->config)) rt->last_write_at.reset();
}

// The reference is protected only while this object holds the lock, so it must not be used after
// let_go.
const config::Config& HeldDriver::config() const {
  return lock_->config;
}

bool HeldDriver::restart_pending() const {
  return lock_->stopped;
}

DriverLifecycle HeldDriver::lifecycle() const {
  return DriverLifecycle{lock_->driver_state_tx.borrow()->kind, lock_->stopped};
}

PricingPorts HeldDriver::pricing_ports() const {
  return PricingPorts{lock_->clock, lock_->timer, lock_->vrm};
}

awaitable<bool> HeldDriver::change_mode(std::uint8_t mode) {
  co_return co_await apply_mode(*lock_, mode);
}

awaitable<StartStopResult> HeldDriver::change_start_stop(bool start) {
  co_return co_await start_stop_command(*lock_, start);
}

void HeldDriver::change_autostart(bool enabled) {
  set_autostart(*lock_, enabled);
}

float HeldDriver::change_current(float amps) {
  apply_set_current(*lock_, amps);
  return lock_->set_current;
}

awaitable<PhaseCommandOutcome> HeldDriver::change_phases(std::uint8_t phases) {
  auto outcome = co_await phase_command(*lock_, phases);
  // Set whatever the outcome was, so that let_go runs the lanes; a lane with nothing waiting
  // finishes at once.
  saves_offered_ = true;
  co_return outcome;
}

ports::ChargerCapabilities HeldDriver::capabilities_for(const config::Config& config) const {
  if (!lock_->adapter_factory) return {};
  return lock_->adapter_factory->capabilities_for(config);
}

awaitable<AppResult<std::vector<std::string>>> HeldDriver::apply_settings(SettingsApplier& applier,
                                                                          config::Config next) {
  co_return co_await applier.apply(*lock_, std::move(next));
}

awaitable<AppResult<void>> HeldDriver::write_config(const config::Config& config,
                                                    const std::filesystem::path& path) {
  auto& order = lock_->saves->config_order;
  // The ticket is drawn here, under the driver lock, and not when the pool runs the job, so it
  // matches the age of this copy. Configuration and path are captured by reference, so the caller
  // must keep both alive until this call has been awaited.
  auto job = [&order, ticket = order.ticket(), &config, &path] {
    return order.write(ticket, [&] { return config.save(path); });
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

void HeldDriver::save_gx_settings() {
  driver::save_gx_settings(*lock_);
}

awaitable<void> HeldDriver::let_go_of_replaced_charger(const config::Config& next) {
  // Compares with the configuration still in force, so this must run before `next` replaces it
  // there.
  if (!charger_connection_changes(lock_->config, next)) co_return;
  co_await let_go_of_charger(*lock_);
  publish_driver_snapshot(*lock_);
}

void HeldDriver::note_restart_required(const std::vector<std::string>& fields, bool on_gx) {
  auto& rt = *lock_;
  std::vector<std::string> kept;
  if (rt.restart_required) {
    // Fields are copied, not moved, because the old record is compared with the new one below.
    // With "web.port" and "a" stored and "b" passed in, the result is "a", "b"; passing "a" again
    // does not list it twice.
    for (auto& f : rt.restart_required->fields) {
      const bool reweighed = f == "web.host" || f == "web.port";
      if (!reweighed && std::find(fields.begin(), fields.end(), f) == fields.end()) kept.push_back(f);
    }
  }
  kept.insert(kept.end(), fields.begin(), fields.end());
  std::optional<RestartRequired> next;
  if (!kept.empty()) {
    next = RestartRequired{std::move(kept), on_gx, rt.config.web.host, rt.config.web.port};
  }
  // An unchanged record is not published again. An empty list gives no record at all, which clears
  // an earlier one.
  if (next == rt.restart_required) return;
  rt.restart_required = std::move(next);
  publish_driver_snapshot(rt);
}

std::optional<ChargerRelease> HeldDriver::take_charger_release() {
  return std::exchange(lock_->charger_release, std::nullopt);
}

awaitable<void> HeldDriver::prepare_restart() {
  co_await driver::prepare_restart(*lock_);
}

awaitable<std::optional<HeldDriver>> hold_driver(const DriverHandle& driver, const HoldDecision& decide) {
  HeldDriver held(co_await driver->lock());
  // The decision is awaited with the lock already held, so no other lock holder can change the
  // driver between a yes and the caller's first step. On a no, `held` is destroyed and the lock
  // goes with it.
  const bool allowed = co_await decide();
  if (!allowed) co_return std::nullopt;
  co_return std::optional<HeldDriver>(std::move(held));
}

awaitable<void> let_go(HeldDriver held) {
  std::shared_ptr<DriverSaves> saves;
  // The pointer has to be fetched before the unlock, because the runtime is reached through lock_.
  if (held.saves_offered_) saves = held.lock_->saves;
  held.lock_.unlock();
  if (saves) co_await run_saves(std::move(saves));
}

awaitable<AppResult<std::vector<std::string>>> apply_config_in_force(const DriverHandle& driver,
                                                                     SettingsApplier& applier) {
  auto rt = co_await driver->lock();
  // Passing a copy leaves rt->config in place while the applier works on the same runtime.
  config::Config current = rt->config;
  co_return co_await applier.apply(*rt, std::move(current));
}

}  // namespace corvane::driver
