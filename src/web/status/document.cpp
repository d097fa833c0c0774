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
  json o = json::object();
  insert_str_field(o, "code", r.code);
  insert_str_field(o, "detail", r.detail);
  insert_str_field(o, "title", r.title);
  return o;
}

json warning_object(const ports::ConfigWarning& w) {
  json o = json::object();
  insert_str_field(o, "code", w.code);
  insert_str_field(o, "detail", w.detail);
  insert_str_field(o, "title", w.title);
  return o;
}

json command_object(const ports::ChargerCommandStatus& c) {
  json command = json::object();
  switch (c.command.kind) {
    case ports::ChargerCommand::Kind::CurrentLimit:
      insert_kind_tag(command, "current_limit");
      insert_f32_field(command, "value", c.command.amps);
      break;
    case ports::ChargerCommand::Kind::Enabled:
      insert_kind_tag(command, "enabled");
      insert_bool_field(command, "value", c.command.enabled);
      break;
    case ports::ChargerCommand::Kind::Phases:
      insert_kind_tag(command, "phases");
      insert_u8_field(command, "value", c.command.phases);
      break;
  }
  json o = json::object();
  o["command"] = std::move(command);
  insert_opt_str_field(o, "error", c.error);
  insert_u64_field(o, "id", c.generation);
  insert_str_field(o, "status", ports::to_string(c.state));
  return o;
}

json setpoint_object(const ports::SetpointDiagnostics& d) {
  json o = json::object();
  json_map_insert_opt_f64(o, "actual_applied_current_a", d.actual_applied_current_a);
  insert_opt_bool_field(o, "charging_allowed", d.charging_allowed);
  json_map_insert_opt_f64(o, "requested_current_a", d.requested_current_a);
  json_map_insert_opt_f64(o, "safe_current_a", d.safe_current_a);
  insert_opt_bool_field(o, "setpoint_accounted", d.setpoint_accounted);
  insert_valid_time_s(o, d.valid_time_s);
  return o;
}

json attempt_object(const driver::SinglePhaseAttempt& a) {
  json o = json::object();
  insert_opt_str_field(o, "readback_error", a.readback_error);
  insert_opt_u8_field(o, "reported_phases", a.reported_phases);
  insert_u8_field(o, "requested_phases", a.requested_phases);
  insert_bool_field(o, "retries_exhausted", a.retries_exhausted);
  insert_str_field(o, "timestamp", a.timestamp);
  insert_opt_str_field(o, "write_error", a.write_error);
  insert_bool_field(o, "write_rejected", a.write_rejected);
  insert_bool_field(o, "write_succeeded", a.write_succeeded);
  return o;
}

json gx_data_object(const driver::GxDataView& g) {
  json inverter = json::object();
  json_map_insert_f64(inverter, "ac_input_current_limit_a", g.inverter.ac_input_current_limit_a);
  json_map_insert_f64(inverter, "battery_temperature_c", g.inverter.battery_temperature_c);
  insert_u8_field(inverter, "high_temperature_alarm", g.inverter.high_temperature_alarm);
  if (const auto kind = to_text(g.inverter.kind)) {
    insert_str_field(inverter, "kind", *kind);
  } else {
    inverter["kind"] = nullptr;
  }
  insert_u8_field(inverter, "overload_alarm", g.inverter.overload_alarm);
  insert_i32_field(inverter, "state", g.inverter.state);
  insert_opt_u8_field(inverter, "unit_id", g.inverter.unit_id);

  json pv = json::object();
  insert_bool_field(pv, "dc", g.pv_detected.dc);
  insert_bool_field(pv, "on_grid", g.pv_detected.on_grid);
  insert_bool_field(pv, "on_output", g.pv_detected.on_output);

  json o = json::object();
  insert_bool_field(o, "communication_lost", g.communication_lost);
  insert_str_field(o, "freshness", to_text(g.freshness));
  o["inverter"] = std::move(inverter);
  insert_bool_field(o, "on_grid", g.on_grid);
  o["pv_detected"] = std::move(pv);
  return o;
}

