// Small pieces of the start: the setup url, the rolled-back-update report
// and the Control Panel plan's eligibility.

#include <gtest/gtest.h>

#include "gx_management/plan.hpp"
#include "main/run_main.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

// A wildcard or empty bind address names no host a browser could open, so the url carries a
// placeholder instead. The port is written out even at 443, the https default.
TEST(SetupUrl, AnyAddressBecomesThisHost) {
  EXPECT_EQ(setup_url("0.0.0.0", 8088), "https://<this-host>:8088/");
  EXPECT_EQ(setup_url("", 8088), "https://<this-host>:8088/");
  EXPECT_EQ(setup_url("192.168.1.4", 443), "https://192.168.1.4:443/");
}

TEST(RollbackReport, MissingOrWrongMembersReadUnknown) {
  const std::filesystem::path file = "/opt/corvane/update-rollback.json";
  EXPECT_EQ(
      rollback_report_text(
          R"({"failed_version":"0.67.0","reason":"no heartbeat","restored_version":"0.66.107"})", file),
      "The update to version 0.67.0 did not start (no heartbeat) and was rolled back to version 0.66.107. "
      "Details are in /opt/corvane/update-rollback.json.");
  // One text serves three kinds of bad input: an array, which has no named members, text that is
  // not JSON, and members of the wrong type. In the last case the number 1 and the null read as
  // unknown just like the absent restored_version.
  const char* unknown_all =
      "The update to version unknown did not start (unknown) and was rolled back to version unknown. Details "
      "are in "
      "/opt/corvane/update-rollback.json.";
  EXPECT_EQ(rollback_report_text(R"(["0.67.0"])", file), unknown_all);
  EXPECT_EQ(rollback_report_text("not json", file), unknown_all);
  EXPECT_EQ(rollback_report_text(R"({"failed_version":1,"reason":null})", file), unknown_all);
}

TEST(ControlPanelPlan, EligibleBackends) {
  using gx_management::ControlPanelPlan;
  auto mqtt = config::Config::default_config();
  mqtt.victron_mqtt.enabled = true;
  auto modbus = config::Config::default_config();
  modbus.modbus_server.enabled = true;

  // With the third argument false the same configuration yields no plan, as the check below shows.
  auto plan = ControlPanelPlan::for_backend("/data/corvane", mqtt, true, false);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->modbus_identity);
  EXPECT_EQ(plan->digest, gx_management::identity_digest("CORVANE00001"));
  EXPECT_FALSE(ControlPanelPlan::for_backend("/data/corvane", mqtt, false, false));

  // A dash in the device id is enough to make the MQTT backend ineligible.
  auto dashed = mqtt;
  dashed.victron_mqtt.device_id = "CORVANE-1";
  EXPECT_FALSE(ControlPanelPlan::for_backend("/data/corvane", dashed, true, false));
  // The default Modbus host is eligible, as plans a and b show, but one bound to a LAN address is
  // not.
  auto far = modbus;
  far.modbus_server.host = "192.168.1.5";
  EXPECT_FALSE(ControlPanelPlan::for_backend("/data/corvane", far, true, false));
  EXPECT_FALSE(ControlPanelPlan::for_backend("/data/corvane", modbus, true, /*named_instance=*/true));

  // For Modbus the identity comes from the data directory, so two installations on one machine get
  // different digests.
  auto a = ControlPanelPlan::for_backend("/data/a", modbus, true, false);
  auto b = ControlPanelPlan::for_backend("/data/b", modbus, true, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->digest, b->digest);
  EXPECT_EQ(a->address, gx_management::control_panel_address("modbus:/data/a"));
  EXPECT_EQ(a->address[0], 127);
  EXPECT_EQ(a->address[1], 77);

  // The MQTT client id is not part of the match, while the web port is.
  auto client = mqtt;
  client.victron_mqtt.client_id = "other";
  EXPECT_TRUE(plan->matches_backend(client));
  auto port = mqtt;
  port.web.port = 9000;
  EXPECT_FALSE(plan->matches_backend(port));
}

TEST(ControlPanelPlan, TheOptOutMarkerDisablesIt) {
  testing::TempDir dir;
  auto modbus = config::Config::default_config();
  modbus.modbus_server.enabled = true;
  EXPECT_TRUE(gx_management::ControlPanelPlan::for_backend(dir.path(), modbus, true, false)->enabled);
  // The marker does not remove the plan: for_backend still returns one, with enabled false.
  dir.write("gx-management.disabled", "disabled\n");
  EXPECT_FALSE(gx_management::ControlPanelPlan::for_backend(dir.path(), modbus, true, false)->enabled);
}

}  // namespace
}  // namespace corvane::app
