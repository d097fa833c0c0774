// The setup body reader: the object and array forms, the alias, nulls, the
// 16-bit rule, the counters' length and the statuses of each refusal.
#include <gtest/gtest.h>

#include "web/setup/body.hpp"

namespace corvane::web::setup {
namespace {

// Feeds setup bodies to read_setup_complete_body and checks what it accepts and how it words each
// refusal. read() wraps a string in a POST request, and each test goes through it with no server
// involved. The refusals fall into groups by status: 415 for the content type, 422 for a value of
// the wrong shape, 400 for text that breaks off the JSON reading, and 400 with a field name for a
// port.
Result<SetupCompleteBody, http::InputRejection> read(std::string body,
                                                     std::string content_type = "application/json") {
  http::Request req;
  req.method = "POST";
  req.target = "/api/setup/complete";
  req.headers.set("content-type", content_type);
  req.body = std::move(body);
  return read_setup_complete_body(req);
}

TEST(SetupBody, Refusals) {
  // A row that leaves prefix out is compared in full, which pins the line and column in its text.
  struct Row {
    const char* body;
    unsigned status;
    const char* text;  // the whole answer text, or its start when `prefix`
    bool prefix = false;
  };
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const Row rows[] = {
      {R"({"auto_mode_type":"battery_powered","charging_managed_by":"gx"})", 422,
       "duplicate field `auto_mode_type`", true},
      {R"({"auto_mode_type":"solar"})", 422,
       "auto_mode_type: unknown variant `solar`, expected one of `feed_in`, `battery_powered`, `corvane`, "
       "`gx`, "
       "`gx_controlled`",
       true},
      {R"({"setup_metrics":[1,2,3,4,5]})", 422,
       "setup_metrics: invalid length 5, expected an array of length 6", true},
      {R"({"setup_metrics":null})", 422, "setup_metrics: invalid type: null, expected an array of length 6",
       true},
      {R"({"setup_metrics":[0,0,0,0,0,70000]})", 422, "setup_metrics[5]: invalid value: integer `70000`",
       true},
      {R"({"setup_metrics":[0,0,0,0,0,1.0]})", 422, "setup_metrics[5]: invalid type: floating point", true},
      {R"({"setup_metrics":[0,0,0,0,0,0,7]})", 400, "trailing characters at line 1 column 31"},
      {"{\"modbus\":[\"10.0.0.2\",\n502, 1]}", 400, "trailing characters at line 2 column 6"},
      {R"([null,[0,0,0,0,0,0],null,"","","",null,null,null,null,null,null,null,"x"])", 400,
       "trailing characters at line 1 column 70"},
      {R"({"modbus":{"port":502}})", 422, "modbus: missing field `ip`", true},
      {R"({"modbus":[]})", 422, "modbus: invalid length 0, expected struct SetupModbus with 2 elements",
       true},
      {R"({"gx_control":{"host":"gx"}})", 422, "gx_control: missing field `port`", true},
      {R"({"gx_control":{"port":1883}})", 422, "gx_control: missing field `host`", true},
      {R"({"gx_control":["gx"]})", 422, "gx_control: invalid length 1, expected struct SetupGxControl with 2",
       true},
      {R"({"victron_gx":5})", 422, "victron_gx: invalid type: integer `5`, expected struct SetupVictronGx",
       true},
      {R"({"username":null})", 422, "username: invalid type: null, expected a string", true},
      {"5", 422, "invalid type: integer `5`, expected struct SetupCompleteBody", true},
      {R"({"charger_integration":{"type":"nope"}})", 422, "charger_integration", true},
      {"{} x", 400, "trailing characters", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto out = read(row.body);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status, row.status);
    // Within this table the status decides the opening words: 422 goes with shape, 400 with
    // syntax.
    const std::string expected = (row.status == 422 ? shape : syntax) + row.text;
    if (row.prefix) {
      // substr cuts at the end of a shorter text, so a short answer fails the comparison and does
      // not throw.
      EXPECT_EQ(out.error().text.substr(0, expected.size()), expected) << out.error().text;
    } else {
      EXPECT_EQ(out.error().text, expected);
    }
  }
  // The body is one that is accepted as JSON, so only the content type can cause the 415.
  auto plain = read("{}", "text/plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().status, 415u);
}

// A port that is no whole number from 0 to 65535, wherever the body holds
// one, is refused by the port rule under its setting, as port 0 is by the
// validation: a field error, never the reader's 422.
TEST(SetupBody, APortThatIsNoPortIsRefusedUnderItsSetting) {
  // These are pasted in as raw JSON: "502" keeps its quotes and is a string, and 1e2 is refused
  // although it equals 100. 65536 is one above the 16-bit limit.
  const char* ports[] = {"65536", "-1", "502.5", "1e2", R"("502")", "true"};
  // Each body pairs with the dotted path expected in the error; four places and six ports make 24
  // bodies.
  const std::pair<const char*, const char*> places[] = {
      {R"({"modbus":{"ip":"10.0.0.2","port":%s}})", "modbus.port"},
      {R"({"victron_gx":{"port":%s}})", "victron_gx.port"},
      {R"({"gx_control":{"host":"gx","port":%s}})", "gx_control.port"},
      {R"({"charger_integration":{"type":"keba_modbus","host":"10.0.0.3","port":%s}})",
       "charger_integration.port"},
  };
  for (const auto& [form, field] : places) {
    for (const char* port : ports) {
      std::string body = form;
      // Only the two characters of the placeholder are replaced, so "port":%s becomes
      // "port":65536.
      body.replace(body.find("%s"), 2, port);
      SCOPED_TRACE(body);
      auto out = read(body);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().status, 400u);
      EXPECT_EQ(out.error().text, "Must be a port from 1 to 65535");
      EXPECT_EQ(out.error().field, field);
      const http::Response answer = out.error().response();
      EXPECT_EQ(answer.body,
                std::string(R"({"error":"Must be a port from 1 to 65535","field":")") + field + R"(","ok":false})");
    }
  }
  // A required port given as null is no port either.
  auto null_port = read(R"({"gx_control":{"host":"gx","port":null}})");
  // modbus.port may be null and is then unset, as ObjectAndArrayForms shows; gx_control must have
  // its port, so null is refused there.
  ASSERT_FALSE(null_port);
  EXPECT_EQ(null_port.error().field, "gx_control.port");
  // Other settings keep the reader's own refusal.
  auto other = read(R"({"setup_metrics":[0,0,0,0,0,70000]})");
  // 70000 is too large for 16 bits here too, but a counter is no port, so the status stays 422 and
  // the field is empty.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, 422u);
  EXPECT_EQ(other.error().field, "");
}

TEST(SetupBody, ObjectAndArrayForms) {
  auto empty = read("{}");
  ASSERT_TRUE(empty) << empty.error().text;
  // Counters left out become six zeros, whereas counters given as null are refused.
  EXPECT_EQ(empty->setup_metrics, (SetupMetrics{0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(empty->username.empty() && empty->password.empty() && empty->confirm_password.empty());
  EXPECT_FALSE(empty->modbus || empty->victron_gx || empty->auto_mode_type || empty->gx_control ||
               empty->charger_integration || empty->timezone || empty->product_metrics_enabled);

  struct ModeRow {
    const char* body;
    SetupAutoMode mode;
  };
  // The alias and the short names lead to the same modes: "gx" is GxControlled and "corvane" is
  // BatteryPowered. A mode may also come as an object with one key and a null value.
  for (const ModeRow& row : {ModeRow{R"({"charging_managed_by":"gx"})", SetupAutoMode::GxControlled},
                             ModeRow{R"({"charging_managed_by":"corvane"})", SetupAutoMode::BatteryPowered},
                             ModeRow{R"({"auto_mode_type":{"gx":null}})", SetupAutoMode::GxControlled},
                             ModeRow{R"({"auto_mode_type":"feed_in"})", SetupAutoMode::FeedIn}}) {
    auto out = read(row.body);
    ASSERT_TRUE(out) << row.body << ": " << out.error().text;
    EXPECT_EQ(out->auto_mode_type, row.mode) << row.body;
  }

  // Mixes the forms in one body: a null port, an empty group, gx_control as an array of host and
  // port, and an unknown member that is skipped. 65535 is the largest counter accepted.
  auto full = read(R"({"modbus":{"ip":"10.0.0.2","port":null},"victron_gx":{},"username":"",
      "gx_control":["gx.local",1883],"unknown":{"anything":[1,2]},"setup_metrics":[1,2,3,4,5,65535],
      "charger_integration":{"type":"keba_modbus","host":"10.0.0.3","port":502},"timezone":"UTC"})");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->modbus->ip, "10.0.0.2");
  EXPECT_FALSE(full->modbus->port);
  // An empty object still makes the group present, with nothing set in it.
  EXPECT_FALSE(full->victron_gx->enabled || full->victron_gx->ip || full->victron_gx->port);
  EXPECT_EQ(full->gx_control->host, "gx.local");
  EXPECT_EQ(full->gx_control->port, 1883);
  EXPECT_EQ(full->setup_metrics, (SetupMetrics{1, 2, 3, 4, 5, 65535}));
  ASSERT_TRUE(full->charger_integration);
  EXPECT_EQ(full->charger_integration->tag(), "keba_modbus");

  // For these three null means the same as leaving them out; username and setup_metrics refuse it.
  auto nulls = read(R"({"modbus":null,"auto_mode_type":null,"victron_gx":null})");
  ASSERT_TRUE(nulls) << nulls.error().text;
  EXPECT_FALSE(nulls->modbus || nulls->auto_mode_type || nulls->victron_gx);

  // The whole body as an array: members in table order, trailing ones left
  // off.
  auto positional = read(R"([true,[0,1,0,0,0,0],false,"operator","pw","pw",["10.0.0.9"]])");
  ASSERT_TRUE(positional) << positional.error().text;
  EXPECT_EQ(positional->product_metrics_enabled, true);
  EXPECT_EQ(positional->setup_metrics[1], 1);
  EXPECT_EQ(positional->username, "operator");
  // modbus is seventh in the order and is itself an array cut short. That works because its port
  // is optional, while gx_control with one entry is refused.
  EXPECT_EQ(positional->modbus->ip, "10.0.0.9");
  EXPECT_FALSE(positional->timezone);
}

}  // namespace
}  // namespace corvane::web::setup
