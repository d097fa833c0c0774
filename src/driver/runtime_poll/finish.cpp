#include "driver/runtime_poll/finish.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "driver/commands.hpp"
#include "driver/runtime.hpp"

namespace corvane::driver {

namespace {

using ports::CapabilitySupport;

constexpr std::uint64_t kMaxObservationGapMs = 60'000;

std::string model_class(const DriverRuntime& rt, const DriverSnapshot& s) {
  if (std::holds_alternative<config::integration::Dummy>(rt.config.charger_integration.as_variant()))
    return "demo";
  if (!s.product_name) return "unknown";
  std::string lower = *s.product_name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  static constexpr std::pair<std::string_view, std::string_view> kModels[] = {
      {"eve", "eve"},     {"p30", "p30"},  {"p40", "p40"},       {"warp2", "warp2"},
      {"warp3", "warp3"}, {"go-e", "goe"}, {"peblar", "peblar"},
  };
  for (const auto& [needle, cls] : kModels) {
    if (lower.find(needle) != std::string::npos) return std::string(cls);
  }
  return "other";
}

std::string_view duration_bucket(std::uint64_t ms) {
  if (ms < 100) return "poll_under_100ms";
  if (ms < 500) return "poll_under_500ms";
  if (ms < 1000) return "poll_under_1000ms";
  if (ms < 5000) return "poll_under_5000ms";
  return "poll_5000ms_plus";
}

std::string_view error_counter(std::string_view code) {
  if (code == "config_recovery") return "error_config_recovery";
  if (code == "single_phase_verification_required") return "error_single_phase_verification";
  if (code == "charger_connection_lost") return "error_charger_connection_lost";
  if (code == "phase_switching_unsupported") return "error_phase_switching_unsupported";
  if (code == "auto_gx_data_unavailable" || code == "auto_power_data_unavailable" ||
      code == "auto_battery_data_unavailable") {
    return "error_gx_data_unavailable";
  }
  return {};
}

void log_status_reason(DriverRuntime& rt, const DriverSnapshot& s) {
  if (!s.status_reason) return;
  const auto& r = *s.status_reason;
  auto key = fmt::format("{}|{}|{}|{}|{}", r.code, s.driver_state, s.mode, s.start_stop, s.status);
  if (rt.last_status_reason_key == key) return;
  rt.last_status_reason_key = std::move(key);
  logging::log_info(
      rt.log, fmt::format("Status reason: code={} title=\"{}\" driver_state={} mode={}({}) start_stop={}({}) "
                          "charger_status={} set_current={:.2f}A applied_current={:.2f}A detail=\"{}\"",
                          r.code, r.title, s.driver_state, s.mode, mode_name(s.mode), s.start_stop,
                          s.start_stop == 1 ? "enabled" : "stopped", s.status, s.set_current,
                          s.applied_current, r.detail));
}

}  // namespace

void observe_poll(const DriverRuntime& rt, const DriverSnapshot& s, ProductMetrics& pm) {
  if (!rt.config.product_metrics_enabled || s.total_polls == 0) return;
  std::lock_guard lk(pm.mu);
  if (!pm.active || (pm.observed_polls && *pm.observed_polls == s.total_polls)) return;

  const auto now = pm.clock ? pm.clock->now_monotonic() : rt.now();
  std::uint64_t elapsed = 0;
  if (pm.observed_at && now >= *pm.observed_at) {
    elapsed = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *pm.observed_at).count()),
        kMaxObservationGapMs);
  }
  pm.observed_millis = std::min(pm.observed_millis + elapsed, ProductMetrics::kMaxObservedMillis);

  const std::uint64_t overruns = pm.observed_overruns && s.overrun_count > *pm.observed_overruns
                                     ? s.overrun_count - *pm.observed_overruns
                                     : 0;
  const bool connected = s.modbus_connected.value_or(false);
  const bool fresh = s.charger_telemetry.status && s.charger_telemetry.currents && s.charger_telemetry.powers;
  bool new_outcome = false;
  if (s.charger_command && (s.charger_command->state == ports::ChargerCommandState::Confirmed ||
                            s.charger_command->state == ports::ChargerCommandState::Failed)) {
    new_outcome = pm.last_command_state == 0xff || pm.last_command_id != s.charger_command->generation ||
                  pm.last_command_state != static_cast<std::uint8_t>(s.charger_command->state);
  }

  auto& dims = pm.dimensions;
  if (std::holds_alternative<config::integration::Dummy>(rt.config.charger_integration.as_variant())) {
    dims["adapter"] = "demo";
  }
  dims["model"] = model_class(rt, s);
  dims["firmware"] = s.firmware ? parse_version_family(*s.firmware) : "unknown";
  dims["current_control"] = std::string(ports::to_string(s.charger_capabilities.current_limit));
  dims["enable_control"] = std::string(ports::to_string(s.charger_capabilities.charging_enabled));
  dims["phase_switching"] = std::string(ports::to_string(s.charger_capabilities.phase_switching));

  auto& counters = pm.counters;
  auto add = [&](std::string_view name, std::uint64_t amount = 1) {
    ProductMetrics::add_counter(counters, name, amount);
  };
  add("polls");
  add("overruns", overruns);
  if (!connected) add("unavailable_polls");
  if (!fresh) add("stale_polls");
  if (connected && !pm.previous_connected) add("reconnects");
  if (connected && fresh && pm.previous_stale) add("recoveries");
  if (new_outcome) {
    add(s.charger_command->state == ports::ChargerCommandState::Failed ? "command_failed"
                                                                       : "command_confirmed");
  }
  if (s.poll_duration_ms) add(duration_bucket(*s.poll_duration_ms));

  static constexpr std::string_view kModeFlags[] = {"mode_manual", "mode_auto", "mode_scheduled"};
  if (s.mode <= 2) pm.flags[std::string(kModeFlags[s.mode])] = 1;
  switch (s.mode) {
    case 0:
      add("control_manual");
      break;
    case 2:
      add("control_scheduled");
      break;
    case 1:
      add(s.auto_control_source == 0 ? "control_corvane"
                                     : (s.auto_control_source == 1 ? "control_gx" : "control_unknown"));
      break;
    default:
      add("control_unknown");
      break;
  }
  if (s.mode == 1) {
    const bool gx =
        rt.config.evcs.auto_mode_type == config::AutoModeType::GxControlled && rt.config.victron_mqtt.enabled;
    pm.flags[gx ? "auto_gx" : "auto_local"] = 1;
  }
  if (s.gx_control_link) {
    add(*s.gx_control_link == 0 ? "gx_link_up"
                                : (*s.gx_control_link == 1 ? "gx_link_down" : "gx_link_unknown"));
  }
  if (s.status_reason) {
    if (auto counter = error_counter(s.status_reason->code); !counter.empty()) add(counter);
  }
  if (s.single_phase_only) pm.flags["single_phase_only"] = 1;
  const auto& phase = rt.config.evcs.phase_switch;
  if (phase.multiple_relay_charging && phase.auto_mode_phase == config::PhaseMode::SingleOrThreePhase) {
    pm.flags["auto_phase_switch"] = 1;
  }

  pm.observed_polls = s.total_polls;
  pm.observed_overruns = s.overrun_count;
  pm.observed_at = now;
  if (s.charger_command) {
    pm.last_command_id = s.charger_command->generation;
    pm.last_command_state = static_cast<std::uint8_t>(s.charger_command->state);
  }
  pm.previous_stale = !fresh;
  pm.previous_connected = connected;
}

void finish_poll_cycle(DriverRuntime& rt) {
  logging::log_debug(rt.log, "Poll cycle completed");
  const auto build_start = rt.now();
  auto snapshot = std::make_shared<const DriverSnapshot>(build_driver_snapshot(rt, /*end_of_poll=*/true));
  log_status_reason(rt, *snapshot);
  if (rt.product_metrics) observe_poll(rt, *snapshot, *rt.product_metrics);
  if (rt.step_timings) {
    const auto took = rt.now() - build_start;
    rt.step_timings->snapshot_build_ms =
        took > ports::Duration::zero()
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
            : 0;
  }
  publish_driver_snapshot(rt.snapshot_tx, std::move(snapshot));
}

}  // namespace corvane::driver