json waiting_for_object(const driver::AutoReason& reason) {
  namespace ar = driver::auto_reason;
  json o = json::object();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ar::NoGxData>) {
          insert_str_field(o, "check", "no_gx_data");
        } else if constexpr (std::is_same_v<R, ar::GxDataNotReady>) {
          insert_str_field(o, "check", "gx_data_not_ready");
          insert_bool_field(o, "communication_lost", r.communication_lost);
        } else if constexpr (std::is_same_v<R, ar::OffGridSoc>) {
          insert_str_field(o, "check", "off_grid_soc");
          insert_u8_field(o, "soc", r.soc);
          insert_u8_field(o, "min_soc", r.min_soc);
        } else if constexpr (std::is_same_v<R, ar::StartSoc>) {
          insert_str_field(o, "check", "start_soc");
          insert_u8_field(o, "soc", r.soc);
          insert_u8_field(o, "start_soc", r.start_soc);
        } else if constexpr (std::is_same_v<R, ar::Overload>) {
          insert_str_field(o, "check", "overload");
        } else if constexpr (std::is_same_v<R, ar::FeedInGrid>) {
          insert_str_field(o, "check", "feed_in_grid");
          insert_i32_field(o, "grid_w", r.grid_w);
          insert_i32_field(o, "threshold_w", r.threshold_w);
          insert_bool_field(o, "multi_phase", r.multi_phase);
        } else if constexpr (std::is_same_v<R, ar::FeedInBattery>) {
          insert_str_field(o, "check", "feed_in_battery");
          insert_i32_field(o, "battery_w", r.battery_w);
          insert_i32_field(o, "threshold_w", r.threshold_w);
        } else if constexpr (std::is_same_v<R, ar::PvNotDetected>) {
          insert_str_field(o, "check", "pv_not_detected");
        } else if constexpr (std::is_same_v<R, ar::AvailablePower>) {
          insert_str_field(o, "check", "available_power");
          insert_i32_field(o, "available_w", r.available_w);
          insert_i32_field(o, "needed_w", r.needed_w);
        } else if constexpr (std::is_same_v<R, ar::BatteryBalance>) {
          insert_str_field(o, "check", "battery_balance");
          insert_i32_field(o, "battery_w", r.battery_w);
          insert_i32_field(o, "balance_w", r.balance_w);
        } else if constexpr (std::is_same_v<R, ar::SolarSurplus>) {
          insert_str_field(o, "check", "solar_surplus");
          insert_i32_field(o, "surplus_w", r.surplus_w);
          insert_i32_field(o, "threshold_w", r.threshold_w);
        } else if constexpr (std::is_same_v<R, ar::GridImport>) {
          insert_str_field(o, "check", "grid_import");
          insert_i32_field(o, "grid_w", r.grid_w);
          insert_i32_field(o, "threshold_w", r.threshold_w);
        }
      },
      reason);
  return o;
}

json auto_object(const driver::AutoView& a) {
  json o = json::object();
  insert_str_field(o, "algorithm", to_text(a.algorithm));
  insert_u8_field(o, "car_phases", a.car_phases);
  insert_bool_field(o, "feed_in_detected", a.feed_in_detected);
  insert_f32_field(o, "setpoint_a", a.setpoint_a);
  insert_u32_field(o, "start_in_s", a.start_in_s);
  insert_str_field(o, "state", to_text(a.state));
  insert_u32_field(o, "stop_in_s", a.stop_in_s);
  o["waiting_for"] = a.waiting_for ? waiting_for_object(*a.waiting_for) : json(nullptr);
  return o;
}

