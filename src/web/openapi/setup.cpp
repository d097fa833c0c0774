// The first-run setup wizard, its authenticated reuse, and the demo
// charger's state.
#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

constexpr std::string_view kSetup = "crate::web::setup";
constexpr std::string_view kDemo = "crate::web::demo";

}  // namespace

BuiltOperation setup_status() {
  Operation op("setup_status");
  op.summary("Whether first-run setup is required, and its defaults.")
      .respond(200, json_response(ref("SetupStatusResponse")));
  return {op.json(), {kSetup}};
}

// Shares SetupCompleteBody with edit_configuration, so a change to that schema reaches both the
// first-run and the authenticated request.
BuiltOperation setup_complete() {
  Operation op("setup_complete");
  op.summary("Finish first-run setup.")
      .json_body(ref("SetupCompleteBody"))
      .respond({200, 400, 401, 409, 429, 500});
  return {op.json(), {kSetup}};
}

// Unlike edit_test_gx, this one lists no 401 and adds a 429; the body and the 200 answer are the
// same two components. The 200 has a call of its own because it carries a schema, while the list
// form takes bare status codes.
BuiltOperation setup_test_gx() {
  Operation op("setup_test_gx");
  op.summary("Test the GX connection during first-run setup.")
      .description(
          "Connectivity probe used by the wizard to verify a Victron GX is reachable\n"
          "before the operator commits the configuration. Answers `409` once first-run\n"
          "setup is done, so it cannot become a post-setup network reconnaissance\n"
          "surface.")
      .json_body(ref("TestGxBody"))
      .respond(200, json_response(ref("TestGxResponse")))
      .respond({400, 409, 429});
  return {op.json(), {kSetup}};
}

// The 200 schema is written inline, so it has no name and no row in the component registry;
// turning it into a ref() would need one. `charger_released` is its only optional field. The
// conflict check depends on the optional revision header: a client that omits it can overwrite
// settings saved in the meantime. Clients can tell the two kinds of 409 apart by `reason`, which
// is present only when the configuration has changed.
BuiltOperation edit_configuration() {
  Operation op("edit_configuration");
  op.summary("Authenticated reuse of the charger/GX steps; never reopens account creation.")
      .parameter(header_parameter("x-corvane-expected-config-revision", nullable(string_schema()), false,
                                  "Settings revision from `GET /api/config`, read when the wizard loaded the "
                                  "settings; the edit is refused when any setting changed since. Without it "
                                  "the edit is saved whatever changed since."))
      .json_body(ref("SetupCompleteBody"))
      .respond(200, json_response(object_schema({
                                      {"boot_id", string_schema(), true},
                                      {"ok", boolean_schema(), true},
                                      {"redirect", string_schema(), true},
                                      {"restart_pending", boolean_schema(), true},
                                      {"charger_released", charger_released_schema()},
                                  }),
                                  "Saved; Corvane restarts. `charger_released` as `PUT /api/config` "
                                  "answers it."))
      .respond(400, response("A setting refused: `field` names it (`charger_integration.username`, "
                             "`modbus.port`), `error` is what an owner reads under it. A port that is no "
                             "port (0, 65536, -1, 502.5, \"502\") is refused here with \"Must be a port from "
                             "1 to 65535\", like every port on every road."))
      .respond({401})
      .respond(409, response("`reason` `config_changed`: the settings no longer have the expected revision; "
                             "nothing was saved (`error` says so). Also returned, without a `reason`, while "
                             "first-run setup is pending or Corvane restarts."))
      .respond({500});
  return {op.json(), {kSetup}};
}

BuiltOperation edit_test_gx() {
  Operation op("edit_test_gx");
  op.summary("Test the GX connection from Change charger.")
      .json_body(ref("TestGxBody"))
      .respond(200, json_response(ref("TestGxResponse")))
      .respond({400, 401, 409});
  return {op.json(), {kSetup}};
}

// This is the operation; the DemoState schema comes from demo_state_schema. Only demo_set_state
// refers to that schema, while this read gives status codes alone.
BuiltOperation demo_state() {
  Operation op("state");
  op.summary("The demo charger's simulated state.").respond({200, 401});
  return {op.json(), {kDemo}};
}

BuiltOperation demo_set_state() {
  Operation op("set_state");
  op.summary("Set the demo charger's simulated state.")
      .json_body(ref("DemoState"))
      .respond({200, 401, 409, 422, 500});
  return {op.json(), {kDemo}};
}

// All nine fields are required, so a client can rely on each being there. The two defaults are
// referred to by name and must also be listed in the nested step below, in this order.
Json setup_status_response() {
  return object_schema({
      {"required", boolean_schema(), true},
      {"editable", boolean_schema(), true},
      {"dummy_selected", boolean_schema(), true},
      {"single_phase_only_default", boolean_schema(), true},
      {"claim_required", boolean_schema(), true},
      {"username_default", string_schema(), true},
      {"victron_gx_default", ref("SetupGxDefault"), true},
      {"gx_control_default", ref("SetupGxControlDefault"), true},
      {"product_metrics_upload_address_configured",
       described(boolean_schema(),
                 "This build has an address to send usage reports to; false: no report is\n"
                 "ever sent, whatever `product_metrics_enabled` says."),
       true},
  });
}

