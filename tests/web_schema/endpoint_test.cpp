// GET /api/config/schema: the document with the deployment facts of the
// running driver.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/construction.hpp"
#include "web/config/schema/schema.hpp"
#include "web_app/web_support.hpp"

namespace corvane::web::config_schema {
namespace {

using nlohmann::json;

// Checks the deployment member that start-up facts add to the settings schema, first through
// deployment_member alone and then through the GET handler with a driver behind it. The tables
// below pair a setting's dotted path with the sentence expected for it, and the tests compare the
// produced JSON with them. The handler test changes one facts object between requests, so each
// answer has to follow the facts as they stand at that moment.
constexpr const char* kIdentity = "Corvane installed on this GX keeps the identity it was set up with.";
constexpr const char* kOverMqtt = "Not used: Corvane installed on this GX connects to it over MQTT.";
constexpr const char* kFromThisGx = "Corvane installed on this GX reads the data from this GX.";

// Eight paths, none of them in kOnGxFixed. Each inner pair starts with a string, so nlohmann::json
// builds an object here and not an array of arrays.
const json kInstanceFixed = {
    {"web.port", "Corvane installed on this GX keeps the port it was set up with."},
    {"victron_mqtt.client_id", kIdentity},
    {"victron_mqtt.device_id", kIdentity},
    {"persistence_path", "Corvane installed on this GX keeps its state in its own folder."},
    {"logging.file", "Corvane installed on this GX keeps its log in its own folder."},
    {"modbus_server.port", kOverMqtt},
    {"modbus_server.unit_id", kOverMqtt},
    {"modbus_server.evcs_model", kOverMqtt},
};
const json kOnGxFixed = {
    {"victron_gx.enabled", "Corvane installed on this GX always reads this data."},
    {"victron_gx.ip", kFromThisGx},
    {"victron_gx.port", kFromThisGx},
};

// With both facts false there is no member at all, not one with an empty "fixed". The key
// "gx_connection" comes with named_instance, whichever way on_gx stands.
TEST(ConfigSchemaDeployment, FixedSettingsByFacts) {
  EXPECT_EQ(deployment_member({.on_gx = false, .named_instance = false}), std::nullopt);

  EXPECT_EQ(deployment_member({.on_gx = true, .named_instance = false}),
            json({{"fixed", kOnGxFixed}, {"on_gx", true}}));

  EXPECT_EQ(deployment_member({.on_gx = false, .named_instance = true}),
            json({{"fixed", kInstanceFixed}, {"gx_connection", "mqtt"}, {"on_gx", false}}));

  json both = kInstanceFixed;
  both.update(kOnGxFixed);
  // update() overwrites equal keys, so 8 + 3 = 11 shows that the two tables share no path.
  ASSERT_EQ(both.size(), 11u);
  EXPECT_EQ(deployment_member({.on_gx = true, .named_instance = true}),
            json({{"fixed", both}, {"gx_connection", "mqtt"}, {"on_gx", true}}));
  // Sorted maps: "fixed" from "logging.file" to "web.port", then the flags.
  EXPECT_EQ(deployment_member({true, true})->dump().substr(0, 45),
            R"({"fixed":{"logging.file":"Corvane installed o)");
}

TEST(ConfigSchemaDeployment, EveryFixedPathNamesASchemaField) {
  // Both facts on gives the union of the tables, so one document covers every path.
  const json doc = schema_document({.on_gx = true, .named_instance = true});
  const json& sections = doc["sections"];
  for (const auto& [path, reason] : doc["deployment"]["fixed"].items()) {
    // "victron_gx.ip" splits into section "victron_gx" and field "ip"; "persistence_path" has no
    // dot and must itself be a key of sections.
    const auto dot = path.find('.');
    if (dot == std::string::npos) {
      EXPECT_TRUE(sections.contains(path)) << path;
    } else {
      const std::string section = path.substr(0, dot);
      EXPECT_TRUE(sections[section]["fields"].contains(path.substr(dot + 1))) << path;
    }
  }
  // The root now reads charger_integrations, deployment, sections.
  const std::string text = doc.dump();
  EXPECT_LT(text.find("\"charger_integrations\""), text.find("\"deployment\""));
  EXPECT_LT(text.find("\"deployment\""), text.find("\"sections\""));
}

struct HandlerFixture {
  testing::WebFixture web;
  std::optional<driver::BuiltDriver> built;

  // The driver is built on the first call and kept, so later states refer to the same one.
  AppState state() {
    if (!built) {
      driver::DriverPorts ports;
      ports.clock = web.clock;
      ports.timer = web.clock;
      built.emplace(
          driver::make_driver(config::Config::default_config(), driver::DriverSeed{}, std::move(ports)));
    }
    auto s = web.state();
    s.driver = built->handle;
    return s;
  }

  // Takes the state by value, so a test can pass the same one again. The checks are EXPECT because
  // gtest's ASSERT macros need a function returning void.
  json get(AppState s) {
    auto r = testing::run_sync(web.ctx, get_config_schema(std::move(s)));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    return json::parse(r.body);
  }
};

TEST(ConfigSchemaEndpoint, ReadsTheStartupFacts) {
  HandlerFixture f;
  AppState s = f.state();
  json plain = f.get(s);
  EXPECT_FALSE(plain.contains("deployment"));
  EXPECT_EQ(plain["sections"].size(), 19u);

  auto facts = std::make_shared<StartupFacts>();
  facts->on_gx = true;
  // The state shares this object, so the changes to facts further down reach the handler without
  // setting s.startup again.
  s.startup = facts;
  json on_gx = f.get(s);
  EXPECT_EQ(on_gx["deployment"], json({{"fixed", kOnGxFixed}, {"on_gx", true}}));

  // Back to false, so that the named instance is judged alone and none of the on-GX paths may
  // appear.
  facts->on_gx = false;
  facts->instance = config::RuntimeOverrides::NamedInstance{config::Instance{.web_port = 8089, .name = "garage"},
                                                            "/data/corvane-garage"};
  json named = f.get(s);
  ASSERT_TRUE(named.contains("deployment"));
  EXPECT_EQ(named["deployment"]["fixed"], kInstanceFixed);
  EXPECT_EQ(named["deployment"]["gx_connection"], "mqtt");
  EXPECT_EQ(named["deployment"]["on_gx"], false);

  // Without start-up facts (setup surface): the plain document.
  AppState none = f.web.state();
  EXPECT_FALSE(f.get(none).contains("deployment"));
}

}  // namespace
}  // namespace corvane::web::config_schema
