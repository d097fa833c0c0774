#include "driver/gx_control.hpp"

#include <chrono>

#include <fmt/format.h>

#include "driver/background_save.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/runtime.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

namespace {

constexpr auto kGxSaveSpacing = std::chrono::seconds(5);

boost::asio::awaitable<void> take_auto_control(DriverRuntime& rt) {
  if (rt.mode != ChargingMode::Auto || rt.config.evcs.auto_mode_type != config::AutoModeType::GxControlled) {
    co_return;
  }
  rt.external_control = ExternalControl{ExternalControl::Kind::AwaitingTarget, {}};
  rt.hold_since.reset();
  rt.gx_phase_change.reset();
  rt.gx_reason = 0;
  rt.gx_requested_phases = 0;
  rt.gx_target_phases = 0;
  rt.gx_target_current = 0.0f;
  rt.gx_current = 0.0f;
  rt.gx_controller = 2;
  cancel_phase_switch(rt);
  const bool ok = co_await write_and_record_current(rt, 0.0f);
  if (!ok) release_gx_control(rt);
  increment_revision(rt);
}

}  // namespace

boost::asio::awaitable<void> apply_gx_control_command(DriverRuntime& rt, const DriverCommand& command) {
  if (std::holds_alternative<command::TakeAutoControl>(command)) {
    co_await take_auto_control(rt);
  } else if (const auto* link = std::get_if<command::GxLinkState>(&command)) {
    rt.gx_link = link->link;
  } else if (std::holds_alternative<command::ReleaseAutoControl>(command)) {
    if (rt.external_control.active()) {
      release_gx_control(rt);
      co_await write_and_record_current(rt, 0.0f);
    }
  } else {
    logging::log_debug(rt.log, fmt::format("GX Auto command (tag {}) not applied: the driver's Auto control "
                                           "is not available",
                                           command.index()));
  }
}

boost::asio::awaitable<void> apply_gx_setting_command(DriverRuntime& rt, const DriverCommand& command) {
  logging::log_debug(rt.log,
                     fmt::format("GX setting command (tag {}) not applied: GX setting changes are not "
                                 "available",
                                 command.index()));
  co_return;
}

void check_external_control_timeout(DriverRuntime&) {}

void mark_gx_setting_changed(DriverRuntime& rt) {
  rt.gx_settings_dirty = true;
  const auto now = rt.now();
  if (!rt.gx_settings_saved_at ||
      (now >= *rt.gx_settings_saved_at &&
       std::chrono::duration_cast<std::chrono::seconds>(now - *rt.gx_settings_saved_at) >= kGxSaveSpacing)) {
    save_gx_settings(rt);
  }
  publish_driver_snapshot(rt);
}

void save_gx_settings(DriverRuntime& rt) {
  if (!std::exchange(rt.gx_settings_dirty, false)) return;
  rt.gx_settings_saved_at = rt.now();
  if (!rt.config_store) return;
  rt.saves->config.offer({[store = rt.config_store, config = rt.config] { return store->save(config); },
                          [log = rt.log](const AppError& error) {
                            logging::log_warn(
                                log, fmt::format("Failed to save the setting written by the GX: {}", error));
                          }});
}

}  // namespace corvane::driver