json evcs_auto_object(const config::AutoModeSettings& s) {
  json o = json::object();
  insert_bool_field(o, "allow_battery_grid_power", s.allow_battery_grid_power);
  insert_bool_field(o, "allow_low_excess_solar", s.allow_low_excess_solar);
  insert_u16_field(o, "balance_power_w", s.balance_power_w);
  insert_u8_field(o, "balance_soc_max_percent", s.balance_soc_max_percent);
  insert_f32_field(o, "battery_current_step_a", s.battery_current_step_a);
  insert_u16_field(o, "battery_decrease_threshold_w", s.battery_decrease_threshold_w);
  insert_bool_field(o, "battery_emulation", s.battery_emulation);
  insert_u16_field(o, "battery_grid_power_timeout_min", s.battery_grid_power_timeout_min);
  insert_u16_field(o, "battery_start_delay_s", s.battery_start_delay_s);
  insert_u16_field(o, "battery_stop_delay_s", s.battery_stop_delay_s);
  insert_u16_field(o, "battery_time_step_s", s.battery_time_step_s);
  insert_u16_field(o, "discharge_detect_s", s.discharge_detect_s);
  insert_i16_field(o, "emulated_battery_power_w", s.emulated_battery_power_w);
  insert_u8_field(o, "emulated_battery_soc_percent", s.emulated_battery_soc_percent);
  insert_i16_field(o, "feed_in_battery_discharge_w", s.feed_in_battery_discharge_w);
  insert_f32_field(o, "feed_in_current_step_a", s.feed_in_current_step_a);
  insert_i16_field(o, "feed_in_decrease_grid_w", s.feed_in_decrease_grid_w);
  insert_bool_field(o, "feed_in_detection", s.feed_in_detection);
  insert_i16_field(o, "feed_in_detection_grid_w", s.feed_in_detection_grid_w);
  insert_i16_field(o, "feed_in_increase_grid_w", s.feed_in_increase_grid_w);
  insert_u16_field(o, "feed_in_start_delay_s", s.feed_in_start_delay_s);
  insert_i16_field(o, "feed_in_start_grid_1p_w", s.feed_in_start_grid_1p_w);
  insert_i16_field(o, "feed_in_start_grid_3p_w", s.feed_in_start_grid_3p_w);
  insert_u16_field(o, "feed_in_stop_delay_s", s.feed_in_stop_delay_s);
  insert_u16_field(o, "feed_in_time_step_ms", s.feed_in_time_step_ms);
  insert_u8_field(o, "full_battery_soc_percent", s.full_battery_soc_percent);
  insert_u16_field(o, "grid_decrease_threshold_w", s.grid_decrease_threshold_w);
  insert_u16_field(o, "grid_start_threshold_w", s.grid_start_threshold_w);
  insert_u16_field(o, "low_excess_power_w", s.low_excess_power_w);
  insert_u16_field(o, "next_try_timeout_s", s.next_try_timeout_s);
  insert_u8_field(o, "off_grid_min_soc_percent", s.off_grid_min_soc_percent);
  insert_u8_field(o, "on_grid_detection_threshold_w", s.on_grid_detection_threshold_w);
  insert_u16_field(o, "start_abort_delay_s", s.start_abort_delay_s);
  insert_u16_field(o, "start_delay_max_s", s.start_delay_max_s);
  insert_u8_field(o, "start_soc_percent", s.start_soc_percent);
  insert_u16_field(o, "sun_power_start_w", s.sun_power_start_w);
  return o;
}

json protection_object(const config::OverloadSettings& s) {
  json o = json::object();
  insert_f32_field(o, "input_current_limit_a", s.input_current_limit_a);
  insert_u16_field(o, "inverter_temperature_hold_s", s.inverter_temperature_hold_s);
  insert_bool_field(o, "inverter_temperature_protection", s.inverter_temperature_protection);
  insert_u8_field(o, "overload_cutoff_delay_s", s.overload_cutoff_delay_s);
  insert_bool_field(o, "overload_protection", s.overload_protection);
  insert_u8_field(o, "overload_reduction_count", s.overload_reduction_count);
  insert_u8_field(o, "overload_reduction_percent", s.overload_reduction_percent);
  insert_u8_field(o, "overload_reduction_timeout_min", s.overload_reduction_timeout_min);
  insert_u8_field(o, "overload_restart_delay_s", s.overload_restart_delay_s);
  return o;
}

json phases_object(const driver::EvcsPhaseBlock& p) {
  json o = json::object();
  if (const auto blocked = blocked_by_text(p.blocked_by)) {
    insert_str_field(o, "blocked_by", *blocked);
  } else {
    o["blocked_by"] = nullptr;
  }
  insert_u8_field(o, "car_phases", p.car_phases);
  insert_u8_field(o, "gx_phases", p.gx_phases);
  insert_u8_field(o, "nr_of_phases", p.nr_of_phases);
  insert_u8_field(o, "supported_phases", p.supported_phases);
  insert_bool_field(o, "verified", p.verified != 0);
  return o;
}

json alarms_object(const driver::EvcsAlarms& a) {
  static constexpr std::string_view kFaults[] = {
      "ground_fault",  "welded_contacts", "control_pilot",    "residual_current",
      "under_voltage", "over_voltage",    "over_temperature", "other"};
  json active = json::array();
  for (const auto& e : a.active) {
    json entry = json::object();
    insert_str_field(entry, "code", e.code);
    insert_str_field(entry, "title", e.title);
    active.push_back(std::move(entry));
  }
  json faults = json::array();
  for (std::uint8_t f : a.faults)
    faults.push_back(std::string(f < std::size(kFaults) ? kFaults[f] : "other"));
  json o = json::object();
  o["active"] = std::move(active);
  insert_u64_field(o, "errors", a.errors);
  o["faults"] = std::move(faults);
  insert_u16_field(o, "notification", a.notification);
  insert_u64_field(o, "warnings", a.warnings);
  return o;
}

