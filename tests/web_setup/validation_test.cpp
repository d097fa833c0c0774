// Setup validation: each refusal with its field and message in the order the
// steps run, the byte lengths and trimming of the account texts, and what a
// successful body changes in the copy of the configuration in force.
#include <functional>

#include <gtest/gtest.h>

#include "web/setup/validation.hpp"

namespace corvane::web::setup {
namespace {

// Sends the text through read_setup_complete_body instead of filling a SetupCompleteBody by hand,
// so the rows also cover the JSON decoding. A body that the reader itself refuses throws here. A
// mistyped row therefore ends the test with the reader's message and can't be mistaken for a
// refusal by apply_setup_body.
SetupCompleteBody body_of(const std::string& json) {
  http::Request req;
  req.headers.set("content-type", "application/json");
  req.body = json;
  auto out = read_setup_complete_body(req);
  if (!out) throw std::runtime_error(out.error().text);
  return std::move(out).value();
}

// A valid account; `extra` adds members.
std::string with_account(const std::string& extra = "") {
  // `extra` is pasted in as raw JSON members, so it must have neither a leading comma nor
  // enclosing braces. For example, "timezone":"x" ends up after confirm_password behind the comma
  // added here. An empty `extra` adds no comma, which keeps the object valid JSON.
  return R"({"username":"operator","password":"password1","confirm_password":"password1")" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}

// `n` counts copies of `s`, not bytes: 22 copies of the 3-byte euro sign give 66 bytes. Zero or a
// negative count gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Usage sharing is switched on so that a change to it shows up. An account sent without that
// member must turn it off, while a body with no account must leave it on. Both tests build their
// starting configuration here.
config::Config in_force() {
  config::Config c = config::Config::default_config();
  c.product_metrics_enabled = true;
  return c;
}

TEST(SetupValidation, RefusalsNameTheFieldAndMessage) {
  struct Row {
    std::string name;
    std::string body;
    // False means that the body may not carry an account at all. A username holding just a space,
    // or a password alone, already counts as sending one, and both are reported under username.
    bool account_required;
    std::string field;
    std::string message;
    // Changes the stored configuration before the body is applied, for refusals that depend on
    // what is already saved. The empty default lets the other rows leave it out.
    std::function<void(config::Config&)> arrange = {};
  };
  // The length is taken in bytes after trimming, and before the character check. "  ab  " is 6
  // bytes as sent but 2 once trimmed, so it is too short. 22 euro signs are 66 bytes, over 64, so
  // they get this message and not the ASCII one.
  const std::string length = "Username must be between 3 and 64 characters";
  // "abcdé" is 6 bytes, within 3 to 64, so it passes the length check and is refused here. The
  // same message answers a space inside the name, while spaces around it are trimmed away first.
  const std::string ascii = "Username must only contain printable ASCII characters";
  const Row rows[] = {
      {"two letters with spaces",
       R"({"username":"  ab  ","password":"password1","confirm_password":"password1"})", true, "username",
       length},
      {"space inside", R"({"username":"op erator","password":"password1","confirm_password":"password1"})",
       true, "username", ascii},
      {"65 letters",
       R"({"username":")" + repeat("a", 65) + R"(","password":"password1","confirm_password":"password1"})",
       true, "username", length},
      {"a 2-byte letter", R"({"username":"abcdé","password":"password1","confirm_password":"password1"})",
       true, "username", ascii},
      {"22 3-byte letters",
       R"({"username":")" + repeat("€", 22) + R"(","password":"password1","confirm_password":"password1"})",
       true, "username", length},
      {"password of 7", R"({"username":"operator","password":"1234567","confirm_password":"x"})", true,
       "password", "Password must be at least 8 characters"},
      {"confirmation without the trailing space",
       R"({"username":"operator","password":"password1 ","confirm_password":"password1"})", true,
       "confirm_password", "Passwords do not match"},
      {"account when forbidden", R"({"username":" "})", false, "username",
       std::string(kCredentialsForbidden)},
      {"password when forbidden", R"({"password":"x"})", false, "username",
       std::string(kCredentialsForbidden)},
      {"bad username before empty modbus ip",
       R"({"username":"ab","password":"password1","confirm_password":"password1","modbus":{"ip":" "}})", true,
       "username", length},
      // What the wizard asks for (the charger's address and port, a cloud
      // account, the charger ID) is said under it, in the validator's
      // words; the time limits, which it does not show, name the charger.
      {"integration validator, a charger port",
       with_account(R"("charger_integration":{"type":"keba_modbus","host":"10.0.0.3","port":0})"), true,
       "charger_integration.port", "Must be a port from 1 to 65535"},
      {"integration validator, a charger address",
       with_account(R"("charger_integration":{"type":"keba_modbus","host":"keba.local","port":502})"), true,
       "charger_integration.host", "Must be an IP address, such as 192.168.1.100"},
      {"integration validator, port 0 in a charger URL",
       with_account(R"("charger_integration":{"type":"goe_http","url":"http://10.0.0.4:0"})"), true,
       "charger_integration.url",
       "The port in the charger's address must be a number from 1 to 65535; leave it out for port 80"},
      {"integration validator, an Easee serial in lower case",
       with_account(R"("charger_integration":{"type":"easee_cloud","username":"me","password":"pw",)"
                    R"("charger_id":"eh123456","model":"home"})"),
       true, "charger_integration.charger_id",
       "Enter the charger's serial number as the Easee app shows it: 6 to 32 capital letters and digits, such "
       "as EH123456"},
      {"integration validator, a Zaptec of another account without its password",
       with_account(R"("charger_integration":{"type":"zaptec_cloud","username":"other","password":"",)"
                    R"("charger_id":"c0ffee00-0000-4000-8000-000000000000"})"),
       true, "charger_integration.password",
       "Type the password again: the saved one is kept only for the same account and charger",
       [](config::Config& c) {
         // The stored charger ID equals the one in the body, and only the account differs: "svc"
         // is saved, "other" is sent. This isolates the account change as the reason why the blank
         // password can't fall back on the saved one.
         c.charger_integration =
             config::integration::ZaptecCloud{"svc", "pw", "c0ffee00-0000-4000-8000-000000000000"};
       }},
      {"integration validator, a time limit",
       with_account(R"("charger_integration":{"type":"goe_http","url":"http://10.0.0.4","timeout_ms":1})"),
       true, "charger_integration", "Enter a valid local HTTP origin and timeout settings"},
      {"no phase switching, stored single phase",
       with_account(R"("charger_integration":{"type":"bender_modbus","host":"10.0.0.7","port":502})"), true,
       "single_phase_only", "This integration cannot enforce single-phase-only charging",
       [](config::Config& c) { c.controls.single_phase_only = true; }},
      {"modbus ip blank", with_account(R"("modbus":{"ip":"  "})"), true, "modbus.ip",
       "Charger IP address is required"},
      {"modbus ip out of range", with_account(R"("modbus":{"ip":" 300.1.1.1 ","port":0})"), true, "modbus.ip",
       "Must be an IPv4 address, such as 192.168.1.100"},
      {"modbus ip as a name", with_account(R"("modbus":{"ip":"alfen.local"})"), true, "modbus.ip",
       "Must be an IPv4 address, such as 192.168.1.100"},
      {"modbus port 0", with_account(R"("modbus":{"ip":"10.0.0.2","port":0})"), true, "modbus.port",
       "Must be a port from 1 to 65535"},
      {"retired profile", with_account(R"("charger_profile_id":"custom-1")"), true, "charger_profile_id",
       "Custom charger profiles have been retired; select a supported integration"},
      {"gx control, blank host",
       with_account(R"("auto_mode_type":"gx","gx_control":{"host":"  ","port":1883})"), true,
       "gx_control.host", "GX host or IP is required for GX charging control"},
      {"gx control, host out of range",
       with_account(R"("auto_mode_type":"gx","gx_control":{"host":"300.1.1.1","port":1883})"), true,
       "gx_control.host", "Must be an IP address or a host name, such as 192.168.1.10 or venus.local"},
      {"gx control without members, stored port 0", with_account(R"("auto_mode_type":"gx_controlled")"), true,
       "gx_control.port", "Must be a port from 1 to 65535",
       [](config::Config& c) { c.victron_mqtt.broker_port = 0; }},
      {"gx reading without ip", with_account(R"("victron_gx":{"enabled":true})"), true, "victron_gx.ip",
       "GX host or IP is required when GX integration is enabled",
       [](config::Config& c) { c.victron_gx.ip.clear(); }},
      {"gx reading, address out of range", with_account(R"("victron_gx":{"ip":"300.1.1.1","port":0})"), true,
       "victron_gx.ip", "Must be an IP address or a host name, such as 192.168.1.10 or venus.local"},
      {"gx port 0 even when disabled", with_account(R"("victron_gx":{"port":0,"enabled":false})"), true,
       "victron_gx.port", "Must be a port from 1 to 65535"},
      {"zone in lower case", with_account(R"("timezone":"europe/amsterdam")"), true, "timezone",
       "Choose a valid IANA timezone such as Europe/Amsterdam"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so what one row's `arrange` stores can't reach the next. `arrange`
    // has to run before apply_setup_body, which checks the body against this configuration.
    config::Config base = in_force();
    if (row.arrange) row.arrange(base);
    auto out = apply_setup_body(base, body_of(row.body), row.account_required);
    // Fatal, because an accepted body has no error to read on the next lines. It also ends the
    // whole table, so rows after the first accepted one are not run.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().field, row.field);
    EXPECT_EQ(out.error().message, row.message);
  }
}

// The accepting counterpart of the refusal table. Each row's `check` looks at the returned copy,
// and `arrange` gives the settings that must change a starting value different from the expected
// one, since otherwise an untouched field would pass unnoticed.
TEST(SetupValidation, AcceptedBodiesChangeTheCopy) {
  struct Row {
    std::string name;
    std::string body;
    bool account_required;
    std::function<void(config::Config&)> arrange;
    std::function<void(const config::Config&)> check;
  };
  const Row rows[] = {
      {"64 letters, trimmed",
       R"({"username":" )" + repeat("a", 64) + R"( ","password":"éééé","confirm_password":"éééé"})",
       true,
       {},
       [](const config::Config& c) {
         // The name is sent with a space on either side, 66 bytes in all. It is accepted because
         // the limit of 64 applies to the trimmed text, and the trimmed text is what gets stored.
         EXPECT_EQ(c.web.username, std::string(64, 'a'));
         // Four letters of 2 bytes each make 8 bytes, exactly the minimum. Counting characters
         // instead would give 4 and refuse the password.
         EXPECT_EQ(c.web.password, "éééé");
         EXPECT_TRUE(c.web.auth_enabled);
         EXPECT_FALSE(c.product_metrics_enabled);  // absent with the account: off
       }},
      {"password kept with its space",
       R"({"username":"operator","password":"password1 ","confirm_password":"password1 ","product_metrics_enabled":true})",
       true,
       {},
       [](const config::Config& c) {
         // Unlike the username, the password is stored exactly as typed. Trimming it would change
         // the secret the user has to enter later, and would also hide the mismatch that the
         // refusal table expects for a missing trailing space.
         EXPECT_EQ(c.web.password, "password1 ");
         EXPECT_TRUE(c.product_metrics_enabled);
       }},
      {"profile, zone and modbus trimmed",
       with_account(
           R"("charger_profile_id":" alfen-eve ","timezone":" Europe/Amsterdam ","modbus":{"ip":" 10.0.0.2 ","port":1502})"),
       true,
       {},
       [](const config::Config& c) {
         EXPECT_EQ(c.charger_profiles.selected_id, "alfen-eve");
         EXPECT_EQ(c.timezone, "Europe/Amsterdam");
         EXPECT_EQ(c.modbus.ip, "10.0.0.2");
         EXPECT_EQ(c.modbus.port, 1502);
       }},
      {"gx control turns MQTT on before the GX reading check",
       with_account(
           R"("victron_gx":{"enabled":true},"auto_mode_type":"gx","gx_control":{"host":" 10.0.0.9 ","port":1884})"),
       true,
       [](config::Config& c) {
         // The refusal table shows that enabling the GX reading with an empty address is refused.
         // The same empty address passes here because the body also selects GX control, which
         // supplies the broker host and turns MQTT on before that check runs.
         c.victron_gx.ip.clear();
         // Enabled beforehand so that the check can see GX control switching the Modbus server
         // off.
         c.modbus_server.enabled = true;
       },
       [](const config::Config& c) {
         EXPECT_TRUE(c.victron_mqtt.enabled);
         EXPECT_FALSE(c.modbus_server.enabled);
         EXPECT_EQ(c.victron_mqtt.broker_host, "10.0.0.9");
         EXPECT_EQ(c.victron_mqtt.broker_port, 1884);
         EXPECT_EQ(c.evcs.auto_mode_type, config::AutoModeType::GxControlled);
         EXPECT_TRUE(c.victron_gx.enabled);
       }},
      {"battery powered ignores gx_control",
       with_account(R"("charging_managed_by":"corvane","gx_control":{"host":"","port":0})"),
       true,
       {},
       [](const config::Config& c) {
         // A blank host and port 0 would both be refused under GX control. They are accepted here
         // because the body selects battery-powered charging, so gx_control is not examined and
         // MQTT stays off.
         EXPECT_EQ(c.evcs.auto_mode_type, config::AutoModeType::BatteryPowered);
         EXPECT_FALSE(c.victron_mqtt.enabled);
       }},
      {"no phase switching, stored three phase",
       with_account(R"("charger_integration":{"type":"bender_modbus","host":"10.0.0.7","port":502})"), true,
       [](config::Config& c) { c.evcs.phase_switch.multiple_relay_charging = true; },
       [](const config::Config& c) {
         EXPECT_EQ(c.charger_integration.tag(), "bender_modbus");
         // It was set to true by `arrange`, so false proves that choosing a charger without phase
         // switching clears it. Stored single-phase charging is treated differently: with the same
         // charger it leads to a refusal, as the other table shows.
         EXPECT_FALSE(c.evcs.phase_switch.multiple_relay_charging);
         EXPECT_FALSE(c.controls.single_phase_only);
       }},
      {"stored charger password kept",
       R"({"charger_integration":{"type":"warp_http","url":"http://10.0.0.4","username":"u"}})", false,
       [](config::Config& c) {
         config::integration::WarpHttp w;
         w.url = "http://10.0.0.4";
         w.username = "u";
         // The body repeats the same URL and username but leaves the password out, which is the
         // case where the saved password is carried over. The account is forbidden in this row, so
         // a charger can be changed without sending one.
         w.password = "stored-secret";
         c.charger_integration = w;
       },
       [](const config::Config& c) {
         // std::get throws if another charger type is held, so this line checks the type as well
         // as the password.
         EXPECT_EQ(std::get<config::integration::WarpHttp>(c.charger_integration.as_variant()).password,
                   "stored-secret");
       }},
      {"single phase from the body",
       with_account(R"("single_phase_only":true)"),
       true,
       {},
       [](const config::Config& c) { EXPECT_TRUE(c.controls.single_phase_only); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config base = in_force();
    if (row.arrange) row.arrange(base);
    auto out = apply_setup_body(base, body_of(row.body), row.account_required);
    // Prints the refused field and its message, because a bare failure would not tell which step
    // turned the body down. It is fatal since `*out` needs a value.
    ASSERT_TRUE(out) << out.error().field << ": " << out.error().message;
    row.check(*out);
  }

  // Nothing sent, account forbidden: the configuration in force unchanged,
  // usage sharing included.
  auto same = apply_setup_body(in_force(), body_of("{}"), false);
  ASSERT_TRUE(same);
  // Compares the whole configuration, so a step that writes a default for an absent member would
  // be caught even if no row looks at that member.
  EXPECT_EQ(*same, in_force());
  // Blank profile ids change nothing.
  auto blank = apply_setup_body(in_force(), body_of(R"({"charger_profile_id":"   "})"), false);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, in_force());
}

}  // namespace
}  // namespace corvane::web::setup
