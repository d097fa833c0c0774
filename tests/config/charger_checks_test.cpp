// The charger integration's connection checks that validation, the adapter
// factory and the integration probe share.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/integration_checks.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

namespace in = config::integration;

constexpr const char* kHost = "Enter the charger IP address and a nonzero TCP port";
constexpr const char* kTimeout = "charger_integration.timeout_ms";
constexpr const char* kStale = "charger_integration.stale_after_ms";
constexpr const char* kOrigin = "Must be an HTTP origin";
constexpr const char* kOriginIpv4 =
    "Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger's host "
    "name";
constexpr const char* kBareOrigin =
    "Use the charger's local HTTP origin without credentials, path, query or fragment";
constexpr const char* kEasee =
    "Enter an approved Easee account, password and uppercase charger serial number";
constexpr const char* kZaptec = "Enter the Zaptec API service account credentials and charger UUID";
constexpr const char* kWarp = "WARP requires a username with its password and a meter index from 0 to 7";

in::WarpHttp warp(std::string url, std::string user = "", std::string password = "") {
  return in::WarpHttp{std::move(url), std::move(user), std::move(password)};
}

in::EaseeCloud easee(std::string id, std::uint64_t timeout = 20000, std::uint64_t stale = 90000) {
  in::EaseeCloud e{"me@example.com", "pw", std::move(id)};
  e.timeout_ms = timeout;
  e.stale_after_ms = stale;
  return e;
}

