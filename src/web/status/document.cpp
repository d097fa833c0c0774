/*
 * Builds the JSON status document from a driver snapshot, a vehicle snapshot and the current time,
 * all passed in, so the same input gives the same document. write_status_snapshot is the outermost
 * writer: it takes the flat fields from write_status_fields, which calls small writers for the
 * nested objects, and adds the vehicle part. Optional values follow two conventions that clients
 * can tell apart: some members are null when there is no value, others are left out. Values are
 * mostly copied under their own names, while enums and codes become fixed texts or numbers that
 * form part of the contract with clients.
 */
#include "web/status/document.hpp"

#include <string_view>
#include <variant>

#include "vehicle/observer.hpp"
#include "web/response/json_fields.hpp"
#include "web/status/session_json.hpp"

namespace corvane::web::status {

namespace {

using nlohmann::json;

// Writers of the members that several objects share.

json reason_object(const driver::StatusReason& r) {
  // The json type here keeps object keys sorted, so the order of the put calls does not affect the
  // output. They are kept alphabetical to match it.
  json o = json::object();
  put(o, "code", r.code);
  put(o, "detail", r.detail);
  put(o, "title", r.title);
  return o;
}

json hold_object(const driver::ChargingHold& h) {
  json o = json::object();
  put(o, "charger", h.charger);
  put(o, "clock", h.clock);
  put(o, "holds_back", h.holds_back);
  put(o, "until", h.until);
  put(o, "why", h.why);
  return o;
}

json held_view_object(const driver::GxViewHeld& h) {
  json o = json::object();
  put(o, "kept_at", h.kept_at);
  // Written in both cases: null tells the client that the held view has no end time, which a
  // missing member would leave open.
  o["until"] = h.until ? json(*h.until) : json(nullptr);
  return o;
}

json warning_object(const ports::ConfigWarning& w) {
  json o = json::object();
  put(o, "code", w.code);
  put(o, "detail", w.detail);
  put(o, "title", w.title);
  return o;
}

// The type of "value" depends on "kind", so a client has to read "kind" first: a number for a
// current limit or a phase count, the enabled flag for enabled. A command for 3 phases gives kind
// "phases" and value 3.
json command_object(const ports::ChargerCommandStatus& c) {
  json command = json::object();
  // There is no default branch: a new command kind without a case of its own would be sent as an
  // empty command object.
  switch (c.command.kind) {
    case ports::ChargerCommand::Kind::CurrentLimit:
      put(command, "kind", "current_limit");
      put(command, "value", c.command.amps);
      break;
    case ports::ChargerCommand::Kind::Enabled:
      put(command, "kind", "enabled");
      put(command, "value", c.command.enabled);
      break;
    case ports::ChargerCommand::Kind::Phases:
      put(command, "kind", "phases");
      put(command, "value", c.command.phases);
      break;
  }
  json o = json::object();
  o["command"] = std::move(command);
  put(o, "error", c.error);
  // The command's generation is what clients see as its id.
  put(o, "id", c.generation);
  put(o, "status", ports::to_string(c.state));
  return o;
}

// Reports the requested, safe and actually applied currents side by side, without comparing them
// here.
json setpoint_object(const ports::SetpointDiagnostics& d) {
  json o = json::object();
  put(o, "actual_applied_current_a", d.actual_applied_current_a);
  put(o, "charging_allowed", d.charging_allowed);
  put(o, "requested_current_a", d.requested_current_a);
  put(o, "safe_current_a", d.safe_current_a);
  put(o, "setpoint_accounted", d.setpoint_accounted);
  put(o, "valid_time_s", d.valid_time_s);
  return o;
}

// Keeps the outcome of the write apart from that of the readback, so a write that succeeded can
// stand beside a readback error.
json attempt_object(const driver::SinglePhaseAttempt& a) {
  json o = json::object();
  put(o, "readback_error", a.readback_error);
  put(o, "reported_phases", a.reported_phases);
  put(o, "requested_phases", a.requested_phases);
  put(o, "retries_exhausted", a.retries_exhausted);
  put(o, "timestamp", a.timestamp);
  put(o, "write_error", a.write_error);
  put(o, "write_rejected", a.write_rejected);
  put(o, "write_succeeded", a.write_succeeded);
  return o;
}

// Builds the two inner objects first and moves them in. This is the view behind the nested
// "gx_data" member; the flat gx_ members of the status come from gx_values instead.
json gx_data_object(const driver::GxDataView& g) {
  json inverter = json::object();
  put(inverter, "ac_input_current_limit_a", g.inverter.ac_input_current_limit_a);
  put(inverter, "battery_temperature_c", g.inverter.battery_temperature_c);
  put(inverter, "high_temperature_alarm", g.inverter.high_temperature_alarm);
  put(inverter, "kind", to_text(g.inverter.kind));
  put(inverter, "overload_alarm", g.inverter.overload_alarm);
  put(inverter, "state", g.inverter.state);
  put(inverter, "unit_id", g.inverter.unit_id);

  json pv = json::object();
  put(pv, "dc", g.pv_detected.dc);
  put(pv, "on_grid", g.pv_detected.on_grid);
  put(pv, "on_output", g.pv_detected.on_output);

  json o = json::object();
  put(o, "communication_lost", g.communication_lost);
  put(o, "freshness", to_text(g.freshness));
  o["inverter"] = std::move(inverter);
  put(o, "on_grid", g.on_grid);
  o["pv_detected"] = std::move(pv);
  return o;
}

// Turns the reason into an object whose "check" names the variant alternative and whose other
// members are the figures of that check. A StartSoc with soc 40 and start_soc 50 gives check
// "start_soc", soc 40 and start_soc 50.
json waiting_for_object(const driver::AutoReason& reason) {
  namespace ar = driver::auto_reason;
  json o = json::object();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        // The chain has to be if constexpr: the lambda is compiled once for each alternative, and
        // a plain if would need every alternative to have all the members named here. An
        // alternative without a branch still compiles and yields an empty object, so a new reason
        // needs its branch added by hand.
        if constexpr (std::is_same_v<R, ar::NoGxData>) {
          put(o, "check", "no_gx_data");
        } else if constexpr (std::is_same_v<R, ar::GxDataNotReady>) {
          put(o, "check", "gx_data_not_ready");
          put(o, "communication_lost", r.communication_lost);
        } else if constexpr (std::is_same_v<R, ar::OffGridSoc>) {
          put(o, "check", "off_grid_soc");
          put(o, "soc", r.soc);
          put(o, "min_soc", r.min_soc);
        } else if constexpr (std::is_same_v<R, ar::StartSoc>) {
          // "start_soc" appears twice with different meanings: as the name of the check, and as
          // the member that holds the limit.
          put(o, "check", "start_soc");
          put(o, "soc", r.soc);
          put(o, "start_soc", r.start_soc);
        } else if constexpr (std::is_same_v<R, ar::Overload>) {
          put(o, "check", "overload");
        } else if constexpr (std::is_same_v<R, ar::FeedInGrid>) {
          put(o, "check", "feed_in_grid");
          // The measured value and its threshold are sent together, so a client can show how far
          // off the condition is without knowing the settings.
          put(o, "grid_w", r.grid_w);
          put(o, "threshold_w", r.threshold_w);
          put(o, "multi_phase", r.multi_phase);
        } else if constexpr (std::is_same_v<R, ar::FeedInBattery>) {
          put(o, "check", "feed_in_battery");
          put(o, "battery_w", r.battery_w);
          put(o, "threshold_w", r.threshold_w);
        } else if constexpr (std::is_same_v<R, ar::PvNotDetected>) {
          put(o, "check", "pv_not_detected");
        } else if constexpr (std::is_same_v<R, ar::AvailablePower>) {
          put(o, "check", "available_power");
          put(o, "available_w", r.available_w);
          put(o, "needed_w", r.needed_w);
        } else if constexpr (std::is_same_v<R, ar::BatteryBalance>) {
          put(o, "check", "battery_balance");
          put(o, "battery_w", r.battery_w);
          put(o, "balance_w", r.balance_w);
        } else if constexpr (std::is_same_v<R, ar::SolarSurplus>) {
          put(o, "check", "solar_surplus");
          put(o, "surplus_w", r.surplus_w);
          put(o, "threshold_w", r.threshold_w);
        } else if constexpr (std::is_same_v<R, ar::GridImport>) {
          put(o, "check", "grid_import");
          put(o, "grid_w", r.grid_w);
          put(o, "threshold_w", r.threshold_w);
        }
      },
      reason);
  return o;
}

