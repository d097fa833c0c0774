/*
 * Holds the small operations on the driver's shared record that its components have in common:
 * capability lookup, resetting what is known of the charger, publishing the state and rate-limited
 * change logging. They take no lock themselves and work on the record as the caller hands it over.
 */
#include "driver/runtime.hpp"

#include <fmt/format.h>

namespace corvane::driver {

ports::ChargerCapabilities driver_capabilities(const DriverRuntime& rt) {
  if (rt.adapter) return rt.adapter->capabilities();
  // Without an adapter the factory answers from the configuration, so callers get an answer before
  // a charger is reached.
  if (rt.adapter_factory) return rt.adapter_factory->capabilities_for(rt.config);
  return ports::ChargerCapabilities{};
}

void clear_single_phase_progress(DriverRuntime& rt) {
  rt.single_phase.clear_progress();
}

void reset_charger_records(DriverRuntime& rt, bool connection_changed) {
  rt.adapter_failure.reset();
  rt.initialize_retry.reset();
  // The same charger: its readings stand until the rebuilt adapter's first
  // poll replaces them, so that a save does not show a charging car at 0 W.
  if (!connection_changed) return;
  rt.identity = {};
  rt.identity_complete = false;
  rt.identity_change_warned = false;
  rt.telemetry.reset();
  rt.telemetry_validity = {};
  rt.faults_valid_until.reset();
  rt.charger_faults.clear();
  rt.status_detail.reset();
  rt.link_health = ports::LinkHealth::Unknown;
  rt.phase_support = PhaseSupport::Unproven;
  rt.phase_support_confirmed = false;
  rt.last_probe_failure.reset();
  rt.applied_phases = AppliedPhases::Unknown;
}

void set_driver_state(DriverRuntime& rt, DriverState state) {
  // Stored even without a receiver: the snapshots read the state from here.
  rt.driver_state_tx.send(std::move(state));
  publish_driver_snapshot(rt);
}

bool send_driver_event(const runtime::broadcast::Sender<persistence::DriverEvent>& event_tx,
                       persistence::DriverEvent event) {
  return event_tx.send(std::move(event)) > 0;
}

void log_driver_change(DriverRuntime& rt, std::string_view text) {
  auto& budget = rt.change_log;
  auto now = rt.now();
  if (!budget.window_start || now - *budget.window_start >= budget.window) {
    budget.window_start = now;
    budget.used = 0;
  }
  if (budget.used >= budget.budget) {
    // The count outlives the window and stops at its maximum instead of wrapping to 0. With a
    // budget of 3, five changes in one window give three INFO and two DEBUG lines, and the first
    // INFO line of a later window reports 2 earlier changes.
    if (budget.suppressed < UINT32_MAX) ++budget.suppressed;
    logging::log_debug(rt.log, text);
    return;
  }
  ++budget.used;
  auto earlier = std::exchange(budget.suppressed, 0u);
  if (earlier == 0) {
    logging::log_info(rt.log, text);
  } else {
    logging::log_info(rt.log, fmt::format("{} ({} earlier changes logged at debug level)", text, earlier));
  }
}

}  // namespace corvane::driver