json evcs_object(const driver::EvcsView& e) {
  json o = json::object();
  o["alarms"] = alarms_object(e.alarms);
  o["auto"] = evcs_auto_object(e.auto_mode);
  insert_u8_field(o, "auto_mode_type", static_cast<std::uint8_t>(e.auto_mode_type));
  insert_opt_str_field(o, "custom_name", e.custom_name);
  insert_u16_field(o, "min_current", e.min_current);
  o["phase"] = write_phase_settings(e.phase);
  o["phases"] = phases_object(e.phases);
  o["protection"] = protection_object(e.protection);
  insert_bool_field(o, "stopping", e.stopping);
  return o;
}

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

}  // namespace

nlohmann::json poll_steps_object(const driver::PollStepTimings& t) {
  auto o = nlohmann::json::object();
  insert_opt_u64_field(o, "compute_effective_ms", t.compute_effective_ms);
  insert_opt_u64_field(o, "finalize_cycle_ms", t.finalize_cycle_ms);
  insert_opt_u64_field(o, "pv_excess_ms", t.pv_excess_ms);
  insert_opt_u64_field(o, "read_currents_ms", t.read_currents_ms);
  insert_opt_u64_field(o, "read_energy_ms", t.read_energy_ms);
  insert_opt_u64_field(o, "read_powers_ms", t.read_powers_ms);
  insert_opt_u64_field(o, "read_station_max_ms", t.read_station_max_ms);
  insert_opt_u64_field(o, "read_status_ms", t.read_status_ms);
  insert_opt_u64_field(o, "read_voltages_ms", t.read_voltages_ms);
  insert_opt_u64_field(o, "snapshot_build_ms", t.snapshot_build_ms);
  insert_opt_u64_field(o, "write_current_ms", t.write_current_ms);
  return o;
}

json write_telemetry_support(const ports::TelemetryCoverage& t) {
  json o = json::object();
  insert_bool_field(o, "currents", t.currents);
  insert_bool_field(o, "energy", t.energy);
  insert_bool_field(o, "phase_powers", t.phase_powers);
  insert_bool_field(o, "phases", t.phases);
  insert_bool_field(o, "powers", t.powers);
  insert_bool_field(o, "setpoint", t.setpoint);
  insert_bool_field(o, "status", t.status);
  insert_bool_field(o, "voltages", t.voltages);
  return o;
}

json write_phase_settings(const config::PhaseSwitchSettings& p) {
  json o = json::object();
  insert_phase_mode_field(o, "auto_mode_phase", p.auto_mode_phase);
  if (p.auto_phase_from_state) insert_bool_field(o, "auto_phase_from_state", true);
  insert_phase_mode_field(o, "manual_mode_phase", p.manual_mode_phase);
  if (p.manual_phase_from_state) insert_bool_field(o, "manual_phase_from_state", true);
  insert_bool_field(o, "multiple_relay_charging", p.multiple_relay_charging);
  insert_u16_field(o, "phase_conditions_delay_s", p.phase_conditions_delay_s);
  insert_u16_field(o, "phase_switch_interval_s", p.phase_switch_interval_s);
  insert_u16_field(o, "relay_switch_delay_s", p.relay_switch_delay_s);
  insert_u16_field(o, "relays_off_delay_ms", p.relays_off_delay_ms);
  insert_u16_field(o, "single_phase_power_w", p.single_phase_power_w);
  insert_u16_field(o, "three_phase_power_w", p.three_phase_power_w);
  return o;
}