void setup_status_response_nested(NamedSchemas& out) {
  out.push_back({"SetupGxDefault", setup_gx_default()});
  out.push_back({"SetupGxControlDefault", setup_gx_control_default()});
}

Json setup_gx_default() {
  return object_schema(
      {
          {"enabled", boolean_schema(), true},
          {"ip", string_schema(), true},
          {"port", int32_schema(), true},
          {"via_mqtt",
           described(boolean_schema(),
                     "The charger already connects to the GX over MQTT, so the GX data\n"
                     "comes from that broker whoever manages charging."),
           true},
      },
      "Snapshot of the current GX configuration shown to the wizard so it can\n"
      "pre-fill the GX step. On Venus OS this reflects the settings the GX\n"
      "always gets (enabled at `127.0.0.1:502`); off-Venus it is the disabled\n"
      "default.");
}

// `host` and `port` match the two fields of SetupGxControl, so a client can send them back as they
// are. `on_gx` and `paired` only inform the client and have no place in that body.
Json setup_gx_control_default() {
  return object_schema(
      {
          {"host", string_schema(), true},
          {"port", int32_schema(), true},
          {"on_gx",
           described(boolean_schema(),
                     "Corvane runs on the GX itself. Elsewhere the GX accepts a charger's\n"
                     "MQTT messages only from a paired device, so it takes over Auto only\n"
                     "after Corvane is paired in Settings."),
           true},
          {"paired", described(boolean_schema(), "Corvane is paired with the GX at `host`."), true},
      },
      "The GX connection setup pre-fills, and where Corvane runs.");
}

// No field is required, so an empty object passes the schema; which settings a request really
// needs is not told here. The name and password fields may be left out but not sent as null, while
// `timezone` and `charger_profile_id` allow both. Each section given by optional_ref() needs its
// schema in the nested step below.
Json setup_complete_body() {
  return object_schema({
      {"username", string_schema()},
      {"password", string_schema()},
      {"confirm_password", string_schema()},
      {"modbus", optional_ref("SetupModbus")},
      {"charger_integration", optional_ref("ChargerIntegration")},
      {"charger_profile_id", nullable(string_schema())},
      {"victron_gx", optional_ref("SetupVictronGx")},
      {"single_phase_only", nullable(boolean_schema())},
      {"auto_mode_type", optional_ref("SetupAutoMode")},
      {"gx_control", optional_ref("SetupGxControl")},
      {"timezone", described(nullable(string_schema()),
                             "IANA timezone chosen in the wizard; older clients omit it and keep the\n"
                             "configured default.")},
      {"product_metrics_enabled", nullable(boolean_schema())},
      {"setup_metrics",
       array_of(int32_schema(), "Bounded local wizard counters, submitted only with the final preference.")},
  });
}

// Appends the five schemas in the order in which the fields above refer to them.
void setup_complete_body_nested(NamedSchemas& out) {
  out.push_back({"SetupModbus", setup_modbus()});
  out.push_back({"ChargerIntegration", charger_integration()});
  out.push_back({"SetupVictronGx", setup_victron_gx()});
  out.push_back({"SetupAutoMode", setup_auto_mode()});
  out.push_back({"SetupGxControl", setup_gx_control()});
  // Of the five, only ChargerIntegration has a nested step of its own. It runs last so that what
  // it adds stands behind the five; an earlier call would break the order that Component promises.
  charger_integration_nested(out);
}

// `ip` must be given; `port` may be missing or null. The int32 type does not limit it to real
// ports: 65536 and -1 fit the type and are left to the 400 documented in edit_configuration, while
// 502.5 and "502" are not integers at all.
Json setup_modbus() {
  return object_schema({{"ip", string_schema(), true}, {"port", nullable(int32_schema())}});
}

// All three fields are optional and nullable, so a client can send just one of them, for example
// `enabled` alone.
Json setup_victron_gx() {
  return object_schema({{"enabled", nullable(boolean_schema())},
                        {"ip", nullable(string_schema())},
                        {"port", nullable(int32_schema())}});
}

// A closed list: a new Auto mode has to be added here before clients that check the schema accept
// it. `charging_managed_by` appears in the text alone and is not a field of setup_complete_body.
Json setup_auto_mode() {
  return string_enum({"feed_in", "battery_powered", "gx_controlled"},
                     "The Auto mode chosen in setup. Older setup clients send the Auto\n"
                     "controller as `charging_managed_by`: `gx` or `corvane`.");
}

Json setup_gx_control() {
  return object_schema({{"host", string_schema(), true}, {"port", int32_schema(), true}});
}

// Has the same shape as SetupModbus but is a component of its own, so one can change without the
// other.
Json test_gx_body() {
  return object_schema({{"ip", string_schema(), true}, {"port", nullable(int32_schema())}});
}

// Only `ok` is required. A reading may be missing or null, which is not the same as 0: a
// `grid_power_w` of 0 is a value.
Json test_gx_response() {
  return object_schema({
      {"ok", boolean_schema(), true},
      {"error", nullable(string_schema())},
      {"grid_power_w", nullable(double_schema())},
      {"pv_power_w", nullable(double_schema())},
      {"soc_pct", nullable(double_schema())},
  });
}

// Serves as the whole JSON body of demo_set_state, so that request is a bare string such as
// "ready" and not an object.
Json demo_state_schema() {
  return string_enum({"disconnected", "connected", "ready", "offline"});
}

}  // namespace corvane::web::openapi
