// The body of setup completion and of the setup edit: the web account, the
// charger, the GX connection, the Auto mode, the time zone, usage sharing and
// the wizard's own counters. Every member is optional here; which ones a
// handler needs, and what each changes, is the validation's business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "config/charger_integration.hpp"
#include "config/io/record.hpp"
#include "core/result.hpp"
#include "web/http/json_body.hpp"
#include "web/http/message.hpp"

namespace corvane::web::setup {

// The charger's Modbus TCP address (the Alfen charger).
struct SetupModbus {
  std::string ip;                     // required
  std::optional<std::uint16_t> port;  // null: absent
};

// Reading the site from the GX over Modbus TCP.
struct SetupVictronGx {
  std::optional<bool> enabled;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> port;
};

// The GX broker used when the GX controls charging.
struct SetupGxControl {
  std::string host;        // required
  std::uint16_t port = 0;  // required, null refused
};

// How Auto decides; numbered as config::AutoModeType. Accepted names:
// "feed_in"; "battery_powered" or "corvane"; "gx_controlled" or "gx".
enum class SetupAutoMode : std::uint8_t { FeedIn = 0, BatteryPowered = 1, GxControlled = 2 };

// The wizard's counters, in this order: account, charger, GX and submit
// errors, successful and failed GX probes.
using SetupMetrics = std::array<std::uint16_t, 6>;

struct SetupCompleteBody {
  std::optional<bool> product_metrics_enabled;
  SetupMetrics setup_metrics{};
  std::optional<bool> single_phase_only;
  std::string username;
  std::string password;
  std::string confirm_password;
  std::optional<SetupModbus> modbus;
  std::optional<std::string> charger_profile_id;
  std::optional<config::ChargerIntegration> charger_integration;
  std::optional<SetupVictronGx> victron_gx;
  std::optional<SetupAutoMode> auto_mode_type;  // also read as "charging_managed_by"
  std::optional<SetupGxControl> gx_control;
  std::optional<std::string> timezone;
};

// The record tables (object form, or an array of the members in table
// order).
const config::RecordSpec<SetupModbus>& setup_modbus_spec();
const config::RecordSpec<SetupVictronGx>& setup_victron_gx_spec();
const config::RecordSpec<SetupGxControl>& setup_gx_control_spec();
const config::RecordSpec<SetupCompleteBody>& setup_complete_body_spec();

// Reads the request's body: 415 without a JSON content type, 413 above the
// body limit, 400 for bad JSON text or an element beyond a record's or the
// counters' length ("trailing characters" at the element), 422 for a body
// that does not fit, with the path of the member at fault.
Result<SetupCompleteBody, http::InputRejection> read_setup_complete_body(const http::Request& req);

}  // namespace corvane::web::setup
