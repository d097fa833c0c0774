#include "app/runtime_settings.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "app/driver_build.hpp"
#include "charger_adapters/factory/adapter_factory.hpp"
#include "driver/commands.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/gx_control.hpp"
#include "driver/let_go.hpp"
#include "driver/main_loop.hpp"
#include "driver/runtime.hpp"
#include "driver/write_back.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "modbus_server/server.hpp"
#include "runtime/task.hpp"
#include "victron_gx/client.hpp"

namespace corvane::app {

namespace {

constexpr const char* kPhaseVerificationReason = "charger connection, profile or phase permissions changed";

bool is_demo(const config::Config& config) {
  return std::holds_alternative<config::integration::Dummy>(config.charger_integration.as_variant());
}

AppError adapter_change_refused() {
  return AppError::validation("charger_integration",
                              "Save this adapter change and restart before applying it");
}

AppError victron_integration_refused() {
  return AppError::validation(
      "victron_mqtt.enabled",
      "Could not apply the Victron integration; check logs for registration or managed "
      "Control Panel requirements");
}

// The settings that the GX-facing producer is started from.
bool gx_facing_differs(const config::Config& a, const config::Config& b) {
  const auto& x = a.modbus_server;
  const auto& y = b.modbus_server;
  // The server's tracker takes the GX addresses that the settings name when
  // it is made (those of the platform stay as they are).
  return x.enabled != y.enabled || x.port != y.port || x.evcs_model != y.evcs_model ||
         x.control_panel_address != y.control_panel_address || x.host != y.host || x.unit_id != y.unit_id ||
         a.victron_mqtt != b.victron_mqtt ||
         (y.enabled && modbus_server::gx_addresses(a, false) != modbus_server::gx_addresses(b, false));
}

bool producer_running(ProducerTasks& tasks) {
  return tasks.producer && !tasks.producer->is_finished();
}

// After a failed producer restart: when the restart stopped the producer of
// the configuration that stays in force, starts that producer again.
boost::asio::awaitable<void> restore_previous_producer(const RuntimeSettingsContext& context,
                                                       const config::Config& previous,
                                                       const config::Config& refused) {
  if (!previous.modbus_server.enabled && !previous.victron_mqtt.enabled) co_return;
  {
    auto tasks = co_await context.services->producer_lock.lock();
    if (producer_running(*tasks)) co_return;
  }
  LOG_WARN(kRuntimeServicesTarget, "Restarting the GX-facing producer with the settings in force");
  const bool restarted = co_await restart_gx_producers(context.services, &refused, previous, context.driver);
  if (!restarted) {
    LOG_ERROR(kRuntimeServicesTarget,
              "The GX-facing producer could not be restarted with the settings in force");
  }
}

// Replaces the GX site reader when its source changed.
void replace_site_reader(driver::DriverRuntime& rt, const config::Config& previous,
                         const config::Config& next, const RuntimeSettingsContext& context,
                         boost::asio::any_io_executor ex) {
  if (victron_gx::GxSourceSettings::from_config(previous) ==
      victron_gx::GxSourceSettings::from_config(next)) {
    return;
  }
  std::shared_ptr<driver::GxSiteProvider> reader;
  if (!(context.services && context.services->gx_services_held_back)) {
    reader = victron_gx::GxClient::spawn(next, rt.clock, rt.timer, std::move(ex));
    if (reader) {
      LOG_INFO("corvane::bootstrap", "Victron GX data configured", logging::text("link", gx_data_link(next)));
    }
  }
  // The old reader's task ends when its last handle goes.
  auto old = std::exchange(rt.site_provider, std::move(reader));
  old.reset();
  rt.site.reset();
  rt.site_values = {};
}

}  // namespace

boost::asio::awaitable<AppResult<std::vector<std::string>>> apply_runtime_settings(
    driver::DriverRuntime& rt, config::Config next, const RuntimeSettingsContext& context) {
  // Refusals come before any change.
  if (rt.stopped || is_demo(rt.config) != is_demo(next)) co_return Err(adapter_change_refused());
  const config::Config previous = rt.config;

  auto& phase = next.evcs.phase_switch;
  const auto phase_from_state =
      rt.desired_phases == 1 ? config::PhaseMode::SinglePhase : config::PhaseMode::ThreePhase;
  if (phase.manual_phase_from_state) phase.manual_mode_phase = phase_from_state;
  if (phase.auto_phase_from_state) phase.auto_mode_phase = phase_from_state;
  phase.manual_phase_from_state = false;
  phase.auto_phase_from_state = false;

  next.apply_runtime_overrides(context.overrides);
  if (auto valid = next.validate(); !valid) co_return Err(std::move(valid).error());
  next.normalize();

  auto definition = charger_adapters::definition_for_integration(next);
  if (!definition) co_return Err(std::move(definition).error());

  // From here on the new settings are being applied.
  const bool gx_start_flag = !rt.external_control.active() && rt.start_stop;
  rt.identity_change_warned = false;
  if (previous.victron_mqtt != next.victron_mqtt) driver::set_gx_link(rt, driver::GxLink::Unknown);

  if (context.services && gx_facing_differs(previous, next)) {
    const bool restarted = co_await restart_gx_producers(context.services, &previous, next, context.driver);
    if (!restarted) {
      co_await restore_previous_producer(context, previous, next);
      co_return Err(victron_integration_refused());
    }
  }

  const bool connection_changed = driver::charger_connection_changes(rt.config, next);
  if (rt.external_control.active()) {
    // A charger that is let go of below gets nothing written back: it is
    // handed back to its own control instead.
    if (connection_changed) {
      driver::release_gx_control(rt);
    } else {
      co_await driver::release_control_and_write_back(rt);
    }
  }

  // Settings that only say how the same charger is signed in to, reached or
  // driven rebuild its adapter with them: the session goes on, nothing is
  // handed back, the readings stand until the new adapter's first poll, and
  // it re-asserts the current in force at that poll.
  const bool adapter_settings_changed = driver::charger_settings_change(rt.config, next);
  if (connection_changed || adapter_settings_changed ||
      rt.config.controls.max_retries != next.controls.max_retries) {
    driver::reset_charger_records(rt, connection_changed);
    if (auto replaced = co_await driver::replace_charger_adapter(rt, next, connection_changed); !replaced) {
      co_return Err(std::move(replaced).error());
    }
    if (!connection_changed) rt.last_write_at.reset();
  }

  if (adapter_settings_changed ||
      rt.config.evcs.phase_switch.multiple_relay_charging != next.evcs.phase_switch.multiple_relay_charging ||
      rt.config.controls.single_phase_only != next.controls.single_phase_only) {
    driver::clear_phase_verification(rt, kPhaseVerificationReason);
  }

  rt.config = next;

  if (previous.controls.autostart != next.controls.autostart)
    driver::set_autostart(rt, next.controls.autostart);

  if (previous.evcs.auto_mode_type != next.evcs.auto_mode_type) {
    if (next.evcs.auto_mode_type != config::AutoModeType::GxControlled) {
      if (rt.external_control.active()) {
        const driver::DriverCommand hand_back = driver::command::HandAutoBack{};
        co_await driver::apply_gx_control_command(rt, hand_back);
      }
    } else if (rt.mode == persistence::ChargingMode::Auto) {
      ++rt.gx_auto_entries;
    }
  }

  driver::apply_phase_settings(rt, previous.evcs.phase_switch);

  replace_site_reader(rt, previous, next, context,
                      runtime::base_executor(co_await boost::asio::this_coro::executor));

  if (!std::isnan(rt.set_current)) rt.set_current = std::min(rt.set_current, next.controls.max_set_current);
  rt.max_current = next.defaults.station_max_current;

  if (connection_changed) {
    driver::reset_charger_records(rt, true);
    if (rt.adapter) rt.adapter->reset_cycle_review();
  }

  auto position = driver::position_from_number(next.position);
  if (!position) {
    logging::log_warn(rt.log,
                      fmt::format("Position request {} out of range; clamping to {}", next.position, 0));
    position = driver::Position::AcOutput;
  }
  if (*position != rt.position) {
    driver::log_driver_change(rt, fmt::format("Position changed: {} -> {}", driver::to_number(rt.position),
                                              driver::to_number(*position)));
    driver::send_driver_event(rt.event_tx, persistence::event::Position{driver::to_number(*position)});
  }
  rt.position = *position;
  rt.config.position = driver::to_number(*position);

  driver::publish_driver_snapshot(rt);

  if (next.controls.single_phase_only || previous.controls.single_phase_only) {
    rt.start_stop = gx_start_flag;
    driver::reset_phase_switch_state(rt);
    if (next.controls.single_phase_only) {
      // The current in force goes back to the charger (the write's own
      // checks hold it at 0 A without a valid one-phase verification).
      rt.external_control = {};
      co_await driver::write_and_record_current(rt, rt.applied_current);
    }
  }

  driver::publish_driver_snapshot(rt);

  std::vector<std::string> restart_required;
  if (previous.persistence_path != next.persistence_path) restart_required.emplace_back("persistence_path");
  co_return restart_required;
}

boost::asio::awaitable<AppResult<std::vector<std::string>>> apply_runtime_settings(
    driver::DriverHandle driver, config::Config next, RuntimeSettingsContext context) {
  auto rt = co_await driver->lock();
  co_return co_await apply_runtime_settings(*rt, std::move(next), context);
}

namespace {

// The application as a task of its own; the caller holds the driver lock
// and waits for it (and cancels it if it stops waiting).
boost::asio::awaitable<AppResult<std::vector<std::string>>> apply_as_task(driver::DriverRuntime* rt,
                                                                          config::Config next,
                                                                          RuntimeSettingsContext context) {
  co_return co_await apply_runtime_settings(*rt, std::move(next), context);
}

}  // namespace

boost::asio::awaitable<AppResult<std::vector<std::string>>> RuntimeSettingsApplier::apply(
    driver::DriverRuntime& rt, config::Config next) {
  if (!context_.workers) co_return co_await apply_runtime_settings(rt, std::move(next), context_);
  auto task = runtime::spawn(context_.workers, apply_as_task(&rt, std::move(next), context_));
  auto done = co_await task.join();
  if (!done) {
    const bool cancelled = done.error().kind == runtime::JoinError::Kind::Cancelled;
    co_return Err(AppError::generic(cancelled ? std::string("applying the settings was cancelled")
                                              : "applying the settings failed: " + done.error().message));
  }
  co_return std::move(*done);
}

}  // namespace corvane::app