json auto_object(const driver::AutoView& a) {
  json o = json::object();
  put(o, "algorithm", to_text(a.algorithm));
  put(o, "car_phases", a.car_phases);
  put(o, "feed_in_detected", a.feed_in_detected);
  put(o, "setpoint_a", a.setpoint_a);
  put(o, "start_in_s", a.start_in_s);
  put(o, "state", to_text(a.state));
  put(o, "stop_in_s", a.stop_in_s);
  // Null when the automatic mode gives no reason for waiting, so the member is present whenever
  // the "auto" object is.
  o["waiting_for"] = a.waiting_for ? waiting_for_object(*a.waiting_for) : json(nullptr);
  return o;
}

// Copies the configured values, not the running state, which auto_object reports. Nothing is
// converted, so the unit is the one in the name, and units differ between neighbours:
// feed_in_time_step_ms is in milliseconds, battery_time_step_s in seconds.
json evcs_auto_object(const config::AutoModeSettings& s) {
  json o = json::object();
  put(o, "allow_battery_grid_power", s.allow_battery_grid_power);
  put(o, "allow_low_excess_solar", s.allow_low_excess_solar);
  put(o, "balance_power_w", s.balance_power_w);
  put(o, "balance_soc_max_percent", s.balance_soc_max_percent);
  put(o, "battery_current_step_a", s.battery_current_step_a);
  put(o, "battery_decrease_threshold_w", s.battery_decrease_threshold_w);
  put(o, "battery_emulation", s.battery_emulation);
  put(o, "battery_grid_power_timeout_min", s.battery_grid_power_timeout_min);
  put(o, "battery_start_delay_s", s.battery_start_delay_s);
  put(o, "battery_stop_delay_s", s.battery_stop_delay_s);
  put(o, "battery_time_step_s", s.battery_time_step_s);
  put(o, "discharge_detect_s", s.discharge_detect_s);
  put(o, "emulated_battery_power_w", s.emulated_battery_power_w);
  put(o, "emulated_battery_soc_percent", s.emulated_battery_soc_percent);
  put(o, "feed_in_battery_discharge_w", s.feed_in_battery_discharge_w);
  put(o, "feed_in_current_step_a", s.feed_in_current_step_a);
  put(o, "feed_in_decrease_grid_w", s.feed_in_decrease_grid_w);
  put(o, "feed_in_detection", s.feed_in_detection);
  put(o, "feed_in_detection_grid_w", s.feed_in_detection_grid_w);
  put(o, "feed_in_increase_grid_w", s.feed_in_increase_grid_w);
  put(o, "feed_in_start_delay_s", s.feed_in_start_delay_s);
  put(o, "feed_in_start_grid_1p_w", s.feed_in_start_grid_1p_w);
  put(o, "feed_in_start_grid_3p_w", s.feed_in_start_grid_3p_w);
  put(o, "feed_in_stop_delay_s", s.feed_in_stop_delay_s);
  put(o, "feed_in_time_step_ms", s.feed_in_time_step_ms);
  put(o, "full_battery_soc_percent", s.full_battery_soc_percent);
  put(o, "grid_decrease_threshold_w", s.grid_decrease_threshold_w);
  put(o, "grid_start_threshold_w", s.grid_start_threshold_w);
  put(o, "low_excess_power_w", s.low_excess_power_w);
  put(o, "next_try_timeout_s", s.next_try_timeout_s);
  put(o, "off_grid_min_soc_percent", s.off_grid_min_soc_percent);
  put(o, "on_grid_detection_threshold_w", s.on_grid_detection_threshold_w);
  put(o, "start_abort_delay_s", s.start_abort_delay_s);
  put(o, "start_delay_max_s", s.start_delay_max_s);
  put(o, "start_soc_percent", s.start_soc_percent);
  put(o, "sun_power_start_w", s.sun_power_start_w);
  return o;
}

