/*
 * Checks how a configuration becomes a control panel plan, and what is then written from that
 * plan. Two baseline configurations, one per transport, each qualify for a plan; tests change one
 * setting at a time, so a missing or different plan points to that setting. The later tests cover
 * the identity digest and the address taken from it, the marker that disables a plan, the status
 * file and the text of the nginx site.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "config/model.hpp"
#include "gx_management/nginx/route.hpp"
#include "gx_management/plan.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::gx_management {
namespace {

using testing::TempDir;

// Qualifies as it stands. Its identity is the device id, so tests that need another identity
// change that field.
config::Config mqtt_config() {
  auto c = config::Config::default_config();
  c.web.host = "127.0.0.1";
  c.modbus_server.enabled = false;
  c.victron_mqtt.enabled = true;
  c.victron_mqtt.broker_host = "127.0.0.1";
  c.victron_mqtt.broker_port = 1883;
  c.victron_mqtt.device_id = "CORVANE00001";
  return c;
}

// Qualifies through the Modbus server instead. Its identity comes from the data directory, so no
// field here affects the digest.
config::Config modbus_config() {
  auto c = config::Config::default_config();
  c.web.host = "0.0.0.0";
  c.modbus_server.enabled = true;
  c.modbus_server.host = "127.0.0.1";
  c.victron_mqtt.enabled = false;
  return c;
}

// Computes the expected digest on its own, so that the tests do not compare the plan's hashing
// with itself. The result is 64 lowercase hex digits.
std::string sha_hex(std::string_view text) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(ControlPanelPlan, EligibilityTable) {
  struct Case {
    const char* name;
    config::Config config;
    bool on_gx;
    bool named;
    // Three outcomes in one field: none for no plan, false for a plan with the MQTT identity, true
    // for one with the Modbus identity.
    std::optional<bool> modbus;  // none: no plan
  };
  // Takes the configuration by value, so each case changes its own copy.
  auto with = [](config::Config c, auto change) {
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"mqtt default id", mqtt_config(), true, false, false},
      {"mqtt client id with dash", with(mqtt_config(), [](auto& c) { c.victron_mqtt.client_id = "a-b"; }),
       true, false, false},
      {"mqtt id with dash", with(mqtt_config(), [](auto& c) { c.victron_mqtt.device_id = "CORV-1"; }), true,
       false, std::nullopt},
      {"mqtt empty id", with(mqtt_config(), [](auto& c) { c.victron_mqtt.device_id = ""; }), true, false,
       std::nullopt},
      {"mqtt localhost", with(mqtt_config(), [](auto& c) { c.victron_mqtt.broker_host = "localhost"; }), true,
       false, std::nullopt},
      {"mqtt port 1884", with(mqtt_config(), [](auto& c) { c.victron_mqtt.broker_port = 1884; }), true, false,
       std::nullopt},
      {"mqtt named instance", mqtt_config(), true, true, false},
      {"off gx", mqtt_config(), false, false, std::nullopt},
      {"modbus 0.0.0.0", with(modbus_config(), [](auto& c) { c.modbus_server.host = "0.0.0.0"; }), true,
       false, true},
      {"modbus lan host", with(modbus_config(), [](auto& c) { c.modbus_server.host = "192.168.1.5"; }), true,
       false, std::nullopt},
      {"modbus named instance", modbus_config(), true, true, std::nullopt},
      {"both transports", with(modbus_config(), [](auto& c) { c.victron_mqtt.enabled = true; }), true, false,
       std::nullopt},
      {"neither transport", with(modbus_config(), [](auto& c) { c.modbus_server.enabled = false; }), true,
       false, std::nullopt},
      {"web host ::", with(modbus_config(), [](auto& c) { c.web.host = "::"; }), true, false, std::nullopt},
      {"web host localhost", with(mqtt_config(), [](auto& c) { c.web.host = "localhost"; }), true, false,
       std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto plan = ControlPanelPlan::for_backend(dir.path(), c.config, c.on_gx, c.named);
    // Stops the test on a mismatch, so the dereferences below run only when the plan and the
    // expected value both exist.
    ASSERT_EQ(plan.has_value(), c.modbus.has_value()) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->modbus_identity, *c.modbus) << c.name;
    EXPECT_EQ(plan->named_instance, c.named) << c.name;
    EXPECT_TRUE(plan->enabled) << c.name;
    // The same for each planned case, whatever ports the configuration names.
    EXPECT_EQ(plan->listener_port, 1) << c.name;
    EXPECT_EQ(plan->web_port, c.config.web.port) << c.name;
  }
}

TEST(ControlPanelPlan, DigestAndAddressComeFromTheIdentityText) {
  TempDir dir;
  auto mqtt = ControlPanelPlan::for_backend(dir.path(), mqtt_config(), true, false);
  ASSERT_TRUE(mqtt);
  // The device id is hashed bare, while the Modbus identity below puts "modbus:" in front of the
  // directory.
  EXPECT_EQ(mqtt->digest, sha_hex("CORVANE00001"));
  EXPECT_EQ(mqtt->address[0], 127);
  EXPECT_EQ(mqtt->address[1], 77);
  // Two padded digits per octet: a digest starting 0a05 gives octets 10 and 5, which would print
  // as "a5" without the padding.
  EXPECT_EQ(fmt::format("{:02x}{:02x}", mqtt->address[2], mqtt->address[3]), mqtt->digest.substr(0, 4));

  TempDir other;
  // The same configuration with two directories, so only the path can make the digests differ.
  auto a = ControlPanelPlan::for_backend(dir.path(), modbus_config(), true, false);
  auto b = ControlPanelPlan::for_backend(other.path(), modbus_config(), true, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->digest, sha_hex("modbus:" + dir.path().string()));
  EXPECT_NE(a->digest, b->digest);
}

TEST(ControlPanelPlan, MarkerDisablesThePlan) {
  TempDir dir;
  dir.write("gx-management.disabled", "disabled\n");
  auto plan = ControlPanelPlan::for_backend(dir.path(), mqtt_config(), true, false);
  // The marker still yields a plan, only with enabled off. Its digest and address remain
  // available, which removing an installed route relies on.
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->enabled);
}

TEST(ControlPanelPlan, MatchesBackendComparesIdentityAndWebPort) {
  TempDir dir;
  auto plan = ControlPanelPlan::for_backend(dir.path(), mqtt_config(), true, false);
  ASSERT_TRUE(plan);
  auto c = mqtt_config();
  EXPECT_TRUE(plan->matches_backend(c));
  c.victron_mqtt.client_id = "other-client";
  EXPECT_TRUE(plan->matches_backend(c));
  // Starts again from the baseline, so that each comparison differs in one setting only.
  c = mqtt_config();
  // The sum is an int after promotion, hence the cast back to the port's type.
  c.web.port = static_cast<std::uint16_t>(c.web.port + 1);
  EXPECT_FALSE(plan->matches_backend(c));
  c = mqtt_config();
  c.victron_mqtt.device_id = "CORVANE00002";
  EXPECT_FALSE(plan->matches_backend(c));
  EXPECT_FALSE(plan->matches_backend(modbus_config()));
}

TEST(ControlPanelStatus, WritesKeysInOrderWithTheClockTime) {
  TempDir dir;
  auto plan = ControlPanelPlan::for_backend(dir.path(), mqtt_config(), true, false);
  ASSERT_TRUE(plan);
  testing::FakeClock clock;  // 2024-05-01T12:00:00Z
  write_control_panel_status(*plan, "unavailable", std::string("boom"), clock);
  // Compares the whole file, which fixes the key order, the two-space indent and the absence of a
  // final line break.
  EXPECT_EQ(TempDir::read(dir / "gx-management-status.json"),
            fmt::format("{{\n  \"state\": \"unavailable\",\n  \"reason\": \"boom\",\n  \"address\": \"{}\",\n"
                        "  \"web_port\": {},\n  \"checked_at\": \"2024-05-01T12:00:00+00:00\"\n}}",
                        dotted_address(*plan), plan->web_port));
  // The clock started on a whole second, printed without a fraction; 250 ms later the time gains
  // ".250".
  clock.advance(std::chrono::milliseconds(250));
  write_control_panel_status(*plan, "ready", std::nullopt, clock);
  auto text = TempDir::read(dir / "gx-management-status.json");
  // A missing reason is written as null; the key itself stays.
  EXPECT_NE(text.find("\"reason\": null"), std::string::npos);
  EXPECT_NE(text.find("\"checked_at\": \"2024-05-01T12:00:00.250+00:00\""), std::string::npos);
}

TEST(SiteText, GoldenText) {
  ControlPanelPlan plan;
  plan.digest = std::string(64, 'a');
  plan.data_dir = "/data/corvane";
  plan.address = {127, 77, 18, 201};
  plan.listener_port = 40123;
  // Compared byte for byte, so any change to the rendered site has to be made here too. The
  // address appears in both listen and proxy_pass, and the listener port 40123 in both the route
  // header and proxy_pass. The header line's layout matters beyond this test, because the nginx
  // fixture's wrapper finds that line with a sed pattern.
  const std::string expected =
      "# Corvane managed route v1 " + std::string(64, 'a') +
      "\n"
      "server {\n"
      "    listen 127.77.18.201:80;\n"
      "    server_name _;\n"
      "    allow 127.0.0.0/8;\n"
      "    deny all;\n"
      "    access_log off;\n"
      "    error_log /dev/null;\n"
      "    server_tokens off;\n"
      "    client_max_body_size 100m;\n"
      "    client_body_timeout 30s;\n"
      "    gzip off;\n"
      "    location = /.corvane-gx-route {\n"
      "        add_header X-Corvane-Route " +
      std::string(64, 'a') +
      ":40123;\n"
      "        return 200 \"Corvane management route\\n\";\n"
      "    }\n"
      "    location = /firmware.bin {\n"
      "        default_type text/plain;\n"
      "        return 501 \"Corvane is not a Victron EV Charging Station and cannot install Victron EVCS "
      "firmware.\\n\";\n"
      "    }\n"
      "    location / {\n"
      "        proxy_pass http://127.77.18.201:40123;\n"
      "        proxy_http_version 1.1;\n"
      "        proxy_set_header Connection \"\";\n"
      "        proxy_set_header X-Real-IP $remote_addr;\n"
      "        proxy_buffering off;\n"
      "        proxy_request_buffering off;\n"
      "        proxy_cache off;\n"
      "        proxy_redirect off;\n"
      "        proxy_connect_timeout 5s;\n"
      "        proxy_read_timeout 40s;\n"
      "        proxy_send_timeout 30s;\n"
      "    }\n"
      "}\n";
  // The second argument becomes the port after "listen", which lets the nginx fixture use a free
  // port instead of 80.
  EXPECT_EQ(nginx::render_site_text(plan, 80), expected);
  // The sentence up to its full stop is 86 bytes, so the line break written after it in the site
  // text is not counted.
  EXPECT_EQ(nginx::kFirmwareText.size(), 86u);
}

}  // namespace
}  // namespace corvane::gx_management
