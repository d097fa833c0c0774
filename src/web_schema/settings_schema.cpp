#include "web_schema/settings_schema.hpp"

#include <optional>
#include <string>

#include "config/timezones.hpp"
#include "ports/charger.hpp"
#include "web_schema/descriptor.hpp"

namespace corvane::web_schema {

namespace detail {

// In the display order of the `charger_integration.type` choices.
const IntegrationLabel kIntegrationLabels[9] = {
    {"dummy", "Dummy"},
    {"alfen", "Alfen Eve (Modbus TCP)"},
    {"goe_http", "go-e local HTTP"},
    {"peblar_modbus", "Peblar Modbus TCP"},
    {"keba_modbus", "KEBA P30/P40"},
    {"warp_http", "WARP2/3 Pro"},
    {"bender_modbus", "Bender CC612/CC613"},
    {"zaptec_cloud", "Zaptec Go/Go 2/Pro cloud"},
    {"easee_cloud", "Easee cloud"},
};

}  // namespace detail

namespace {

using detail::json;
using ports::CapabilitySupport;
using ports::ChargerCapabilities;
using ports::CurrentRange;
using ports::RequiredTelemetry;

constexpr auto kSupported = CapabilitySupport::Supported;
constexpr auto kUnsupported = CapabilitySupport::Unsupported;
constexpr auto kUnknown = CapabilitySupport::Unknown;

struct IntegrationRecord {
  std::string_view id;
  std::optional<CurrentRange> range;
  RequiredTelemetry telemetry;
  CapabilitySupport phase_switching;
  std::string_view guidance;
};

// The capability records the document states for each integration (the
// current and enable controls are supported by all nine). Ranges are the
// adapters' single-precision values.
constexpr RequiredTelemetry kAllTelemetry{true, true, true};

IntegrationRecord integration_records(std::size_t i) {
  static constexpr CurrentRange kStep01{6.0f, 32.0f, 0.1f};
  static constexpr CurrentRange kStep1{6.0f, 32.0f, 1.0f};
  static constexpr CurrentRange kStep0001{6.0f, 32.0f, 0.001f};
  switch (i) {
    case 0:
      return {"dummy", kStep01, RequiredTelemetry{false, false, false}, kUnknown,
              "Simulated controls only; measured power and energy stay zero."};
    case 1:
      return {"bender_modbus", kStep1, kAllTelemetry, kUnsupported,
              "Bender CC612/CC613 with the Ebee/Bender register set and a primary meter reporting all phase "
              "currents and total power. Enable Modbus TCP. Phase switching and legacy register maps are "
              "unavailable."};
    case 2:
      return {
          "easee_cloud", kStep1, kAllTelemetry, kUnsupported,
          "Easee cloud requires an approved account and the exact selected model. Internet is required; "
          "outages can prevent stopping. Resume may wait for a budget covering the charger maximum. Phase "
          "switching is unavailable."};
    case 3:
      return {
          "zaptec_cloud", kStep01, kAllTelemetry, kUnsupported,
          "Zaptec Go, Go 2 or Pro through the vendor cloud. Requires an API service account and permission "
          "to override this charger's current. Readings refresh every 30 seconds. Internet is required; "
          "cloud outages can prevent stopping. Lifetime energy and phase switching are unavailable."};
    case 4:
      return {
          "keba_modbus", kStep0001, kAllTelemetry, kUnknown,
          "Meter-equipped KEBA P30/P40 only. Enable Modbus, set EMS failsafe current to 0 A and timeout to "
          "30\u2013600 seconds. 1/3-phase switching needs a phase switch on contact X2 with Modbus as its "
          "source; the charger then returns to one phase whenever charging stops."};
    case 5:
      return {
          "warp_http", kStep0001, kAllTelemetry, kUnsupported,
          "WARP2/3 Pro only. Enable external control and disable automatic phase switching in the charger "
          "and any Energy Manager. WARP3 phase configuration is checked before control. Phase switching and "
          "RFID authorization are not controlled by Corvane."};
    case 6:
      return {"alfen", std::nullopt, RequiredTelemetry{true, false, false}, kUnknown,
              "In Alfen Service Installer, enable \"Allow 1- and 3-phased charging\" if the installation "
              "supports it."};
    case 7:
      return {
          "peblar_modbus", kStep0001, kAllTelemetry, kUnsupported,
          "Peblar firmware 1.6 or later. Enable Modbus ReadWrite access, use the Default charging strategy "
          "and configure a zero-current fallback. Independent-relay hardware is required for 1/3-phase "
          "switching."};
    default:
      return {
          "goe_http", kStep1, kAllTelemetry, kSupported,
          "go-e phase switching needs local API v2 with phase switching set to one or three phases in the "
          "go-e app; Corvane does not leave automatic phase mode by itself."};
  }
}

std::string_view label_of(std::string_view id) {
  for (const auto& l : detail::kIntegrationLabels) {
    if (l.id == id) return l.label;
  }
  return {};
}

json charger_integrations() {
  json out = json::object();
  for (std::size_t i = 0; i < 9; ++i) {
    const IntegrationRecord r = integration_records(i);
    ChargerCapabilities caps;
    caps.current_limit = kSupported;
    caps.charging_enabled = kSupported;
    caps.phase_switching = r.phase_switching;
    caps.current_range = r.range;
    caps.required_telemetry = r.telemetry;
    caps.phase_switch_guidance = std::string(r.guidance);
    // to_json keeps its own member order; the document's objects are sorted.
    json entry = json::object();
    entry["capabilities"] = json(caps.to_json());
    entry["label"] = label_of(r.id);
    out[std::string(r.id)] = std::move(entry);
  }
  return out;
}

}  // namespace

json build_settings_schema() {
  json zones = json::array();
  for (auto name : config::timezone_names()) zones.push_back(name);

  json sections = json::object();
  detail::add_service_sections(sections);
  sections["timezone"]["values"] = std::move(zones);
  detail::add_charger_sections(sections);
  detail::add_station_sections(sections);
  detail::add_gx_sections(sections);
  detail::add_evcs_section(sections);
  detail::add_schedule_section(sections);

  json root = json::object();
  root["charger_integrations"] = charger_integrations();
  root["sections"] = std::move(sections);
  return root;
}

}  // namespace corvane::web_schema