// Configured limits only. input_current_limit_a is the setting, while ac_input_current_limit_a in
// the inverter object comes from the GX data view.
json protection_object(const config::OverloadSettings& s) {
  json o = json::object();
  put(o, "input_current_limit_a", s.input_current_limit_a);
  put(o, "inverter_temperature_hold_s", s.inverter_temperature_hold_s);
  put(o, "inverter_temperature_protection", s.inverter_temperature_protection);
  put(o, "overload_cutoff_delay_s", s.overload_cutoff_delay_s);
  put(o, "overload_protection", s.overload_protection);
  put(o, "overload_reduction_count", s.overload_reduction_count);
  put(o, "overload_reduction_percent", s.overload_reduction_percent);
  put(o, "overload_reduction_timeout_min", s.overload_reduction_timeout_min);
  put(o, "overload_restart_delay_s", s.overload_restart_delay_s);
  return o;
}

json phases_object(const driver::EvcsPhaseBlock& p) {
  json o = json::object();
  put(o, "blocked_by", blocked_by_text(p.blocked_by));
  put(o, "car_phases", p.car_phases);
  put(o, "gx_phases", p.gx_phases);
  put(o, "nr_of_phases", p.nr_of_phases);
  put(o, "supported_phases", p.supported_phases);
  // Stored as a number but sent as a boolean: 0 gives false, any other value true.
  put(o, "verified", p.verified != 0);
  return o;
}