json write_status_fields(const driver::DriverSnapshot& s) {
  const auto& gx = s.gx_values;
  json o = json::object();
  json_map_insert_f64(o, "ac_current", s.ac_current);
  json_map_insert_f64(o, "ac_power", s.ac_power);
  insert_u8_field(o, "active_phases", s.active_phases);
  insert_f32_field(o, "applied_current", s.applied_current);
  if (s.auto_view) o["auto"] = auto_object(*s.auto_view);
  insert_str_field(o, "auto_control_source", s.auto_control_source == 1 ? "gx" : "corvane");
  insert_u8_field(o, "auto_start", s.auto_start);
  o["charger_capabilities"] = json(s.charger_capabilities.to_json());
  o["charger_command"] = s.charger_command ? command_object(*s.charger_command) : json(nullptr);
  insert_opt_str_field(o, "charger_identifier", s.charger_identifier);
  o["charger_telemetry"] = write_telemetry_support(s.charger_telemetry);
  insert_str_field(o, "charging_phase_capability", phase_capability_name(s.charging_phase_capability));
  if (s.config_recovery_stage) insert_str_field(o, "config_recovery_stage", *s.config_recovery_stage);
  json warnings = json::array();
  for (const auto& w : s.config_warnings) warnings.push_back(warning_object(w));
  o["config_warnings"] = std::move(warnings);
  o["current_setpoint_diagnostics"] = setpoint_object(s.current_setpoint_diagnostics);
  insert_u8_field(o, "detected_phases", s.detected_phases);
  insert_u32_field(o, "device_instance", s.device_instance);
  insert_str_field(o, "driver_state", s.driver_state);
  json_map_insert_opt_f64(o, "energy_rate", s.energy_rate);
  o["evcs"] = evcs_object(s.evcs);
  insert_f32_field(o, "excess_pv_power_w", s.excess_pv_power_w);
  insert_bool_field(o, "external_control_active", s.external_control_active);
  insert_f32_field(o, "external_requested_current", s.external_requested_current);
  insert_u8_field(o, "external_requested_phases", s.external_requested_phases);
  insert_opt_str_field(o, "firmware", s.firmware);
  json_map_insert_opt_f64(o, "gx_ac_consumption_l1_w", gx.consumption_l1_w);
  json_map_insert_opt_f64(o, "gx_ac_consumption_l2_w", gx.consumption_l2_w);
  json_map_insert_opt_f64(o, "gx_ac_consumption_l3_w", gx.consumption_l3_w);
  json_map_insert_opt_f64(o, "gx_ac_consumption_w", gx.consumption_w);
  insert_opt_i64_field(
      o, "gx_active_input_source",
      gx.active_input_source ? std::optional<std::int64_t>(*gx.active_input_source) : std::nullopt);
  json_map_insert_opt_f64(o, "gx_battery_current_a", gx.battery_current_a);
  json_map_insert_opt_f64(o, "gx_battery_power_w", gx.battery_power_w);
  json_map_insert_opt_f64(o, "gx_battery_soc", gx.battery_soc);
  insert_opt_i64_field(o, "gx_battery_state",
                       gx.battery_state ? std::optional<std::int64_t>(*gx.battery_state) : std::nullopt);
  json_map_insert_opt_f64(o, "gx_battery_voltage_v", gx.battery_voltage_v);
  insert_opt_bool_field(o, "gx_connected", s.gx_connected);
  if (s.gx_control_link) insert_str_field(o, "gx_control_link", to_text(*s.gx_control_link));
  if (s.gx_controller == driver::GxController::DynamicEss) {
    insert_str_field(o, "gx_controller", "dynamic_ess");
  } else if (s.gx_controller == driver::GxController::OpportunityLoads) {
    insert_str_field(o, "gx_controller", "opportunity_loads");
  }
  if (s.gx_data) o["gx_data"] = gx_data_object(*s.gx_data);
  insert_opt_u64_field(o, "gx_data_age_ms", s.gx_data_age_ms);
  json_map_insert_opt_f64(o, "gx_grid_l1_w", gx.grid_l1_w);
  json_map_insert_opt_f64(o, "gx_grid_l2_w", gx.grid_l2_w);
  json_map_insert_opt_f64(o, "gx_grid_l3_w", gx.grid_l3_w);
  json_map_insert_opt_f64(o, "gx_grid_power_w", gx.grid_w);
  json_map_insert_opt_f64(o, "gx_pv_power_w", gx.pv_w);
  insert_opt_i64_field(o, "gx_vebus_state",
                       gx.vebus_state ? std::optional<std::int64_t>(*gx.vebus_state) : std::nullopt);
  json_map_insert_f64(o, "l1_current", s.l1_current);
  json_map_insert_f64(o, "l1_power", s.l1_power);
  json_map_insert_f64(o, "l1_voltage", s.l1_voltage);
  json_map_insert_f64(o, "l2_current", s.l2_current);
  json_map_insert_f64(o, "l2_power", s.l2_power);
  json_map_insert_f64(o, "l2_voltage", s.l2_voltage);
  json_map_insert_f64(o, "l3_current", s.l3_current);
  json_map_insert_f64(o, "l3_power", s.l3_power);
  json_map_insert_f64(o, "l3_voltage", s.l3_voltage);
  insert_u8_field(o, "max_detected_phases", s.max_detected_phases);
  insert_f32_field(o, "max_set_current", s.max_set_current);
  insert_opt_bool_field(o, "modbus_connected", s.modbus_connected);
  insert_u8_field(o, "mode", s.mode);
  insert_u64_field(o, "overrun_count", s.overrun_count);
  insert_opt_u64_field(o, "poll_duration_ms", s.poll_duration_ms);
  insert_u64_field(o, "poll_interval_ms", s.poll_interval_ms);
  o["poll_steps_ms"] = s.poll_steps_ms ? poll_steps_object(*s.poll_steps_ms) : json(nullptr);
  insert_u8_field(o, "position", to_number(s.position));
  insert_str_field(o, "pricing_currency", s.pricing_currency);
  insert_opt_str_field(o, "product_name", s.product_name);
  insert_opt_str_field(o, "serial", s.serial);
  o["session"] = session_json(s.session);
  insert_f32_field(o, "set_current", s.set_current);
  if (s.single_phase_last_attempt)
    o["single_phase_last_attempt"] = attempt_object(*s.single_phase_last_attempt);
  insert_bool_field(o, "single_phase_only", s.single_phase_only);
  if (s.single_phase_status) insert_str_field(o, "single_phase_status", to_text(*s.single_phase_status));
  insert_u8_field(o, "start_stop", s.start_stop);
  insert_f32_field(o, "station_max_current", s.station_max_current);
  insert_u32_field(o, "status", to_number(s.status));
  o["status_reason"] = s.status_reason ? reason_object(*s.status_reason) : json(nullptr);
  insert_str_field(o, "timestamp", s.timestamp);
  json_map_insert_f64(o, "total_energy_kwh", s.total_energy_kwh);
  insert_u64_field(o, "total_polls", s.total_polls);
  return o;
}

