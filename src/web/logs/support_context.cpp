/*
 * Turns the configuration and the driver's state into the "context" and "diagnostics" members of
 * the support bundle's document. Both builders name the members they write, and a value that is
 * not there mostly becomes null, so that its member still shows. Nothing is redacted here:
 * support_bundle runs redact_support_value over both results before they go into the document.
 */
#include "web/logs/support_context.hpp"

#include <cmath>
#include <string_view>

#include "config/evcs_config.hpp"
#include "core/rfc3339.hpp"
#include "driver/access.hpp"
#include "web/status/document.hpp"

namespace corvane::web::logs {

namespace {

// The members of an integration that carry no address, name or credential.
constexpr std::string_view kIntegrationKeys[] = {
    "type",       "port",        "model",          "authorize",
    "timeout_ms", "meter_index", "stale_after_ms", "smart_charging_light"};

// Works as an allow list: a member that to_json_value gains later stays out of the bundle until
// its key joins kIntegrationKeys. A listed key that this integration lacks is left out, not
// written as null.
nlohmann::json kept_integration(const config::ChargerIntegration& integration) {
  nlohmann::json all = integration.to_json_value();
  nlohmann::json out = nlohmann::json::object();
  for (auto key : kIntegrationKeys) {
    if (auto it = all.find(key); it != all.end()) out[std::string(key)] = std::move(*it);
  }
  return out;
}

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// JSON has no form for NaN or infinity, so such a reading shows as null, the same as an absent
// one.
nlohmann::json finite_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Settled when the program is built, so it tells the build's target and not the machine's own
// kind: a 32-bit ARM build shows "arm" on a 64-bit system too.
const char* build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

// Answers 1 or 3 only. Measured currents decide first, by magnitude: {6.0, 5.9, 0.2} has two above
// 0.5 A and gives 3, while {0.5, 0, 0} has none. Then the applied count decides if it is 1 or
// above 2; with 0 or 2 the desired count does, where anything below 3 gives 1.
std::uint8_t observed_active_phases(const std::array<double, 3>& currents_a, std::uint8_t applied_phases,
                                    std::uint8_t desired_phases) {
  int above = 0;
  for (double c : currents_a) above += std::fabs(c) > 0.5 ? 1 : 0;  // NaN is never above
  if (above >= 2) return 3;
  if (above == 1) return 1;
  if (applied_phases == 1) return 1;
  if (applied_phases > 2) return 3;
  return desired_phases >= 3 ? 3 : 1;
}

// Member names matter here, since redaction goes by them. The controls and the schedule are taken
// whole, so a member added to either reaches the bundle as well.
nlohmann::json build_support_context(const config::Config& c) {
  nlohmann::json out = nlohmann::json::object();
  out["charger_integration"] = kept_integration(c.charger_integration);
  out["platform"] = {{"os", "linux"}, {"architecture", build_architecture()}};
  out["poll_interval_ms"] = c.poll_interval_ms;
  out["timezone"] = c.timezone;
  out["controls"] = c.controls.to_json_value();
  out["schedule"] = c.schedule.to_json_value();
  out["charger_modbus"] = {
      {"port", c.modbus.port}, {"socket_id", c.modbus.socket_id}, {"station_id", c.modbus.station_id}};
  out["victron_gx"] = {
      {"enabled", c.victron_gx.enabled}, {"port", c.victron_gx.port}, {"unit_id", c.victron_gx.unit_id}};
  out["victron_mqtt"] = {{"enabled", c.victron_mqtt.enabled},
                         {"management_enabled", c.victron_mqtt.control_panel_managed}};
  out["evcs_modbus_enabled"] = c.modbus_server.enabled;
  out["auto_mode_type"] = std::string(config::to_string(c.evcs.auto_mode_type));
  out["evcs_phase"] = status::write_phase_settings(c.evcs.phase_switch);
  out["logging"] = {{"level", c.logging.level},
                    {"file_level", optional_text(c.logging.file_level)},
                    {"web_level", optional_text(c.logging.web_level)}};
  return out;
}

nlohmann::json build_support_diagnostics(const driver::SupportDiagnostics& d) {
  nlohmann::json out = nlohmann::json::object();
  // The time of receipt tells whether a setpoint ever came; without it the whole member is null,
  // and the fields of d.setpoint are not read.
  if (d.setpoint_received_at) {
    const auto& s = d.setpoint;
    out["alfen_current_setpoint"] = {
        {"observed_at", core::format_rfc3339_with_offset(*d.setpoint_received_at, std::chrono::seconds(0))},
        {"actual_applied_current_a", finite_or_null(s.actual_applied_current_a)},
        {"requested_current_a", finite_or_null(s.requested_current_a)},
        {"safe_current_a", finite_or_null(s.safe_current_a)},
        {"valid_time_s", optional_value(s.valid_time_s)},
        {"setpoint_accounted", optional_value(s.setpoint_accounted)},
    };
  } else {
    out["alfen_current_setpoint"] = nullptr;
  }
  const auto& currents = d.currents_a;
  nlohmann::json phase = nlohmann::json::object();
  phase["desired_phases"] = d.desired_phases;
  phase["applied_phases"] = to_number(d.applied_phases);
  phase["observed_active_phases"] =
      observed_active_phases(currents, to_count(d.applied_phases), d.desired_phases);
  phase["pending_target"] = optional_value(d.pending_target);
  phase["switching_to"] = optional_value(d.switching_to);
  // Three states in one member: null while unproven, true once proven, false for any other state.
  phase["support_probe"] = d.phase_support == driver::PhaseSupport::Unproven
                               ? nlohmann::json(nullptr)
                               : nlohmann::json(d.phase_support == driver::PhaseSupport::Proven);
  out["phase_switch"] = std::move(phase);
  return out;
}

}  // namespace corvane::web::logs