json alarms_object(const driver::EvcsAlarms& a) {
  // Indexed by the fault number, so the order is fixed: 0 is "ground_fault", 1 is
  // "welded_contacts", 7 is "other". A new name may only go where its number points.
  static constexpr std::string_view kFaults[] = {
      "ground_fault",  "welded_contacts", "control_pilot",    "residual_current",
      "under_voltage", "over_voltage",    "over_temperature", "other"};
  json active = json::array();
  for (const auto& e : a.active) {
    json entry = json::object();
    put(entry, "code", e.code);
    put(entry, "title", e.title);
    active.push_back(std::move(entry));
  }
  json faults = json::array();
  // The bounds check keeps an unknown number from reading past the table: 8 and above become
  // "other", the same text as 7. A client therefore cannot tell them apart, but the array keeps
  // one entry for each fault.
  for (std::uint8_t f : a.faults)
    faults.push_back(std::string(f < std::size(kFaults) ? kFaults[f] : "other"));
  json o = json::object();
  // Both arrays are written even when empty, so clients can loop over them without testing for the
  // member.
  o["active"] = std::move(active);
  put(o, "errors", a.errors);
  o["faults"] = std::move(faults);
  put(o, "notification", a.notification);
  put(o, "warnings", a.warnings);
  return o;
}

json evcs_object(const driver::EvcsView& e) {
  json o = json::object();
  o["alarms"] = alarms_object(e.alarms);
  o["auto"] = evcs_auto_object(e.auto_mode);
  // Sent as its number rather than as text, so the numeric values of the enum are part of the
  // contract and must not be reassigned.
  put(o, "auto_mode_type", static_cast<std::uint8_t>(e.auto_mode_type));
  put(o, "custom_name", e.custom_name);
  put(o, "min_current", e.min_current);
  // "phase" holds the phase-switch settings, while "phases" below holds the driver's phase block
  // with the detected counts and what blocks a switch.
  o["phase"] = write_phase_settings(e.phase);
  o["phases"] = phases_object(e.phases);
  o["protection"] = protection_object(e.protection);
  put(o, "stopping", e.stopping);
  return o;
}

// Codes other than 1, 2 and 3 read as "unknown", including 0, so a new code does not break the
// document before it gets a name.
std::string_view phase_capability_name(std::uint8_t code) {
  switch (code) {
    case 1:
      return "single_phase_only";
    case 2:
      return "three_phase_only";
    case 3:
      return "single_or_three_phase";
    default:
      return "unknown";
  }
}

// Called only when the snapshot has a pending restart; otherwise write_status_fields writes null
// in place of this object.
json restart_required_object(const driver::RestartRequired& r) {
  json o = json::object();
  o["fields"] = r.fields;
  o["on_gx"] = r.on_gx;
  o["web_host"] = r.web_host;
  o["web_port"] = r.web_port;
  return o;
}

}  // namespace

