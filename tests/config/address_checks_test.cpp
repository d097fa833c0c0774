// The address settings a save checks beside Config::validate.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/address_checks.hpp"

namespace corvane::config {
namespace {

TEST(AddressForms, Ipv4HostNameAndPeer) {
  struct Row {
    std::string_view text;
    // In these rows peer is true wherever ipv4 or host_name is, and also for the IPv6 texts that
    // neither of those takes, bare or in brackets.
    bool ipv4, host_name, peer;
  };
  for (const auto& r : std::initializer_list<Row>{
           {"192.168.1.100", true, false, true},
           {"0.0.0.0", true, false, true},
           {"255.255.255.255", true, false, true},
           {"300.1.2.3", false, false, false},
           {"192.168.1", false, false, false},
           {"192.168.01.1", false, false, false},
           {"1.2.3.4.5", false, false, false},
           {" 192.168.1.100", false, false, false},
           {"192.168.1.100 ", false, false, false},
           {"::", false, false, true},
           {"fe80::1", false, false, true},
           {"[::1]", false, false, true},
           {"[192.168.1.1]", false, false, false},
           {"fe80::1%eth0", false, false, false},
           {"venus.local", false, true, true},
           {"venus.local.", false, true, true},
           {"gx", false, true, true},
           {"my-gx-2", false, true, true},
           {"-gx", false, false, false},
           {"gx-", false, false, false},
           {"gx..local", false, false, false},
           {"gx_local", false, false, false},
           {"gx local", false, false, false},
           {"", false, false, false},
           {"http://gx", false, false, false},
           {"gx:1883", false, false, false},
       }) {
    EXPECT_EQ(is_ipv4_address(r.text), r.ipv4) << r.text;
    EXPECT_EQ(is_host_name(r.text), r.host_name) << r.text;
    EXPECT_EQ(is_host_or_ip(r.text), r.peer) << r.text;
  }
  // A label may have 63 characters and no more.
  EXPECT_TRUE(is_host_name(std::string(63, 'a') + ".local"));
  EXPECT_FALSE(is_host_name(std::string(64, 'a') + ".local"));
  std::string long_name;
  // 51 times five characters is 255, and the two added below make 257. No label is longer than
  // four characters, so only the total length can cause the refusal.
  for (int i = 0; i < 51; ++i) long_name += "abcd.";
  long_name += "ab";  // 257 characters
  EXPECT_FALSE(is_host_name(long_name));
}

TEST(AddressSettings, FirstBadAddressWithItsField) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string_view field;  // empty when the configuration passes
    std::string_view message;
  };
  // Neither web.host nor modbus.ip takes a name, while victron_gx.ip takes one and may also stay
  // empty.
  const Case cases[] = {
      {"defaults", [](Config&) {}, "", ""},
      {"web host out of range", [](Config& c) { c.web.host = "300.1.2.3"; }, "web.host", kListenMessage},
      {"web host name", [](Config& c) { c.web.host = "localhost"; }, "web.host", kListenMessage},
      {"web host empty", [](Config& c) { c.web.host = ""; }, "web.host", kListenMessage},
      {"web host with blanks", [](Config& c) { c.web.host = " 0.0.0.0"; }, "web.host", kListenMessage},
      {"web host IPv6", [](Config& c) { c.web.host = "::"; }, "", ""},
      {"Alfen IP out of range", [](Config& c) { c.modbus.ip = "300.1.1.1"; }, "modbus.ip", kIpv4Message},
      {"Alfen IP as a name", [](Config& c) { c.modbus.ip = "alfen.local"; }, "modbus.ip", kIpv4Message},
      {"unused Modbus IP of another charger",
       [](Config& c) {
         // The same address is refused above under the default integration; with Dummy in its
         // place nothing uses modbus.ip, and it passes.
         c.charger_integration = ChargerIntegration(integration::Dummy{});
         c.modbus.ip = "300.1.1.1";
       },
       "", ""},
      {"EVCS server host", [](Config& c) { c.modbus_server.host = "0.0.0.300"; }, "modbus_server.host",
       kHostMessage},
      {"GX address out of range", [](Config& c) { c.victron_gx.ip = "300.1.1.1"; }, "victron_gx.ip",
       kHostMessage},
      {"GX address as a name", [](Config& c) { c.victron_gx.ip = "venus.local"; }, "", ""},
      {"GX address left empty", [](Config& c) { c.victron_gx.ip = ""; }, "", ""},
      {"broker host", [](Config& c) { c.victron_mqtt.broker_host = "gx/local"; }, "victron_mqtt.broker_host",
       kHostMessage},
      {"management address", [](Config& c) { c.victron_mqtt.management_ip = "1.2.3.4.5"; },
       "victron_mqtt.management_ip", kHostMessage},
      {"web host first",
       [](Config& c) {
         // Both fields are bad, and the one error returned must be for web.host, which pins the
         // order of the checks.
         c.web.host = "1.1.1";
         c.victron_gx.ip = "1.1.1";
       },
       "web.host", kListenMessage},
  };
  for (const auto& tc : cases) {
    // A fresh configuration for each case keeps one change from reaching the next.
    Config c = Config::default_config();
    tc.change(c);
    auto r = check_address_settings(c);
    // A passing result holds no error to compare, so the loop moves on; the streamed r.error() is
    // evaluated only when the expectation fails.
    if (tc.field.empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Validation) << tc.name;
    EXPECT_EQ(r.error().field(), tc.field) << tc.name;
    EXPECT_EQ(r.error().message(), tc.message) << tc.name;
  }
}

}  // namespace
}  // namespace corvane::config
