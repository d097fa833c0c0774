// The charger integration's connection checks that validation, the adapter
// factory and the integration probe share.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/address_checks.hpp"
#include "config/integration_checks.hpp"
#include "config/model.hpp"
#include "config/validate.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

namespace in = config::integration;

// The expected words are spelled out here instead of taken from the checks' headers, so changing a
// text the owner reads fails these tests until it is changed here as well.
constexpr const char* kHost = "Must be an IP address, such as 192.168.1.100";
constexpr const char* kPort = "Must be a port from 1 to 65535";
constexpr const char* kTimeout = "charger_integration.timeout_ms";
constexpr const char* kStale = "charger_integration.stale_after_ms";
constexpr const char* kUrl = "charger_integration.url";
constexpr const char* kMissing = "Enter the charger's local HTTP address, such as http://192.168.1.50";
constexpr const char* kUnreadable =
    "Enter the charger's address as http:// and its IP address or host name, such as http://192.168.1.50";
constexpr const char* kUrlPort =
    "The port in the charger's address must be a number from 1 to 65535; leave it out for port 80";
// Only for hosts made of digits and dots. Such a host is not taken as a name, so a host of just
// 300 gets these words, while warp2.local passes.
constexpr const char* kOriginIpv4 =
    "Use four numbers from 0 to 255 for an IPv4 address, such as http://192.168.1.50, or the charger's host "
    "name";
constexpr const char* kScheme =
    "Start the charger's address with http://, such as http://192.168.1.50: the charger is reached over "
    "plain HTTP";
constexpr const char* kUserPart =
    "Leave the user name and password out of the charger's address (the part before @)";
constexpr const char* kPath =
    "Remove what follows the host and port in the charger's address (a path, ? or #), such as "
    "http://192.168.1.50";
constexpr const char* kUser = "charger_integration.username";
constexpr const char* kPassword = "charger_integration.password";
constexpr const char* kId = "charger_integration.charger_id";
constexpr const char* kEaseeSerial =
    "Enter the charger's serial number as the Easee app shows it: 6 to 32 capital letters and digits, such "
    "as EH123456";
constexpr const char* kZaptecUuid =
    "Enter the charger's ID as the Zaptec portal shows it, a UUID such as "
    "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

in::WarpHttp warp(std::string url, std::string user = "", std::string password = "") {
  return in::WarpHttp{std::move(url), std::move(user), std::move(password)};
}

// The time limits are set by name because the model and the two switches stand between the ID and
// them in the struct, and those keep their defaults.
in::EaseeCloud easee(std::string id, std::uint64_t timeout = 20000, std::uint64_t stale = 90000) {
  in::EaseeCloud e{"me@example.com", "pw", std::move(id)};
  e.timeout_ms = timeout;
  e.stale_after_ms = stale;
  return e;
}