// Stands outside the unnamed namespace, as do the writers below it, so other source files can call
// it. The type is therefore part of the interface, and a renamed member changes whatever else uses
// the function.
nlohmann::json poll_steps_object(const driver::PollStepTimings& t) {
  auto o = nlohmann::json::object();
  put(o, "compute_effective_ms", t.compute_effective_ms);
  put(o, "finalize_cycle_ms", t.finalize_cycle_ms);
  put(o, "pv_excess_ms", t.pv_excess_ms);
  put(o, "read_currents_ms", t.read_currents_ms);
  put(o, "read_energy_ms", t.read_energy_ms);
  put(o, "read_powers_ms", t.read_powers_ms);
  put(o, "read_station_max_ms", t.read_station_max_ms);
  put(o, "read_status_ms", t.read_status_ms);
  put(o, "read_voltages_ms", t.read_voltages_ms);
  put(o, "snapshot_build_ms", t.snapshot_build_ms);
  put(o, "write_current_ms", t.write_current_ms);
  return o;
}

// Tells which kinds of reading the charger delivers, not the readings themselves; those are flat
// members of the status.
json write_telemetry_support(const ports::TelemetryCoverage& t) {
  json o = json::object();
  put(o, "currents", t.currents);
  put(o, "energy", t.energy);
  put(o, "phase_powers", t.phase_powers);
  put(o, "phases", t.phases);
  put(o, "powers", t.powers);
  put(o, "setpoint", t.setpoint);
  put(o, "status", t.status);
  put(o, "voltages", t.voltages);
  return o;
}

json write_phase_settings(const config::PhaseSwitchSettings& p) {
  json o = json::object();
  put(o, "auto_mode_phase", p.auto_mode_phase);
  // Sent only when set: a missing member means false. The same holds for the manual flag below, so
  // a client must not expect either one to be present.
  if (p.auto_phase_from_state) put(o, "auto_phase_from_state", true);
  put(o, "manual_mode_phase", p.manual_mode_phase);
  if (p.manual_phase_from_state) put(o, "manual_phase_from_state", true);
  put(o, "multiple_relay_charging", p.multiple_relay_charging);
  put(o, "phase_conditions_delay_s", p.phase_conditions_delay_s);
  put(o, "phase_switch_interval_s", p.phase_switch_interval_s);
  put(o, "relay_switch_delay_s", p.relay_switch_delay_s);
  put(o, "relays_off_delay_ms", p.relays_off_delay_ms);
  put(o, "single_phase_power_w", p.single_phase_power_w);
  put(o, "three_phase_power_w", p.three_phase_power_w);
  return o;
}