json write_vehicle_status(const driver::DriverSnapshot& s, const VehicleSnapshot& v,
                          std::int64_t now_unix_s) {
  json o = json::object();
  o["vehicle"] = nullptr;
  if (v.status == VehicleStatus::Disabled) {
    insert_str_field(o, "state", "disabled");
    return o;
  }
  switch (vehicle::vehicle_presence(s, now_unix_s)) {
    case vehicle::VehiclePresence::Unknown:
      insert_str_field(o, "state", "unavailable");
      return o;
    case vehicle::VehiclePresence::None:
      insert_str_field(o, "state", "disconnected");
      return o;
    case vehicle::VehiclePresence::Connected:
      break;
  }
  if (!v.observed_at || now_unix_s < *v.observed_at || now_unix_s - *v.observed_at > 45) {
    insert_str_field(o, "state", "unavailable");
    return o;
  }
  insert_str_field(o, "state", vehicle::vehicle_status_name(v.status));
  if (v.vehicle) {
    const auto& d = *v.vehicle;
    json vehicle = json::object();
    json_map_insert_opt_f64(vehicle, "battery_capacity_kwh", d.battery_capacity_kwh);
    insert_opt_str_field(vehicle, "brand", d.brand);
    insert_opt_i64_field(vehicle, "last_contact", d.last_contact);
    insert_opt_str_field(vehicle, "model", d.model);
    insert_opt_str_field(vehicle, "name", d.name);
    vehicle["observed_at"] = *v.observed_at;
    json_map_insert_opt_f64(vehicle, "range_km", d.range_km);
    json_map_insert_opt_f64(vehicle, "soc", d.soc);
    json_map_insert_opt_f64(vehicle, "target_soc", d.target_soc);
    o["vehicle"] = std::move(vehicle);
  }
  return o;
}

json write_status_snapshot(const driver::DriverSnapshot& s, const VehicleSnapshot& v,
                           std::int64_t now_unix_s) {
  json o = write_status_fields(s);
  o["vehicle_status"] = write_vehicle_status(s, v, now_unix_s);
  return o;
}

}  // namespace corvane::web::status
