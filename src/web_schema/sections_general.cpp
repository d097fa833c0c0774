// The section descriptors other than "evcs": the charger integration and
// charging behaviour, the service's own settings, the web interface and
// station limits, the GX-facing sections and the schedule.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "charger_adapters/factory/families.hpp"
#include "config/integration_checks.hpp"
#include "web_schema/descriptor.hpp"

namespace corvane::web_schema::detail {

namespace {

// The example origin in the help of `charger_integration.url`.
constexpr std::string_view kUrlHelp =
    "Enable local HTTP API v2 for go-e, external control for WARP. Enter its local origin, for example "
    "http://192.168.1.50, without a path or credentials.";

// A TCP port setting: 1 to 65535, marked so that the pages check it by the
// one port rule, in its words (config/address_checks.hpp).
Desc port_desc(std::string_view title) {
  // Every port field goes through here, so the range and the format mark cannot differ between
  // sections.
  return Desc("integer", title).range(1, 65535).format("port");
}

// Builds the list from the charger families themselves, so a new family with a label appears
// without a change here. The tag becomes the value of the setting and the label is what people
// see, in the order the families are listed.
json integration_type_choices() {
  json a = json::array();
  for (const auto* family : charger_adapters::charger_families()) {
    // An empty label keeps a family out of the choices. Such a family still counts for the widest
    // time limits in charger_integration_section(), which does not look at labels.
    if (!family->label.empty()) a.push_back(choice(family->tag, family->label));
  }
  return a;
}

// One flat set of fields serves all integrations, and a given charger uses only some of them. None
// is marked required here, because what is needed depends on the chosen type.
json charger_integration_section() {
  Fields f;
  f.add("type", Desc("enum", "Integration").values(integration_type_choices()));
  f.add("url", Desc("string", "Charger HTTP address").help(kUrlHelp));
  // Accepts an IP address only, while the GX and MQTT addresses elsewhere in this file use the
  // hostname format.
  f.add("host", Desc("string", "Charger IP address").format("ip"));
  f.add("port", port_desc("Charger TCP port"));
  f.add(
      "username",
      Desc("string", "Charger or API username")
          .help(
              "Zaptec requires an API service account with charger owner/service access. Easee requires an "
              "account approved for this installation; commercial use has separate vendor requirements. For "
              "WARP, leave both credentials blank if authentication is disabled."));
  // The password hint concerns how the field is shown. A blank value means "unchanged" and not "no
  // password", so code that handles the form must keep the two apart.
  f.add("password", Desc("string", "Charger or API password")
                        .ui("password")
                        .help("Leave blank to keep the saved password for the same charger and username. "
                              "Changing either requires the password again."));
  f.add("charger_id",
        Desc("string", "Charger UUID or serial")
            .help("The Zaptec charger's ID as the Zaptec portal shows it, or the Easee charger's serial "
                  "number as the Easee app shows it. Only this charger is controlled; installation "
                  "allocations are untouched."));
  // The empty first choice makes "not selected yet" a valid value, so no model is picked silently
  // for a user who has not looked at this field.
  f.add("model", Desc("enum", "Exact Easee model")
                     .values(object_choices({{"", "Select the exact model"},
                                             {"home", "Home"},
                                             {"charge", "Charge"},
                                             {"charge_lite", "Charge Lite"},
                                             {"charge_core", "Charge Core"}})));
  f.add("authorize",
        Desc("boolean", "Authorize Easee sessions")
            .help("Optional. Allows Corvane to authorize a waiting session with at least 7 A "
                  "available. Conflicts with RFID vehicle identification. Pause/resume keeps the "
                  "session authorization."));
  f.add("smart_charging_light",
        Desc("boolean", "Smart charging light")
            .help("Optional. Turns the charger light blue in Auto and Scheduled mode and white in Manual. "
                  "Turning "
                  "the light blue also turns off charging plans set in the Easee app."));
  // Index 0 is a real meter and also the usual one, so zero must not be treated as "not set".
  f.add("meter_index",
        Desc("integer", "WARP meter index").range(0, 7).help("Use the internal EVSE meter (normally 0)."));
  // The range covers the full byte, wider than the 1 to 247 of the other unit IDs in this file.
  // Narrowing it to match them would refuse the 255 named in the help.
  f.add("unit_id", Desc("integer", "Modbus unit ID").range(0, 255).help("Peblar normally uses unit ID 255."));
  // The widest limits of any integration; each integration's own are in
  // its entry of "charger_integrations".
  constexpr auto kNone = std::pair{std::numeric_limits<std::int64_t>::max(), std::int64_t{0}};
  // Both ranges start inverted, with the largest number as lower limit and zero as upper limit.
  // The first family with limits therefore replaces both ends, with no special case for it.
  auto timeout = kNone;
  auto stale = kNone;
  // Moves each end outwards only. Limits of 500 to 10000 followed by 1000 to 30000 give 500 to
  // 30000. The casts bring the unsigned limits to the signed type of the pair, as std::min and
  // std::max need two arguments of one type.
  const auto widen = [](std::pair<std::int64_t, std::int64_t>& range, std::uint64_t lo, std::uint64_t hi) {
    range.first = std::min(range.first, static_cast<std::int64_t>(lo));
    range.second = std::max(range.second, static_cast<std::int64_t>(hi));
  };
  // At least one family has to supply limits. Otherwise the inverted start values would reach
  // range() below, with the lower limit above the upper one.
  for (const auto* family : charger_adapters::charger_families()) {
    // A family without timing limits is skipped and leaves both ranges as they are.
    if (const auto* t = config::timing_limits(family->kind)) {
      widen(timeout, t->timeout_min, t->timeout_max);
      widen(stale, t->stale_min, t->stale_max);
    }
  }
  // Must come after the loop, since range() receives the values found so far. A number accepted
  // here can still lie outside the limits of the chosen integration.
  f.add("timeout_ms", Desc("integer", "Request timeout (ms)").range(timeout.first, timeout.second));
  f.add("stale_after_ms", Desc("integer", "Maximum reading age (ms)").range(stale.first, stale.second));
  return Desc("object", "Charger integration").category("charger").fields(f.take()).take();
}

// The settings fall into the groups Installation, General and the control loop. The group is a
// text label, so fields belong together only while they use exactly the same string.
json controls_section() {
  constexpr std::string_view kLoop = "Advanced Control Loop";
  Fields f;
  f.add("single_phase_only", Desc("boolean", "Single-phase only")
                                 .group("Installation")
                                 .help("Keep charging on one phase in every mode. Charging waits until the "
                                       "charger confirms single-phase operation."));
  f.add("autostart",
        Desc("boolean", "Autostart EV Charger")
            .group("General")
            .help("When enabled, charging can start automatically once the EV is connected. Disable "
                  "it if you want manual confirmation from the Charging page."));
  // The minimum of 0.01 A rules out zero, which would forbid charging altogether. There is no
  // upper limit here; the station limits are in the "defaults" section.
  f.add("max_set_current", Desc("number", "Max set current (A)")
                               .min(0.01)
                               .step(0.1)
                               .group("General")
                               .help("Upper limit Corvane will ever request from the charger."));
  // Zero is accepted, and this descriptor does not compare the value with max_set_current. Any
  // check that the minimum stays below the maximum has to look at both fields.
  f.add("min_set_current",
        Desc("number", "Min set current (A)")
            .min(0.0)
            .step(0.1)
            .group("General")
            .help("Auto mode starts at this current and does not charge below it. The GX reads "
                  "it as the charger's minimum current, in whole amps from 6 A."));
  // A difference in amperes, with a finer step of 0.01 A than the 0.1 A of the currents. Zero is
  // accepted as the strictest setting.
  f.add("current_tolerance", Desc("number", "Verification tolerance (A)").min(0.0).step(0.01).group(kLoop));
  f.add("update_difference_threshold",
        Desc("number", "Update threshold (A)").min(0.0).step(0.01).group(kLoop));
  // In seconds with fractions, and a different setting from verify_delay below, which is in whole
  // milliseconds. Mixing up the two keys changes a delay by a factor of a thousand.
  f.add("verification_delay", Desc("number", "Verification delay (s)").min(0.0).step(0.01).group(kLoop));
  // Starts at 1, as does the watchdog interval below, while the millisecond settings after them
  // accept zero.
  f.add("max_retries", Desc("integer", "Max retries").min(1).group(kLoop));
  f.add("watchdog_interval_seconds", Desc("integer", "Watchdog interval (s)").min(1).group(kLoop));
  f.add("current_update_interval", Desc("integer", "Current update interval (ms)").min(0).group(kLoop));
  f.add("verify_delay", Desc("integer", "Verify delay (ms)").min(0).group(kLoop));
  f.add("ev_reporting_lag_ms", Desc("integer", "EV reporting lag (ms)").min(0).group(kLoop));
  return Desc("object", "Charging Behavior")
      .category("corvane")
      .description(
          "Main charging behavior, Auto-mode policy, and safety rules. The help markers explain how each "
          "setting changes start, stop, and phase-switch decisions.")
      .fields(f.take())
      .take();
}

json logging_section() {
  // The list mixes one labelled choice with plain strings. Only the empty value needs a label of
  // its own, since the level names serve as both value and label.
  json file_levels = json::array({choice("", "Same as Level"), "INFO", "WARN", "ERROR"});
  Fields f;
  // Has no empty choice, because this is the level that file_level falls back to. DEBUG and TRACE
  // are missing from both lists, as they are switched on temporarily elsewhere.
  f.add("level", Desc("enum", "Level").values(plain_choices({"INFO", "WARN", "ERROR"})));
  // The list is moved into the descriptor, so file_levels must not be used after this statement.
  f.add("file_level", Desc("enum", "File level")
                          .values(std::move(file_levels))
                          .help("Controls the permanent on-disk log file baseline. Use the Logs view for "
                                "temporary DEBUG or TRACE diagnostics."));
  f.add("file",
        Desc("string", "File path").help("Optional. Defaults to the data directory when omitted or empty."));
  f.add("format", Desc("enum", "Format").values(plain_choices({"structured", "simple"})));
  f.add("max_file_size_mb", Desc("integer", "Max file size (MB)").min(1));
  // The minimum is 2 backups, so neither zero nor a single one can be chosen.
  f.add("backup_count", Desc("integer", "Backups").min(2));
  f.add("console_output", Desc("boolean", "Console output"));
  f.add("json_format", Desc("boolean", "JSON format"));
  return Desc("object", "Logging")
      .category("corvane")
      .advanced()
      .description("Diagnostics and file logging. Most users can leave these at the defaults.")
      .fields(f.take())
      .take();
}

// Covers the fallback price and the symbol only. The rate key names a currency, yet the number is
// read in the currency of the user's installation and nothing here converts it.
json pricing_section() {
  Fields f;
  // The step of 0.001 allows tenths of a cent, such as 0.285. Negative rates are not accepted
  // here, unlike the price limit of a schedule.
  f.add(
      "static_rate_eur_per_kwh",
      Desc("number", "Static / fallback rate per kWh")
          .min(0.0)
          .step(0.001)
          .description("Used when VRM is disconnected or an interval has no price. Use the same currency as "
                       "your VRM installation."));
  f.add("currency_symbol", Desc("string", "Currency symbol").required());
  return Desc("object", "Session Pricing")
      .category("corvane")
      .description("Used for cost estimates in charging sessions. This does not control charging decisions.")
      .fields(f.take())
      .take();
}

json updates_section() {
  Fields f;
  f.add("enabled", Desc("boolean", "Enable remote updater"));
  f.add("auto_check", Desc("boolean", "Auto check remote repository"));
  f.add("auto_update", Desc("boolean", "Auto update"));
  f.add("include_prereleases", Desc("boolean", "Include prereleases"));
  // From one hour up to 168 hours, which is one week.
  f.add("check_interval_hours", Desc("integer", "Check interval (h)").range(1, 168));
  f.add("repository",
        Desc("string", "Repository URL")
            .help("Optional override. Leave empty to use the built-in public release service for "
                  "Corvane."));
  // Shown as a password field like the other secrets. An empty value is valid and means that no
  // token is used.
  f.add("access_token", Desc("string", "Access token (for private repos)")
                            .ui("password")
                            .help("Optional. Public Corvane releases need no token; private GitHub or GitLab "
                                  "repositories may require one."));
  return Desc("object", "Release Repository Updates")
      .category("corvane")
      .description(
          "Remote update repository settings. Leave Repository URL empty to use the built-in public "
          "Corvane release channel.")
      .fields(f.take())
      .take();
}

json web_section() {
  Fields f;
  // Required, as the server needs an address to listen on. The IP format leaves out host names.
  f.add("host", Desc("string", "Bind address").format("ip").required());
  f.add("port", port_desc("Port"));
  f.add("auth_enabled", Desc("boolean", "Require sign-in"));
  f.add("username", Desc("string", "Admin username").required());
  // Not marked required, unlike the username: a blank field is the normal way to save other
  // settings without touching the password.
  f.add("password",
        Desc("string", "Admin password")
            .ui("password")
            .help("Leave blank to keep the current password. The saved password is never shown here."));
  // The element type is given as plain JSON, because items() describes the entries and not a field
  // with a title. The limit of 32 appears here as help text only, so a change of that limit has to
  // be repeated in the text.
  f.add("cors_allowed_origins",
        Desc("array", "Allowed CORS origins")
            .items(json{{"type", "string"}})
            .help("Optional explicit allowlist for cross-origin API access. Leave empty to "
                  "disable CORS and keep the API same-origin only. At most 32 origins."));
  return Desc("object", "Web UI")
      .category("corvane")
      .description("Local web interface settings and login credentials.")
      .fields(f.take())
      .take();
}

// Both currents are stand-by values that give way to better information: the first to a user or
// automation, the second to the charger's own report. They share the range of 0 to 80 A.
json defaults_section() {
  Fields f;
  f.add("intended_set_current",
        Desc("number", "Default set current (A)")
            .min(0.0)
            .max(80.0)
            .step(0.1)
            .help("Starting current request used until a user or automation changes it."));
  f.add("station_max_current",
        Desc("number", "Station max current (A)")
            .min(0.0)
            .max(80.0)
            .step(0.1)
            .help("Upper station limit used until the charger reports its own max current."));
  return Desc("object", "Station Limits")
      .category("charger")
      .description("Base charger limits used when the station has not reported a more specific value yet.")
      .fields(f.take())
      .take();
}

json modbus_section() {
  Fields f;
  // Not required: an Alfen without an address is a charger not set up yet
  // (first-run "Skip for now", a reset), and other settings save meanwhile.
  f.add("ip", Desc("string", "Alfen IP").format("ipv4"));
  f.add("port", port_desc("Alfen TCP port"));
  // Only sockets 1 and 2 exist as choices, so the numbering starts at 1 and not at 0.
  f.add("socket_id", Desc("integer", "Alfen socket ID").range(1, 2));
  return Desc("object", "Charger Connection")
      .category("charger")
      .description("Tell Corvane how to reach the physical charger over Modbus TCP.")
      .fields(f.take())
      .take();
}

json victron_gx_section() {
  Fields f;
  f.add("enabled", Desc("boolean", "Read solar & battery data"));
  // The hostname format also allows a name on the local network, whereas the charger address in
  // modbus_section() must be IPv4.
  f.add("ip", Desc("string", "GX address").format("hostname"));
  f.add("port", port_desc("GX Modbus port"));
  // 1 to 247 are the addresses Modbus gives to single devices; 0 is its broadcast address and is
  // left out.
  f.add("unit_id", Desc("integer", "System service unit ID").range(1, 247));
  return Desc("object", "GX solar and battery data")
      .category("victron_gx")
      .description(
          "Read solar, grid and battery measurements from the GX system service. This data connection "
          "is separate from charger discovery and GX charging control.")
      .fields(f.take())
      .take();
}

// None of the fields is required, so the section can be saved while the integration is off and no
// broker is known. The descriptor does not tie the broker address to "enabled".
json victron_mqtt_section() {
  Fields f;
  f.add("enabled", Desc("boolean", "Enable MQTT integration"));
  f.add("broker_host", Desc("string", "MQTT broker address").format("hostname"));
  f.add("broker_port", port_desc("MQTT broker port"));
  f.add("client_id", Desc("string", "MQTT client ID"));
  f.add("device_id", Desc("string", "Charger device ID"));
  f.add("management_ip", Desc("string", "Advertised management address").format("hostname"));
  return Desc("object", "Advanced GX MQTT control")
      .category("victron_gx")
      .advanced()
      .description(
          "Charger connection over MQTT. The GX can take over Auto charging only over this connection, "
          "when the Auto mode is Controlled by the Victron GX.")
      .fields(f.take())
      .take();
}

json modbus_server_section() {
  Fields f;
  f.add("enabled", Desc("boolean", "Enable Modbus TCP server"));
  // The port this program listens on, in contrast to the other Modbus ports in this file, which
  // belong to devices it connects to.
  f.add("port", port_desc("Port"));
  f.add("unit_id", Desc("integer", "Unit ID").range(1, 247));
  // The short tag is the stored value. The product ID in brackets is part of the label only, so
  // editing it there does not change what is reported; the code that maps the tag to an ID decides
  // that.
  f.add("evcs_model",
        Desc("enum", "EVCS model to emulate")
            .values(object_choices({{"evcs32a_v2", "EVCS 32A V2 (0xC023)"},
                                    {"ac22", "AC22 (0xC024)"},
                                    {"ac22e", "AC22E (0xC025)"},
                                    {"ac22ns", "AC22NS (0xC026)"},
                                    {"evcs32a_ns_v2", "EVCS 32A NS V2 (0xC027)"}}))
            .help("Select which Victron EVCS Product ID to report to the GX device. All models use "
                  "the same register layout."));
  return Desc("object", "Victron GX Integration")
      .category("victron_gx")
      .help("Expose charger as a Victron EVCS via Modbus TCP for GX device integration")
      .fields(f.take())
      .take();
}

json position_section() {
  // The setting is a single value and not an object, so this descriptor has no fields. The choices
  // are the numbers 0 and 1, and value_type marks the value as an integer; without it, a page
  // could send back the text "0" or "1".
  return Desc("enum", "Wiring position")
      .category("victron_gx")
      .advanced()
      .value_type("integer")
      .values(json::array({choice(0, "AC output (ESS/load side)"), choice(1, "AC input (grid side)")}))
      .help(
          "Choose whether the charger sits on the ESS/load side (AC output) or on the grid side (AC input). "
          "It "
          "also decides how overload protection checks the inverter.")
      .take();
}

}  // namespace

// Like the other add functions, it writes its entries by key into the object the caller owns. The
// key must equal the name of the setting in the configuration, and an existing entry under that
// key is replaced.
void add_charger_sections(json& sections) {
  sections["charger_integration"] = charger_integration_section();
  sections["controls"] = controls_section();
}

void add_service_sections(json& sections) {
  // A plain boolean at the top level, next to whole sections. Code that walks the sections must
  // therefore not expect each entry to have fields.
  sections["product_metrics_enabled"] =
      Desc("boolean", "Share usage and diagnostics")
          .category("corvane")
          .description(
              "Optional and off by default. Enable to allow Corvane to store and send small daily "
              "summaries of compatibility, reliability, performance, feature use, control ownership, GX "
              "link state, fixed runtime problem categories, setup and update outcomes. No device "
              "identifiers, raw logs, schedules or energy readings. Turn this off and apply changes at "
              "any time to withdraw your choice and clear queued reports.")
          .take();
  sections["logging"] = logging_section();
  // Another single value, from 100 ms to 60000 ms, or ten polls a second down to one a minute.
  sections["poll_interval_ms"] =
      Desc("integer", "Poll interval (ms)")
          .category("corvane")
          .range(100, 60000)
          .description(
              "How often Corvane polls the charger and GX for fresh data. Higher values reduce load but "
              "react more slowly.")
          .take();
  sections["pricing"] = pricing_section();
  // The builder of the document fills in the zone list as `values`.
  sections["timezone"] = Desc("enum", "Timezone")
                             .category("corvane")
                             .required()
                             .description("Used for schedules, session timestamps, and pricing breakdowns.")
                             .take();
  sections["updates"] = updates_section();
}

void add_station_sections(json& sections) {
  sections["web"] = web_section();
  sections["defaults"] = defaults_section();
  // The range is one unsigned byte, and zero is a valid instance.
  sections["device_instance"] = Desc("integer", "Device instance")
                                    .category("charger")
                                    .range(0, 255)
                                    .advanced()
                                    .description("Victron device instance reported to the GX.")
                                    .take();
  sections["modbus"] = modbus_section();
}

void add_gx_sections(json& sections) {
  sections["victron_gx"] = victron_gx_section();
  sections["victron_mqtt"] = victron_mqtt_section();
  // A single string at the top level. Its help asks for a restart, so a saved change should not be
  // expected to move the state file at once.
  sections["persistence_path"] = Desc("string", "State file path")
                                     .category("corvane")
                                     .advanced()
                                     .description("Restart Corvane after changing the data location.")
                                     .take();
  sections["modbus_server"] = modbus_server_section();
  sections["position"] = position_section();
}

// Describes one schedule window first and then wraps it as the element of a list. Unlike the other
// sections, the wrapping is put together as plain JSON, with Fields used for the window alone.
void add_schedule_section(json& sections) {
  Fields w;
  w.add("active", Desc("boolean", "Active"));
  // Seven numbers, 0 to 6, one for each day of the week. The descriptor does not say which day is
  // 0, so check the code that reads the schedule before relying on it.
  w.add("days", Desc("array", "Days").items(json{{"type", "integer"}, {"min", 0}, {"max", 6}}).ui("days"));
  w.add("start_time", Desc("time", "Start time"));
  w.add("end_time", Desc("time", "End time"));
  // Leaving the value out means the window sets no limit of its own, which is not the same as a
  // limit of 0 A.
  w.add("max_current", Desc("number", "Max current (A, optional)").min(0.0).step(0.1));
  // No minimum is set on purpose of the rule in the help: a limit of -0.05 is valid and admits
  // only prices of -0.05 or lower. As the limit is inclusive, a price of 0.25 passes a limit of
  // 0.25.
  w.add("max_price_per_kwh",
        Desc("number", "Maximum VRM price per kWh (optional)")
            .step(0.001)
            .help("Inclusive import-price limit in your VRM currency. Missing prices pause "
                  "charging. Zero and negative limits are allowed."));
  // Optional too, so a missing value and 0% differ: a minimum of 0% still counts as set and needs
  // a battery reading.
  w.add("min_battery_soc",
        Desc("number", "Minimum home battery (%)")
            .range(0, 100)
            .step(1)
            .help("Optional for price-controlled windows. Missing GX battery readings pause "
                  "charging when a minimum is set."));
  // The nesting is built from the inside out: the window object becomes the "item" of a list, and
  // that list becomes the only field of the section, named "items". A schedule setting is thus an
  // object holding a list, not a bare list.
  json item = json::object();
  item["type"] = "object";
  // Every window field must have been added before this call, because take() hands over the
  // finished set.
  item["fields"] = w.take();
  json items = json::object();
  items["type"] = "list";
  // Moving avoids copying the finished window description. Neither item nor, after the next move,
  // items may be read again.
  items["item"] = std::move(item);
  json fields = json::object();
  fields["items"] = std::move(items);
  sections["schedule"] =
      Desc("object", "Schedules")
          .category("planner")
          .description("Optional charging windows for Scheduled mode. Edit them in the Schedule view.")
          .fields(std::move(fields))
          .take();
}

}  // namespace corvane::web_schema::detail