// Writes the whole driver part. charger_command, poll_steps_ms, restart_required and status_reason
// are null without a value; auto, config_recovery_stage, gx_control_link, gx_data,
// single_phase_last_attempt, single_phase_status, charging_held and gx_view_held are left out.
// Moving a member from one group to the other changes what clients have to test for.
json write_status_fields(const driver::DriverSnapshot& s) {
  const auto& gx = s.gx_values;
  json o = json::object();
  put(o, "ac_current", s.ac_current);
  put(o, "ac_power", s.ac_power);
  put(o, "active_phases", s.active_phases);
  put(o, "applied_current", s.applied_current);
  if (s.auto_view) o["auto"] = auto_object(*s.auto_view);
  // Only source 1 is reported as the GX; 0 and any other number read as "corvane".
  put(o, "auto_control_source", s.auto_control_source == 1 ? "gx" : "corvane");
  put(o, "auto_start", s.auto_start);
  // Converts what to_json returns into the sorted json type used for this document.
  o["charger_capabilities"] = json(s.charger_capabilities.to_json());
  o["charger_command"] = s.charger_command ? command_object(*s.charger_command) : json(nullptr);
  put(o, "charger_credentials_refused", s.charger_credentials_refused);
  put(o, "charger_identifier", s.charger_identifier);
  put(o, "charger_key", s.charger_key);
  o["charger_telemetry"] = write_telemetry_support(s.charger_telemetry);
  put(o, "charging_phase_capability", phase_capability_name(s.charging_phase_capability));
  if (s.config_recovery_stage) put(o, "config_recovery_stage", *s.config_recovery_stage);
  // An empty list of warnings gives an empty array, not null and not a missing member.
  json warnings = json::array();
  for (const auto& w : s.config_warnings) warnings.push_back(warning_object(w));
  o["config_warnings"] = std::move(warnings);
  o["current_setpoint_diagnostics"] = setpoint_object(s.current_setpoint_diagnostics);
  put(o, "demo_charger", s.demo_charger);
  put(o, "detected_phases", s.detected_phases);
  put(o, "device_instance", s.device_instance);
  put(o, "driver_state", s.driver_state);
  put(o, "energy_rate", s.energy_rate);
  o["evcs"] = evcs_object(s.evcs);
  put(o, "excess_pv_power_w", s.excess_pv_power_w);
  put(o, "external_control_active", s.external_control_active);
  put(o, "external_requested_current", s.external_requested_current);
  put(o, "external_requested_phases", s.external_requested_phases);
  put(o, "firmware", s.firmware);
  // The GX values are flattened under the gx_ prefix. The total is the snapshot's own figure and
  // is not added up from the phases here, so it need not equal their sum.
  put(o, "gx_ac_consumption_l1_w", gx.consumption_l1_w);
  put(o, "gx_ac_consumption_l2_w", gx.consumption_l2_w);
  put(o, "gx_ac_consumption_l3_w", gx.consumption_l3_w);
  put(o, "gx_ac_consumption_w", gx.consumption_w);
  put(o, "gx_active_input_source", gx.active_input_source);
  put(o, "gx_battery_current_a", gx.battery_current_a);
  put(o, "gx_battery_power_w", gx.battery_power_w);
  put(o, "gx_battery_soc", gx.battery_soc);
  put(o, "gx_battery_state", gx.battery_state);
  put(o, "gx_battery_voltage_v", gx.battery_voltage_v);
  put(o, "gx_connected", s.gx_connected);
  if (s.gx_control_link) put(o, "gx_control_link", to_text(*s.gx_control_link));
  if (s.gx_control_link_down_since) put(o, "gx_control_link_down_since", *s.gx_control_link_down_since);
  // Only these two controllers are named; with any other value the member is left out, so its
  // absence means that neither of them is in charge.
  if (s.gx_controller == driver::GxController::DynamicEss) {
    put(o, "gx_controller", "dynamic_ess");
  } else if (s.gx_controller == driver::GxController::OpportunityLoads) {
    put(o, "gx_controller", "opportunity_loads");
  }
  if (s.gx_data) o["gx_data"] = gx_data_object(*s.gx_data);
  put(o, "gx_data_age_ms", s.gx_data_age_ms);
  put(o, "gx_grid_l1_w", gx.grid_l1_w);
  put(o, "gx_grid_l2_w", gx.grid_l2_w);
  put(o, "gx_grid_l3_w", gx.grid_l3_w);
  put(o, "gx_grid_power_w", gx.grid_w);
  put(o, "gx_pv_power_w", gx.pv_w);
  put(o, "gx_vebus_state", gx.vebus_state);
  put(o, "l1_current", s.l1_current);
  put(o, "l1_power", s.l1_power);
  put(o, "l1_voltage", s.l1_voltage);
  put(o, "l2_current", s.l2_current);
  put(o, "l2_power", s.l2_power);
  put(o, "l2_voltage", s.l2_voltage);
  put(o, "l3_current", s.l3_current);
  put(o, "l3_power", s.l3_power);
  put(o, "l3_voltage", s.l3_voltage);
  put(o, "max_detected_phases", s.max_detected_phases);
  put(o, "max_set_current", s.max_set_current);
  put(o, "modbus_connected", s.modbus_connected);
  put(o, "mode", s.mode);
  put(o, "overrun_count", s.overrun_count);
  put(o, "poll_duration_ms", s.poll_duration_ms);
  put(o, "poll_interval_ms", s.poll_interval_ms);
  o["poll_steps_ms"] = s.poll_steps_ms ? poll_steps_object(*s.poll_steps_ms) : json(nullptr);
  // Position and status are sent as numbers through to_number, while most other enums here are
  // sent as text.
  put(o, "position", to_number(s.position));
  put(o, "pricing_currency", s.pricing_currency);
  put(o, "product_name", s.product_name);
  o["restart_required"] = s.restart_required ? restart_required_object(*s.restart_required) : json(nullptr);
  put(o, "serial", s.serial);
  o["session"] = session_json(s.session);
  put(o, "set_current", s.set_current);
  if (s.single_phase_last_attempt)
    o["single_phase_last_attempt"] = attempt_object(*s.single_phase_last_attempt);
  put(o, "single_phase_only", s.single_phase_only);
  if (s.single_phase_status) put(o, "single_phase_status", to_text(*s.single_phase_status));
  put(o, "start_stop", s.start_stop);
  put(o, "station_max_current", s.station_max_current);
  put(o, "status", to_number(s.status));
  o["status_reason"] = s.status_reason ? reason_object(*s.status_reason) : json(nullptr);
  // Stands out of alphabetical order in the code only; the sorted object still places it among the
  // other members starting with "c".
  if (s.charging_held) o["charging_held"] = hold_object(*s.charging_held);
  if (s.gx_view_held) o["gx_view_held"] = held_view_object(*s.gx_view_held);
  put(o, "timestamp", s.timestamp);
  put(o, "total_energy_kwh", s.total_energy_kwh);
  put(o, "total_polls", s.total_polls);
  return o;
}