TEST(ChargerIntegrationChecks, FieldsAndMessages) {
  struct Row {
    const char* name;
    ChargerIntegration integration;
    const char* field;  // "" when accepted
    const char* message;
  };
  const Row rows[] = {
      {"dummy", in::Dummy{}, "", ""},
      {"alfen", in::Alfen{}, "", ""},
      {"Peblar REST", in::PeblarHttp{"http://10.0.0.2", "t"}, "charger_integration",
       "Peblar now uses Modbus TCP. Enable ReadWrite Modbus access on the charger and enter its IP address "
       "and "
       "TCP port in Settings. The saved REST connection cannot be reused automatically."},
      // Local Modbus chargers.
      {"KEBA 10000/10000", in::KebaModbus{"10.0.0.7", 502, 10000, 10000}, "", ""},
      // Each time limit is refused on its own field, in words.
      {"KEBA stale below timeout", in::KebaModbus{"10.0.0.7", 502, 10000, 9999}, kStale,
       "Must be at least the request timeout (10000)"},
      {"KEBA stale 99 below timeout", in::KebaModbus{"10.0.0.7", 502, 3000, 99}, kStale,
       "Must be at least the request timeout (3000)"},
      {"KEBA stale above 60000", in::KebaModbus{"10.0.0.7", 502, 3000, 60001}, kStale,
       "Must be between 100 and 60000"},
      {"KEBA timeout 99", in::KebaModbus{"10.0.0.7", 502, 99, 30000}, kTimeout,
       "Must be between 100 and 10000"},
      {"KEBA timeout 10001, stale fine", in::KebaModbus{"10.0.0.7", 502, 10001, 30000}, kTimeout,
       "Must be between 100 and 10000"},
      {"Bender host name", in::BenderModbus{"bender.local"}, "charger_integration.host", kHost},
      {"Bender IPv6 literal", in::BenderModbus{"fd00::12"}, "", ""},
      {"Bender bracketed IPv6", in::BenderModbus{"[fd00::12]"}, "charger_integration.host", kHost},
      {"Peblar port 0, before its timing", in::PeblarModbus{"10.0.0.9", 0, 255, 1},
       "charger_integration.host", kHost},
      {"Peblar leading zero", in::PeblarModbus{"10.0.0.09"}, "charger_integration.host", kHost},
      // HTTP chargers.
      {"WARP plain origin", warp("http://192.168.1.20"), "", ""},
      {"WARP with a trailing slash and a port", warp("http://192.168.1.20:8080/"), "", ""},
      {"WARP scheme in capitals", warp("HTTP://192.168.1.20"), "", ""},
      {"WARP with a path", warp("http://192.168.1.20/api"), "charger_integration.url", kBareOrigin},
      {"WARP over https", warp("https://192.168.1.20"), "charger_integration.url", kBareOrigin},
      {"WARP with credentials", warp("http://u:p@192.168.1.20"), "charger_integration.url", kBareOrigin},
      {"WARP with a query", warp("http://192.168.1.20/?a=1"), "charger_integration.url", kBareOrigin},
      {"WARP with a fragment", warp("http://192.168.1.20#x"), "charger_integration.url", kBareOrigin},
      {"WARP not a URL", warp("192.168.1.20"), "charger_integration.url", kOrigin},
      // A host of digits and dots is an IPv4 address or nothing.
      {"WARP octet above 255", warp("http://192.168.1.300"), "charger_integration.url", kOriginIpv4},
      {"WARP octet above 255, with a port", warp("http://192.168.1.300:8080/"), "charger_integration.url",
       kOriginIpv4},
      {"WARP three numbers", warp("http://1.2.3"), "charger_integration.url", kOriginIpv4},
      {"WARP one number", warp("http://300"), "charger_integration.url", kOriginIpv4},
      {"WARP leading zero", warp("http://192.168.01.5"), "charger_integration.url", kOriginIpv4},
      {"WARP host name with digits", warp("http://warp2.local"), "", ""},
      {"WARP IPv6", warp("http://[fd00::50]:80"), "", ""},
      {"WARP mistyped scheme", warp("http//192.168.1.50"), "charger_integration.url", kOrigin},
      {"WARP without host", warp("http://"), "charger_integration.url", kOrigin},
      {"WARP port out of range", warp("http://192.168.1.20:70000"), "charger_integration.url", kOrigin},
      {"WARP password without user", warp("http://10.0.0.3", "", "pw"), "charger_integration", kWarp},
      {"WARP user and password", warp("http://10.0.0.3", "admin", "pw"), "", ""},
      {"WARP user of 129 bytes", warp("http://10.0.0.3", std::string(129, 'u'), "pw"), "charger_integration",
       kWarp},
      {"WARP meter 8",
       [] {
         auto w = warp("http://10.0.0.3");
         w.meter_index = 8;
         return w;
       }(),
       "charger_integration", kWarp},
      {"go-e stale below timeout", in::GoeHttp{"http://10.0.0.4", 3000, 2999}, kStale,
       "Must be at least the request timeout (3000)"},
      {"go-e timeout 30000", in::GoeHttp{"http://10.0.0.4", 30000, 60000}, kTimeout,
       "Must be between 100 and 10000"},
      {"WARP stale 300000",
       [] {
         auto w = warp("http://10.0.0.3");
         w.stale_after_ms = 300000;
         return w;
       }(),
       kStale, "Must be between 100 and 60000"},
      // Clouds.
      {"Easee upper-case serial", easee("EH123456"), "", ""},
      {"Easee lower-case serial", easee("EH12345a"), "charger_integration", kEasee},
      {"Easee short serial", easee("EH123"), "charger_integration", kEasee},
      {"Easee blank user", in::EaseeCloud{" ", "pw", "EH123456"}, "charger_integration", kEasee},
      {"Easee password of 513 bytes", in::EaseeCloud{"u", std::string(513, 'p'), "EH123456"},
       "charger_integration", kEasee},
      {"Easee stale below 60000", easee("EH123456", 20000, 59999), kStale,
       "Must be between 60000 and 300000"},
      {"Easee timeout 30000, stale 300000", easee("EH123456", 30000, 300000), "", ""},
      {"Zaptec UUID", in::ZaptecCloud{"u", "p", "C0FFEE00-0000-4000-8000-000000000000"}, "", ""},
      {"Zaptec id not a UUID", in::ZaptecCloud{"u", "p", "ZAP123"}, "charger_integration", kZaptec},
      {"Zaptec timeout 30001", in::ZaptecCloud{"u", "p", "c0ffee0000004000800000000000000a", 30001}, kTimeout,
       "Must be between 100 and 30000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = validate_charger_integration(row.integration);
    if (*row.field == '\0') {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
    EXPECT_EQ(r.error().field(), row.field);
    EXPECT_EQ(r.error().message(), row.message);
  }
}

// The charger's HTTP address as owners type it: what gets "http://", and
// what is left for the checks (the pages' rule).
TEST(ChargerIntegrationChecks, LocalOriginForm) {
  const std::pair<const char*, const char*> rows[] = {
      {"192.168.1.50", "http://192.168.1.50"},
      {"192.168.1.50:8080", "http://192.168.1.50:8080"},
      {" goe.local ", "http://goe.local"},
      {"fd00::50", "http://[fd00::50]"},
      {"[fd00::50]:8080", "http://[fd00::50]:8080"},
      {"192.168.1.50/", "http://192.168.1.50/"},
      {"10.0.0.4/api", "http://10.0.0.4/api"},
      {"192.168.1.300", "http://192.168.1.300"},
      {"http://10.0.0.4", "http://10.0.0.4"},
      {"HTTP://10.0.0.4/", "HTTP://10.0.0.4/"},
      {"https://10.0.0.4", "https://10.0.0.4"},
      {"http//192.168.1.50", "http//192.168.1.50"},
      {"http:/192.168.1.50", "http:/192.168.1.50"},
      {"HTTP:192.168.1.50", "HTTP:192.168.1.50"},
      {"192.168.1.50//x", "192.168.1.50//x"},
      {"192.168.1.50:", "192.168.1.50:"},
      {"u:p@10.0.0.4", "u:p@10.0.0.4"},
      {"-goe.local", "-goe.local"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& [typed, taken] : rows) EXPECT_EQ(local_origin_form(typed), taken) << typed;
}

TEST(ChargerIntegrationChecks, UuidForms) {
  for (const char* ok :
       {"c0ffee00-0000-4000-8000-000000000000", "C0FFEE0000004000800000000000000A",
        "{c0ffee00-0000-4000-8000-000000000000}", "urn:uuid:c0ffee00-0000-4000-8000-000000000000"}) {
    EXPECT_TRUE(is_uuid(ok)) << ok;
  }
  for (const char* bad : {"", "c0ffee00-0000-4000-8000-00000000000", "c0ffee00-0000-4000-8000-00000000000g",
                          "c0ffee000-000-4000-8000-000000000000", "{c0ffee00-0000-4000-8000-000000000000"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

// Anything at the retired path, even a directory, is refused; the content
// is never looked at.
TEST(ChargerIntegrationChecks, RetiredRegisterMap) {
  corvane::testing::TempDir dir;
  EXPECT_TRUE(check_retired_alfen_definition(dir / "alfen-eve.yaml"));
  std::filesystem::create_directory(dir / "alfen-eve.yaml");
  auto r = check_retired_alfen_definition(dir / "alfen-eve.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "Configuration error: Custom Modbus profiles have been retired. Remove /data/chargers/alfen-eve.yaml "
      "and use the built-in Alfen integration.");
}

}  // namespace
}  // namespace corvane::config
