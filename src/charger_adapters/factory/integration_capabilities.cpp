#include "charger_adapters/factory/integration_capabilities.hpp"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "charger_adapters/zaptec_cloud/adapter.hpp"
#include "core/float_text.hpp"

namespace corvane::charger_adapters {

namespace {

namespace in = config::integration;
using ports::CapabilitySupport;
using ports::ChargerCapabilities;

constexpr auto S = CapabilitySupport::Supported;
constexpr auto U = CapabilitySupport::Unsupported;
constexpr auto Q = CapabilitySupport::Unknown;

ChargerCapabilities caps(CapabilitySupport current_limit, CapabilitySupport charging_enabled,
                         CapabilitySupport phase_switching, std::optional<ports::CurrentRange> range,
                         bool require_all, std::optional<std::string> guidance,
                         CapabilitySupport lifetime_energy, CapabilitySupport phase_readback) {
  ChargerCapabilities c;
  c.current_limit = current_limit;
  c.charging_enabled = charging_enabled;
  c.phase_switching = phase_switching;
  c.current_range = range;
  c.required_telemetry = ports::RequiredTelemetry{require_all, require_all, require_all};
  c.phase_switch_guidance = std::move(guidance);
  c.lifetime_energy = lifetime_energy;
  c.phase_readback = phase_readback;
  return c;
}

ports::CurrentRange range(float step) {
  return ports::CurrentRange{6.0f, 32.0f, step};
}

ChargerCapabilities alfen_capabilities(const config::Config& config, const std::filesystem::path& retired) {
  ChargerCapabilities c = caps(S, S, Q, std::nullopt, false, std::nullopt, S, S);
  auto profile = load_charger_definition(config.modbus, retired);
  if (!profile || profile->id != kAlfenProfileId) return c;
  const DataPoint& amps = profile->point(Point::AmpsConfig);
  if (amps.address != 1210 || amps.value_type != ValueType::F32) return c;
  c.phase_switch_guidance = std::string(kAlfenPhaseGuidance);
  c.required_telemetry.status = true;
  return c;
}

bool counts(bool known, float limit) {
  return known && std::isfinite(limit) && limit > 0.0f;
}

}  // namespace

ports::ChargerCapabilities integration_capabilities(const config::Config& config,
                                                    const std::filesystem::path& retired_definition) {
  struct Visitor {
    const config::Config& config;
    const std::filesystem::path& retired;

    ChargerCapabilities operator()(const in::Dummy&) const {
      return caps(S, S, Q, range(0.1f), false,
                  "Simulated controls only; measured power and energy stay zero.", S, S);
    }
    ChargerCapabilities operator()(const in::Alfen&) const { return alfen_capabilities(config, retired); }
    ChargerCapabilities operator()(const in::EaseeCloud&) const {
      return caps(
          S, S, U, range(1.0f), true,
          "Easee cloud requires an approved account and the exact selected model. Internet is required; "
          "outages can prevent stopping. Resume may wait for a budget covering the charger maximum. "
          "Phase switching is unavailable.",
          S, U);
    }
    ChargerCapabilities operator()(const in::ZaptecCloud&) const { return zaptec::zaptec_capabilities(); }
    ChargerCapabilities operator()(const in::BenderModbus&) const {
      return caps(
          S, S, U, range(1.0f), true,
          "Bender CC612/CC613 with the Ebee/Bender register set and a primary meter reporting all phase "
          "currents and total power. Enable Modbus TCP. Phase switching and legacy register maps are "
          "unavailable.",
          S, U);
    }
    ChargerCapabilities operator()(const in::KebaModbus&) const {
      return caps(
          S, S, Q, range(0.001f), true,
          "Meter-equipped KEBA P30/P40 only. Enable Modbus, set EMS failsafe current to 0 A and timeout "
          "to 30–600 seconds. 1/3-phase switching needs a phase switch on contact X2 with Modbus as its "
          "source; the charger then returns to one phase whenever charging stops.",
          S, Q);
    }
    ChargerCapabilities operator()(const in::WarpHttp&) const {
      return caps(
          S, S, U, range(0.001f), true,
          "WARP2/3 Pro only. Enable external control and disable automatic phase switching in the "
          "charger and any Energy Manager. WARP3 phase configuration is checked before control. Phase "
          "switching and RFID authorization are not controlled by Corvane.",
          S, U);
    }
    ChargerCapabilities operator()(const in::GoeHttp&) const {
      return caps(
          S, S, S, range(1.0f), true,
          "go-e phase switching needs local API v2 with phase switching set to one or three phases in "
          "the go-e app; Corvane does not leave automatic phase mode by itself.",
          S, S);
    }
    ChargerCapabilities operator()(const in::PeblarModbus&) const {
      return caps(
          S, S, U, range(0.001f), true,
          "Peblar firmware 1.6 or later. Enable Modbus ReadWrite access, use the Default charging "
          "strategy and configure a zero-current fallback. Independent-relay hardware is required for "
          "1/3-phase switching.",
          S, S);
    }
    ChargerCapabilities operator()(const in::PeblarHttp&) const {
      return caps(Q, Q, Q, std::nullopt, false, std::nullopt, Q, Q);
    }
  };
  return std::visit(Visitor{config, retired_definition}, config.charger_integration.as_variant());
}

AppResult<void> check_max_set_current(bool station_known, bool integration_known, float max_set_current,
                                      float station_max_current, float integration_max_current) {
  constexpr std::string_view kIntegrationReason = "the most the selected charger integration accepts";
  const bool station = counts(station_known, station_max_current);
  const bool integration = counts(integration_known, integration_max_current);
  float limit;
  std::string_view reason;
  std::string_view suffix;
  if (station) {
    if (integration && station_max_current > integration_max_current) {
      limit = integration_max_current;
      reason = kIntegrationReason;
    } else {
      limit = station_max_current;
      reason = "the station max current";
      suffix = " or raise the station max current";
    }
  } else if (integration) {
    limit = integration_max_current;
    reason = kIntegrationReason;
  } else {
    return {};
  }
  if (!(max_set_current > limit)) return {};
  return Err(AppError::validation(
      "controls.max_set_current",
      fmt::format("The charging limit of {} A is above {} A, {}. Lower the limit{}.",
                  float_display(max_set_current), float_display(limit), reason, suffix)));
}

}  // namespace corvane::charger_adapters