// Passes through a series of gates, and the first one that applies sets the state: switched off,
// presence of a car, age of the observation. Only after all three are the vehicle's own status and
// data shown, so details of a car that has left are not sent.
json write_vehicle_status(const driver::DriverSnapshot& s, const VehicleSnapshot& v,
                          std::int64_t now_unix_s) {
  json o = json::object();
  // Set first so that the early returns below also carry the member, as null.
  o["vehicle"] = nullptr;
  // Tested before presence, so a disabled feature reads "disabled" whether or not a car is plugged
  // in.
  if (v.status == VehicleStatus::Disabled) {
    put(o, "state", "disabled");
    return o;
  }
  // Presence is judged from the driver snapshot, not from the vehicle data. Not knowing is kept
  // apart from knowing there is none: "unavailable" against "disconnected".
  switch (vehicle::vehicle_presence(s, now_unix_s)) {
    case vehicle::VehiclePresence::Unknown:
      put(o, "state", "unavailable");
      return o;
    case vehicle::VehiclePresence::None:
      put(o, "state", "disconnected");
      return o;
    case vehicle::VehiclePresence::Connected:
      break;
  }
  // Refuses an observation that is missing, lies in the future or is more than 45 seconds old. For
  // one made at 1000, a time of 1045 is still accepted, while 1046 and 999 give "unavailable". The
  // missing case is tested first because the two comparisons after it read the value.
  if (!v.observed_at || now_unix_s < *v.observed_at || now_unix_s - *v.observed_at > 45) {
    put(o, "state", "unavailable");
    return o;
  }
  put(o, "state", vehicle::vehicle_status_name(v.status));
  // The status can be known without any vehicle data; then "state" is set and "vehicle" stays
  // null.
  if (v.vehicle) {
    const auto& d = *v.vehicle;
    json vehicle = json::object();
    put(vehicle, "battery_capacity_kwh", d.battery_capacity_kwh);
    put(vehicle, "brand", d.brand);
    put(vehicle, "last_contact", d.last_contact);
    put(vehicle, "model", d.model);
    put(vehicle, "name", d.name);
    // Read without a test because the age check above has already returned when observed_at is
    // empty.
    vehicle["observed_at"] = *v.observed_at;
    put(vehicle, "range_km", d.range_km);
    put(vehicle, "soc", d.soc);
    put(vehicle, "target_soc", d.target_soc);
    o["vehicle"] = std::move(vehicle);
  }
  return o;
}

// The driver part knows nothing of the vehicle part, so the latter is added here as one nested
// object. The same snapshot feeds both, which keeps the car's presence consistent with the status
// beside it.
json write_status_snapshot(const driver::DriverSnapshot& s, const VehicleSnapshot& v,
                           std::int64_t now_unix_s) {
  json o = write_status_fields(s);
  o["vehicle_status"] = write_vehicle_status(s, v, now_unix_s);
  return o;
}

}  // namespace corvane::web::status