// Validation returns one refusal, the first it meets, so a row with two faults also pins the order
// of the checks. The Peblar row with port 0 and timeout 1 must name the port, https with
// credentials must name the scheme, and a blank Easee user goes before a malformed serial. Where a
// row is about one setting, its other values must stay valid, or a different refusal could come
// first.
TEST(ChargerIntegrationChecks, FieldsAndMessages) {
  struct Row {
    const char* name;
    ChargerIntegration integration;
    const char* field;  // "" when accepted
    const char* message;
  };
  // Local chargers take a timeout of 100 to 10000 and a stale time of 100 to 60000 that is not
  // below the timeout, so 10000/10000 just passes. The comparison with the timeout comes before
  // the range: with timeout 3000, a stale time of 99 is told "at least the request timeout
  // (3000)", not the range. Cloud limits differ: a timeout up to 30000, and for Easee a stale time
  // from 60000 to 300000. A password without a user name is reported on the user name, the field
  // left to fill in.
  const Row rows[] = {
      {"dummy", in::Dummy{}, "", ""},
      {"alfen", in::Alfen{}, "", ""},
      {"Peblar REST", in::PeblarHttp{"http://10.0.0.2", "t"}, "charger_integration.type",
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
      {"KEBA without an address", in::KebaModbus{""}, "charger_integration.host", kHost},
      {"Peblar port 0, before its timing", in::PeblarModbus{"10.0.0.9", 0, 255, 1},
       "charger_integration.port", kPort},
      {"Peblar leading zero", in::PeblarModbus{"10.0.0.09"}, "charger_integration.host", kHost},
      // HTTP chargers: each refusal says what is wrong.
      {"WARP plain origin", warp("http://192.168.1.20"), "", ""},
      {"WARP with a trailing slash and a port", warp("http://192.168.1.20:8080/"), "", ""},
      {"WARP scheme in capitals", warp("HTTP://192.168.1.20"), "", ""},
      {"WARP without an address", warp(" "), kUrl, kMissing},
      {"WARP with a path", warp("http://192.168.1.20/api"), kUrl, kPath},
      {"WARP with two slashes", warp("http://192.168.1.20//"), kUrl, kPath},
      {"WARP over https", warp("https://192.168.1.20"), kUrl, kScheme},
      {"WARP over ftp", warp("ftp://192.168.1.20"), kUrl, kScheme},
      {"WARP with credentials", warp("http://u:p@192.168.1.20"), kUrl, kUserPart},
      {"WARP with an empty user part", warp("http://@192.168.1.20"), kUrl, kUserPart},
      {"https with credentials: the scheme first", warp("https://u:p@192.168.1.20"), kUrl, kScheme},
      {"WARP with a query", warp("http://192.168.1.20/?a=1"), kUrl, kPath},
      {"WARP with an empty query", warp("http://192.168.1.20?"), kUrl, kPath},
      {"WARP with a fragment", warp("http://192.168.1.20#x"), kUrl, kPath},
      {"WARP not a URL", warp("192.168.1.20"), kUrl, kUnreadable},
      // A host of digits and dots is an IPv4 address or nothing.
      {"WARP octet above 255", warp("http://192.168.1.300"), kUrl, kOriginIpv4},
      {"WARP octet above 255, with a port", warp("http://192.168.1.300:8080/"), kUrl, kOriginIpv4},
      {"WARP three numbers", warp("http://1.2.3"), kUrl, kOriginIpv4},
      {"WARP one number", warp("http://300"), kUrl, kOriginIpv4},
      {"WARP leading zero", warp("http://192.168.01.5"), kUrl, kOriginIpv4},
      {"WARP host name with digits", warp("http://warp2.local"), "", ""},
      {"WARP IPv6", warp("http://[fd00::50]:80"), "", ""},
      {"WARP IPv6 not closed", warp("http://[fd00::50"), kUrl, kUnreadable},
      {"WARP IPv6 not an address", warp("http://[fd00::5z]"), kUrl, kUnreadable},
      {"WARP mistyped scheme", warp("http//192.168.1.50"), kUrl, kUnreadable},
      {"WARP without host", warp("http://"), kUrl, kUnreadable},
      {"WARP without host, with a port", warp("http://:8080"), kUrl, kUnreadable},
      {"WARP host with a space", warp("http://war p.local"), kUrl, kUnreadable},
      {"WARP host with a percent sign", warp("http://war%20p.local"), kUrl, kUnreadable},
      {"WARP host with a backslash", warp("http://10.0.0.4\\api"), kUrl, kUnreadable},
      {"WARP password without user", warp("http://10.0.0.3", "", "pw"), kUser,
       "Enter the user name that goes with the password, or leave both empty when the charger asks for none"},
      {"WARP user and password", warp("http://10.0.0.3", "admin", "pw"), "", ""},
      {"WARP user without password", warp("http://10.0.0.3", "admin", ""), "", ""},
      {"WARP user of 129 bytes", warp("http://10.0.0.3", std::string(129, 'u'), "pw"), kUser,
       "Too long: a user name takes at most 128 bytes"},
      {"WARP password of 257 bytes", warp("http://10.0.0.3", "admin", std::string(257, 'p')), kPassword,
       "Too long: a password takes at most 256 bytes"},
      {"WARP meter 8",
       [] {
         // The helper has no argument for the meter index, so a lambda run on the spot sets it. 8
         // is the first value past the range of 0 to 7.
         auto w = warp("http://10.0.0.3");
         w.meter_index = 8;
         return w;
       }(),
       "charger_integration.meter_index", "Must be between 0 and 7"},
      {"go-e stale below timeout", in::GoeHttp{"http://10.0.0.4", 3000, 2999}, kStale,
       "Must be at least the request timeout (3000)"},
      {"go-e timeout 30000", in::GoeHttp{"http://10.0.0.4", 30000, 60000}, kTimeout,
       "Must be between 100 and 10000"},
      {"WARP stale 300000",
       [] {
         // 300000 is the highest stale time the Easee rows accept; a local charger stops at 60000.
         auto w = warp("http://10.0.0.3");
         w.stale_after_ms = 300000;
         return w;
       }(),
       kStale, "Must be between 100 and 60000"},
      // Clouds.
      {"Easee upper-case serial", easee("EH123456"), "", ""},
      {"Easee lower-case serial", easee("EH12345a"), kId, kEaseeSerial},
      {"Easee short serial", easee("EH123"), kId, kEaseeSerial},
      {"Easee blank user", in::EaseeCloud{" ", "pw", "EH123456"}, kUser,
       "Enter the user name of the approved Easee account"},
      {"Easee user of 255 bytes", in::EaseeCloud{std::string(255, 'u'), "pw", "EH123456"}, kUser,
       "Too long: a user name takes at most 254 bytes"},
      {"Easee user of 254 bytes", in::EaseeCloud{std::string(254, 'u'), "pw", "EH123456"}, "", ""},
      {"Easee empty password", in::EaseeCloud{"u", "", "EH123456"}, kPassword,
       "Enter the password of the Easee account"},
      {"Easee password of 513 bytes", in::EaseeCloud{"u", std::string(513, 'p'), "EH123456"}, kPassword,
       "Too long: a password takes at most 512 bytes"},
      {"Easee blank user and a bad serial: the user first", in::EaseeCloud{"", "pw", "eh1"}, kUser,
       "Enter the user name of the approved Easee account"},
      {"Easee stale below 60000", easee("EH123456", 20000, 59999), kStale,
       "Must be between 60000 and 300000"},
      {"Easee timeout 30000, stale 300000", easee("EH123456", 30000, 300000), "", ""},
      {"Zaptec UUID", in::ZaptecCloud{"u", "p", "C0FFEE00-0000-4000-8000-000000000000"}, "", ""},
      {"Zaptec id not a UUID", in::ZaptecCloud{"u", "p", "ZAP123"}, kId, kZaptecUuid},
      {"Zaptec blank user", in::ZaptecCloud{"\t", "p", "ZAP123"}, kUser,
       "Enter the user name of the Zaptec API service account"},
      {"Zaptec empty password", in::ZaptecCloud{"u", "", "ZAP123"}, kPassword,
       "Enter the password of the Zaptec API service account"},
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

// One rule for every port: written in a charger's address, or held as a
// number by a Modbus charger, the Alfen connection, the web interface, the
// EVCS server, GX readings and MQTT. 65536 and a port that is no number
// exist only as text (the readers refuse them as numbers).
TEST(ChargerIntegrationChecks, PortsAreOneTo65535Everywhere) {
  struct Row {
    // nullptr and "" differ: no colon at all is accepted, but a colon with nothing after it is
    // refused.
    const char* written;  // after the colon; nullptr: no port written
    int number;           // as a port setting holds it; -1: no such number
    bool ok;
  };
  // 080 is accepted as text, though a leading zero is refused in an IPv4 address. The last row has
  // twenty digits and exceeds the largest 64-bit number, 18446744073709551615, so it checks that
  // overflow ends in a refusal and does not wrap to some port in range.
  const Row rows[] = {
      {"0", 0, false},        {"1", 1, true},
      {"65535", 65535, true}, {"65536", -1, false},
      {nullptr, -1, true},    {"", -1, false},
      {"80a", -1, false},     {"-1", -1, false},
      {"080", -1, true},      {"99999999999999999999", -1, false},
  };
  using SetPort = void (*)(Config&, std::uint16_t);
  // Each name is both the trace text and the field the refusal must carry, so it has to match the
  // setting its lambda changes. The lambdas capture nothing, which lets them convert to the plain
  // function pointer SetPort.
  const std::pair<const char*, SetPort> settings[] = {
      {"web.port", [](Config& c, std::uint16_t p) { c.web.port = p; }},
      {"modbus_server.port", [](Config& c, std::uint16_t p) { c.modbus_server.port = p; }},
      {"victron_gx.port", [](Config& c, std::uint16_t p) { c.victron_gx.port = p; }},
      {"victron_mqtt.broker_port",
       [](Config& c, std::uint16_t p) {
         c.modbus_server.enabled = false;
         c.victron_mqtt.enabled = true;
         c.victron_mqtt.broker_port = p;
       }},
      {"modbus.port", [](Config& c, std::uint16_t p) { c.modbus.port = p; }},
  };
  // Nothing is created in this directory, so the alfen-eve.yaml path handed to validate_config
  // leads to no file. RetiredRegisterMap below shows that check_retired_alfen_definition refuses
  // even a directory at such a path.
  corvane::testing::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written ? row.written : "(none)");
    // port_in_text sees only what follows the colon, and the row without a port has no text to
    // pass: a string or string view must not be made from nullptr.
    if (row.written) {
      EXPECT_EQ(port_in_text(row.written).has_value(), row.ok);
    }
    const std::string url = row.written ? std::string("http://10.0.0.4:") + row.written : "http://10.0.0.4";
    for (const ChargerIntegration& http :
         {ChargerIntegration(in::GoeHttp{url}), ChargerIntegration(warp(url))}) {
      auto r = validate_charger_integration(http);
      EXPECT_EQ(static_cast<bool>(r), row.ok);
      if (!r) {
        EXPECT_EQ(r.error().field(), kUrl);
        EXPECT_EQ(r.error().message(), kUrlPort);
      }
    }
    // Rows without a number must stop here. The cast below would turn -1 into 65535, a valid port,
    // and the refused texts would then be compared with a port that passes.
    if (row.number < 0) continue;
    const auto port = static_cast<std::uint16_t>(row.number);
    EXPECT_EQ(is_port(port), row.ok);
    auto keba = validate_charger_integration(in::KebaModbus{"10.0.0.7", port});
    EXPECT_EQ(static_cast<bool>(keba), row.ok);
    if (!keba) {
      EXPECT_EQ(keba.error().field(), "charger_integration.port");
      EXPECT_EQ(keba.error().message(), kPort);
    }
    for (const auto& [field, set] : settings) {
      SCOPED_TRACE(field);
      // Starting from the defaults for every setting leaves the port just set as the only value
      // that can be refused; a 0 left over from an earlier entry could be reported in its place.
      Config c = Config::default_config();
      set(c, port);
      auto r = validate_config(c, dir / "alfen-eve.yaml");
      EXPECT_EQ(static_cast<bool>(r), row.ok);
      if (!r) {
        EXPECT_EQ(r.error().field(), field);
        EXPECT_EQ(r.error().message(), kPort);
      }
    }
  }
}

// A charger password left empty that no saved one filled: where the owner
// meant to keep the saved one (the charger in force is of the same kind,
// or settings recovery holds none), the words say to type it again.
TEST(ChargerIntegrationChecks, AnEmptyPasswordIsToBeTypedAgainWhereOneWasSaved) {
  // The password is the only fault in zaptec and easee: user and ID are valid, so the refusal is
  // about the password. saved_zaptec has the same charger ID but another user, which makes it a
  // different account.
  const ChargerIntegration zaptec = in::ZaptecCloud{"svc", "", "c0ffee00-0000-4000-8000-000000000000"};
  const ChargerIntegration saved_zaptec = in::ZaptecCloud{"other", "pw", "c0ffee00-0000-4000-8000-000000000000"};
  const ChargerIntegration easee = in::EaseeCloud{"me", "", "EH123456"};
  const ChargerIntegration keba = in::KebaModbus{"10.0.0.7"};
  struct Row {
    const char* name;
    const ChargerIntegration& next;
    const ChargerIntegration& stored;
    bool recovery;
    const char* message;
  };
  // Outside recovery the kind decides: Zaptec over a saved Zaptec asks to type the password again,
  // while Zaptec over KEBA and Easee over Zaptec keep the refusal as validation worded it. In
  // recovery the second row gets the recovery words although the stored charger is a KEBA.
  const Row rows[] = {
      {"another Zaptec account", zaptec, saved_zaptec, false,
       "Type the password again: the saved one is kept only for the same account and charger"},
      {"a Zaptec in settings recovery", zaptec, keba, true,
       "Type the password again: in settings recovery Corvane holds no saved password for this charger"},
      {"a first Zaptec", zaptec, keba, false, "Enter the password of the Zaptec API service account"},
      {"an Easee in place of a Zaptec", easee, saved_zaptec, false, "Enter the password of the Easee account"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto refused = validate_charger_integration(row.next);
    ASSERT_FALSE(refused);
    const AppError said = password_refusal_in_words(refused.error(), row.next, row.stored, row.recovery);
    EXPECT_EQ(said.field(), "charger_integration.password");
    EXPECT_EQ(said.message(), row.message);
  }
  // Another refusal, and a password that was typed, stay as they are.
  const ChargerIntegration typed = in::ZaptecCloud{"svc", "pw", "no-uuid"};
  // Here a password is typed and the ID is wrong. Even with recovery set, the refusal of the ID
  // must come through unchanged.
  auto other = validate_charger_integration(typed);
  ASSERT_FALSE(other);
  EXPECT_EQ(password_refusal_in_words(other.error(), typed, saved_zaptec, true).message(), kZaptecUuid);
  // This error is on the password field, but saved_zaptec carries "pw". The field alone therefore
  // does not call for other words; the password must also be empty.
  const AppError long_password = AppError::validation("charger_integration.password", "Too long");
  EXPECT_EQ(password_refusal_in_words(long_password, saved_zaptec, saved_zaptec, true).message(), "Too long");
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

// Four forms are accepted, with hex digits in either case: hyphens, 32 bare digits, braces, and
// the urn:uuid: prefix.
TEST(ChargerIntegrationChecks, UuidForms) {
  for (const char* ok :
       {"c0ffee00-0000-4000-8000-000000000000", "C0FFEE0000004000800000000000000A",
        "{c0ffee00-0000-4000-8000-000000000000}", "urn:uuid:c0ffee00-0000-4000-8000-000000000000"}) {
    EXPECT_TRUE(is_uuid(ok)) << ok;
  }
  // Besides the empty text these have one fault each: a digit short, a g among the hex digits, the
  // first hyphen one place late with the length still 36, and a brace left open.
  for (const char* bad : {"", "c0ffee00-0000-4000-8000-00000000000", "c0ffee00-0000-4000-8000-00000000000g",
                          "c0ffee000-000-4000-8000-000000000000", "{c0ffee00-0000-4000-8000-000000000000"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

// Anything at the retired path, even a directory, is refused; the content
// is never looked at.
TEST(ChargerIntegrationChecks, RetiredRegisterMap) {
  corvane::testing::TempDir dir;
  // The path is free at first and passes; the same path is refused once a directory stands there.
  EXPECT_TRUE(check_retired_alfen_definition(dir / "alfen-eve.yaml"));
  std::filesystem::create_directory(dir / "alfen-eve.yaml");
  auto r = check_retired_alfen_definition(dir / "alfen-eve.yaml");
  ASSERT_FALSE(r);
  // The message names the fixed place under /data/chargers, not the temporary path handed in.
  EXPECT_EQ(
      r.error().to_string(),
      "Configuration error: Custom Modbus profiles have been retired. Remove /data/chargers/alfen-eve.yaml "
      "and use the built-in Alfen integration.");
}

}  // namespace
}  // namespace corvane::config
