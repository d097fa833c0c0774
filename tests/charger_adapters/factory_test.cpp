// The adapter factory: the family table it reads, what it checks before
// building, what it reports before an adapter exists, and the
// charging-limit check.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/factory/integration_capabilities.hpp"
#include "config/integration_checks.hpp"
#include "core/version.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::charger_adapters {
namespace {

namespace in = config::integration;
using corvane::testing::FakeClock;
using corvane::testing::TempDir;
using ports::CapabilitySupport;

config::Config with(config::ChargerIntegration integration) {
  config::Config c;
  c.charger_integration = std::move(integration);
  return c;
}

template <std::size_t... I>
std::vector<config::ChargerIntegration> every_kind(std::index_sequence<I...>) {
  return {config::ChargerIntegration(std::in_place_index<I>)...};
}

// A family added to the configuration but not to the table (or with the
// wrong kind or tag) would be served by another family's row.
TEST(ChargerFamilies, OneRowPerKindUnderTheConfigurationsTag) {
  std::set<std::size_t> kinds;
  for (const auto* family : charger_families()) EXPECT_TRUE(kinds.insert(family->kind).second) << family->tag;
  for (const auto& integration :
       every_kind(std::make_index_sequence<std::variant_size_v<config::ChargerIntegration::variant>>())) {
    const ChargerFamily& family = family_of(integration);
    EXPECT_EQ(family.kind, integration.kind());
    EXPECT_EQ(family.tag, integration.tag());
    EXPECT_TRUE(family.capabilities && family.build) << family.tag;
  }
}

class FactoryTest : public ::testing::Test {
 protected:
  std::filesystem::path nothing() const { return dir / "alfen-eve.yaml"; }
  std::filesystem::path leftover() const { return dir.write("left/alfen-eve.yaml", "x"); }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(FactoryTest, CapabilitiesOfEachIntegration) {
  constexpr auto S = CapabilitySupport::Supported;
  constexpr auto U = CapabilitySupport::Unsupported;
  constexpr auto Q = CapabilitySupport::Unknown;
  struct Row {
    const char* name;
    config::ChargerIntegration integration;
    std::optional<float> step;  // range 6..32 A with this step
    bool require_all;
    std::array<CapabilitySupport, 5> support;  // limit, enabled, phases, energy, read-back
    bool guidance;
  };
  const Row rows[] = {
      {"dummy", in::Dummy{}, 0.1f, false, {S, S, Q, S, S}, true},
      {"easee", in::EaseeCloud{}, 1.0f, true, {S, S, U, S, U}, true},
      {"zaptec", in::ZaptecCloud{}, 0.1f, true, {S, S, U, U, U}, true},
      {"bender", in::BenderModbus{}, 1.0f, true, {S, S, U, S, U}, true},
      {"keba", in::KebaModbus{}, 0.001f, true, {S, S, Q, S, Q}, true},
      {"warp", in::WarpHttp{}, 0.001f, true, {S, S, U, S, U}, true},
      {"go-e", in::GoeHttp{}, 1.0f, true, {S, S, S, S, S}, true},
      {"peblar", in::PeblarModbus{}, 0.001f, true, {S, S, U, S, S}, true},
      {"peblar rest", in::PeblarHttp{}, std::nullopt, false, {Q, Q, Q, Q, Q}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = integration_capabilities(with(row.integration), nothing());
    if (row.step) {
      EXPECT_EQ(c.current_range, (ports::CurrentRange{6.0f, 32.0f, *row.step}));
    } else {
      EXPECT_EQ(c.current_range, std::nullopt);
    }
    EXPECT_EQ(c.required_telemetry,
              (ports::RequiredTelemetry{row.require_all, row.require_all, row.require_all}));
    EXPECT_EQ((std::array{c.current_limit, c.charging_enabled, c.phase_switching, c.lifetime_energy,
                          c.phase_readback}),
              row.support);
    EXPECT_EQ(c.phase_switch_guidance.has_value(), row.guidance);
  }
  EXPECT_EQ(integration_capabilities(with(in::Dummy{}), nothing()).phase_switch_guidance,
            "Simulated controls only; measured power and energy stay zero.");
}

TEST_F(FactoryTest, AlfenGuidanceNeedsTheBuiltInMap) {
  auto c = ChargerAdapterFactory(nullptr, nothing()).capabilities_for(with(in::Alfen{}));
  EXPECT_EQ(c.phase_switch_guidance,
            "In Alfen Service Installer, enable \"Allow 1- and 3-phased charging\" if the installation "
            "supports it.");
  EXPECT_EQ(c.required_telemetry, (ports::RequiredTelemetry{true, false, false}));
  EXPECT_EQ(c.current_range, std::nullopt);
  EXPECT_EQ(c.phase_switching, CapabilitySupport::Unknown);

  auto refused = ChargerAdapterFactory(nullptr, leftover()).capabilities_for(with(in::Alfen{}));
  EXPECT_EQ(refused.phase_switch_guidance, std::nullopt);
  EXPECT_FALSE(refused.required_telemetry.any());
  EXPECT_EQ(refused.current_limit, CapabilitySupport::Supported);
}

TEST(CheckMaxSetCurrent, BindingLimitAndMessage) {
  struct Row {
    const char* name;
    bool station_known;
    bool integration_known;
    float requested;
    float station;
    float integration;
    const char* message;  // nullptr: accepted
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row rows[] = {
      {"station binds, with suffix", true, true, 40.0f, 32.0f, 32.0f,
       "The charging limit of 40 A is above 32 A, the station max current. Lower the limit or raise the "
       "station "
       "max current."},
      {"lower integration binds", true, true, 35.0f, 40.0f, 32.0f,
       "The charging limit of 35 A is above 32 A, the most the selected charger integration accepts. Lower "
       "the "
       "limit."},
      {"equal to the limit", true, true, 32.0f, 32.0f, 32.0f, nullptr},
      {"fractional numbers", true, false, 16.5f, 16.25f, 0.0f,
       "The charging limit of 16.5 A is above 16.25 A, the station max current. Lower the limit or raise the "
       "station max current."},
      {"unknown station: integration binds", false, true, 33.0f, 10.0f, 32.0f,
       "The charging limit of 33 A is above 32 A, the most the selected charger integration accepts. Lower "
       "the "
       "limit."},
      {"station not a positive number", true, true, 33.0f, 0.0f, 32.0f,
       "The charging limit of 33 A is above 32 A, the most the selected charger integration accepts. Lower "
       "the "
       "limit."},
      {"integration not finite: station binds", true, true, 33.0f, 32.0f, nan,
       "The charging limit of 33 A is above 32 A, the station max current. Lower the limit or raise the "
       "station "
       "max current."},
      {"nothing known", false, false, 80.0f, 32.0f, 32.0f, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = check_max_set_current(row.station_known, row.integration_known, row.requested, row.station,
                                   row.integration);
    if (row.message == nullptr) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().field(), "controls.max_set_current");
    EXPECT_EQ(r.error().message(), row.message);
  }
}

TEST_F(FactoryTest, DefinitionOnlyForTheRegisterMapIntegrations) {
  for (const auto& integration :
       {config::ChargerIntegration{in::Dummy{}}, config::ChargerIntegration{in::Alfen{}}}) {
    auto profile = definition_for_integration(with(integration), nothing());
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(profile->has_value());
    EXPECT_EQ((*profile)->id, "alfen-eve");
  }
  auto keba = definition_for_integration(with(in::KebaModbus{"10.0.0.7"}), nothing());
  ASSERT_TRUE(keba.has_value());
  EXPECT_FALSE(keba->has_value());

  auto refused = definition_for_integration(with(in::Alfen{}), leftover());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Validation error: modbus - Unable to load the built-in Alfen register map");
}

TEST_F(FactoryTest, BuildChecksTheIntegrationFirst) {
  struct Row {
    const char* name;
    config::ChargerIntegration integration;
    std::string error;  // display text of the build's failure
  };
  in::WarpHttp warp{"http://10.0.0.3", "", "secret"};
  const Row rows[] = {
      {"easee", in::EaseeCloud{"u", "p", "eh123456"},
       "Validation error: charger_integration.charger_id - Enter the charger's serial number as the Easee app "
       "shows it: 6 to 32 capital letters and digits, such as EH123456"},
      {"zaptec", in::ZaptecCloud{"u", "p", "not-a-uuid"},
       "Validation error: charger_integration.charger_id - Enter the charger's ID as the Zaptec portal shows "
       "it, a UUID such as 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
      {"bender host name", in::BenderModbus{"bender.local"},
       "Validation error: charger_integration.host - Must be an IP address, such as 192.168.1.100"},
      {"keba timing", in::KebaModbus{"10.0.0.7", 502, 10000, 9999},
       "Validation error: charger_integration.stale_after_ms - Must be at least the request timeout (10000)"},
      {"peblar port 0", in::PeblarModbus{"10.0.0.9", 0},
       "Validation error: charger_integration.port - Must be a port from 1 to 65535"},
      {"warp password alone", warp,
       "Validation error: charger_integration.username - Enter the user name that goes with the password, or "
       "leave both empty when the charger asks for none"},
      {"go-e path", in::GoeHttp{"http://10.0.0.4/api"},
       "Validation error: charger_integration.url - Remove what follows the host and port in the charger's "
       "address (a path, ? or #), such as http://192.168.1.50"},
      {"peblar rest is retired, not validated", in::PeblarHttp{"http://10.0.0.2", "t"},
       "Configuration error: Peblar REST is retired. Complete the Modbus migration in Settings."},
  };
  ChargerAdapterFactory factory(clock, nothing());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto built = factory.build(with(row.integration), clock);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().to_string(), row.error);
  }

  auto alfen = ChargerAdapterFactory(clock, leftover()).build(with(in::Alfen{}), clock);
  ASSERT_FALSE(alfen.has_value());
  EXPECT_EQ(alfen.error(), AppError::validation("modbus", "Unable to load the built-in Alfen register map"));
}

// Accepted integrations reach their family's constructor and are built
// without touching the network.
TEST_F(FactoryTest, AcceptedIntegrationsReachTheirConstructor) {
  ChargerAdapterFactory factory(clock, nothing());
  auto alfen = factory.build(with(in::Alfen{}), clock);
  ASSERT_TRUE(alfen.has_value()) << alfen.error().to_string();  // built without touching the network
  auto easee = factory.build(with(in::EaseeCloud{"u", "p", "EH123456"}), clock);
  ASSERT_TRUE(easee.has_value()) << easee.error().to_string();  // the stream starts with the first read
  EXPECT_EQ((*easee)->capabilities(), integration_capabilities(with(in::EaseeCloud{"u", "p", "EH123456"})));
  EXPECT_EQ((*easee)->link_healthy(), ports::LinkHealth::Unhealthy);
  // The Bender adapter offers what the integration's row says.
  auto bender = factory.build(with(in::BenderModbus{"fd00::12"}), clock);
  ASSERT_TRUE(bender.has_value()) << bender.error().to_string();
  EXPECT_EQ((*bender)->capabilities(), integration_capabilities(with(in::BenderModbus{"fd00::12"})));
  EXPECT_EQ((*bender)->link_healthy(), ports::LinkHealth::Unhealthy);
  auto peblar = factory.build(with(in::PeblarModbus{"10.0.0.9"}), clock);
  ASSERT_TRUE(peblar.has_value()) << peblar.error().to_string();  // no I/O until its first operation
  EXPECT_EQ((*peblar)->capabilities().phase_switching, ports::CapabilitySupport::Unknown);
  auto keba = factory.build(with(in::KebaModbus{"10.0.0.7"}), clock);
  ASSERT_TRUE(keba.has_value()) << keba.error().to_string();
  EXPECT_EQ((*keba)->link_healthy(), ports::LinkHealth::Unhealthy);  // nothing read yet
  auto goe = factory.build(with(in::GoeHttp{"http://10.0.0.4/"}), clock);
  ASSERT_TRUE(goe.has_value()) << goe.error().to_string();  // no request until its first operation
  EXPECT_EQ((*goe)->capabilities(), integration_capabilities(with(in::GoeHttp{"http://10.0.0.4/"})));
  EXPECT_EQ((*goe)->link_healthy(), ports::LinkHealth::Unhealthy);
  const in::ZaptecCloud zaptec{"u", "p", "{C0FFEE00-0000-4000-8000-000000000000}"};
  auto zap = factory.build(with(zaptec), clock);
  ASSERT_TRUE(zap.has_value()) << zap.error().to_string();  // the cloud is first asked by the first read
  EXPECT_EQ((*zap)->capabilities(), integration_capabilities(with(zaptec)));
  EXPECT_EQ((*zap)->link_healthy(), ports::LinkHealth::Unhealthy);
  auto warp = factory.build(with(in::WarpHttp{"http://10.0.0.3"}), clock);
  ASSERT_TRUE(warp.has_value()) << warp.error().to_string();  // the charger is first contacted by initialize
  EXPECT_EQ((*warp)->link_healthy(), ports::LinkHealth::Unhealthy);
  auto demo = create_charger_adapter(factory, with(in::Dummy{}), clock, dir.path());
  ASSERT_TRUE(demo.has_value()) << demo.error().to_string();
}

TEST(GoeSettings, OriginWithoutTrailingSlashes) {
  auto s = goe_settings("http://10.0.0.4/", 3000, 15000, {boost::asio::ip::make_address("10.0.0.4")});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->base_url, "http://10.0.0.4");
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(s->stale_after, std::chrono::milliseconds(15000));
  EXPECT_EQ(s->addresses, std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("10.0.0.4")});

  auto slow = goe_settings("http://10.0.0.4", 3000, 2999);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().field(), "charger_integration.stale_after_ms");
}

// Which saved changes name another charger (the driver lets go of it) and
// which only say how the same one is signed in to, reached or driven (its
// session goes on and nothing is handed back). The same verdict decides
// whether a password left empty keeps the stored one, and whether the
// charger the status names (its key's digest) changes.
TEST(ChargerFamilies, SameChargerIsDecidedPerFamily) {
  using Edit = std::function<void(config::Config&)>;
  struct Row {
    const char* name;
    config::ChargerIntegration base;
    Edit edit;
    bool same;
  };
  auto record = [](auto change) {
    return [change](config::Config& c) {
      std::visit(
          [&](auto& r) {
            if constexpr (std::is_invocable_v<decltype(change), decltype(r)&>) change(r);
          },
          c.charger_integration.as_variant());
    };
  };
  const in::GoeHttp goe{"http://192.168.1.20"};
  const in::WarpHttp warp{"http://192.168.1.30:8080", "admin", "secret"};
  const in::KebaModbus keba{"192.168.1.40"};
  const in::PeblarModbus peblar{"192.168.1.50"};
  const in::BenderModbus bender{"fd00::60"};
  const in::ZaptecCloud zaptec{"owner@example.com", "pw", "c0ffee00-0000-4000-8000-00000000000a"};
  const in::EaseeCloud easee{"owner@example.com", "pw", "EH123456"};
  const in::PeblarHttp peblar_rest{"http://192.168.1.51", "token"};
  const Row rows[] = {
      {"go-e: the time limits", goe, record([](in::GoeHttp& g) {
         g.timeout_ms = 5000;
         g.stale_after_ms = 30000;
       }),
       true},
      {"go-e: a trailing slash", goe, record([](in::GoeHttp& g) { g.url += "/"; }), true},
      {"go-e: host case and the default port", goe,
       record([](in::GoeHttp& g) { g.url = "HTTP://192.168.1.20:80/"; }), true},
      {"go-e: another host", goe, record([](in::GoeHttp& g) { g.url = "http://192.168.1.21"; }), false},
      {"go-e: another port", goe, record([](in::GoeHttp& g) { g.url = "http://192.168.1.20:8080"; }), false},
      {"go-e: https", goe, record([](in::GoeHttp& g) { g.url = "https://192.168.1.20"; }), false},
      {"go-e: another family", goe, [](config::Config& c) { c.charger_integration = in::Dummy{}; }, false},
      {"WARP: time limits, password and meter", warp, record([](in::WarpHttp& w) {
         w.timeout_ms = 9000;
         w.stale_after_ms = 60000;
         w.password = "new";
         w.meter_index = 1;
       }),
       true},
      {"WARP: a trailing slash", warp, record([](in::WarpHttp& w) { w.url += "/"; }), true},
      {"WARP: the scheme in capitals", warp,
       record([](in::WarpHttp& w) { w.url = "HTTP://192.168.1.30:8080"; }), true},
      {"WARP: blanks around the address", warp, record([](in::WarpHttp& w) { w.url = " " + w.url + " "; }),
       true},
      {"WARP: another user", warp, record([](in::WarpHttp& w) { w.username = "other"; }), true},
      {"WARP: another host", warp, record([](in::WarpHttp& w) { w.url = "http://192.168.1.31:8080"; }),
       false},
      {"WARP: the default port", warp, record([](in::WarpHttp& w) { w.url = "http://192.168.1.30"; }), false},
      {"WARP: a path", warp, record([](in::WarpHttp& w) { w.url += "/other"; }), false},
      {"KEBA: time limits", keba, record([](in::KebaModbus& k) {
         k.timeout_ms = 9000;
         k.stale_after_ms = 60000;
       }),
       true},
      {"KEBA: another port", keba, record([](in::KebaModbus& k) { k.port = 503; }), false},
      {"KEBA: another host", keba, record([](in::KebaModbus& k) { k.host = "192.168.1.41"; }), false},
      {"Peblar: time limits", peblar, record([](in::PeblarModbus& p) { p.timeout_ms = 9000; }), true},
      {"Peblar: another unit", peblar, record([](in::PeblarModbus& p) { p.unit_id = 1; }), false},
      {"Bender: time limits", bender, record([](in::BenderModbus& b) { b.stale_after_ms = 60000; }), true},
      {"Bender: the address written another way", bender,
       record([](in::BenderModbus& b) { b.host = "FD00:0:0::0060"; }), true},
      {"Bender: another host", bender, record([](in::BenderModbus& b) { b.host = "fd00::61"; }), false},
      {"Zaptec: time limits and password", zaptec, record([](in::ZaptecCloud& z) {
         z.timeout_ms = 20000;
         z.password = "new";
       }),
       true},
      {"Zaptec: the UUID in capitals", zaptec,
       record([](in::ZaptecCloud& z) { z.charger_id = "C0FFEE00-0000-4000-8000-00000000000A"; }), true},
      {"Zaptec: the UUID in braces", zaptec,
       record([](in::ZaptecCloud& z) { z.charger_id = "{c0ffee00-0000-4000-8000-00000000000a}"; }), true},
      {"Zaptec: the UUID as 32 digits", zaptec,
       record([](in::ZaptecCloud& z) { z.charger_id = "c0ffee0000004000800000000000000a"; }), true},
      {"Zaptec: no UUID", zaptec, record([](in::ZaptecCloud& z) { z.charger_id = "c0ffee00"; }), false},
      {"Zaptec: blanks around the account", zaptec,
       record([](in::ZaptecCloud& z) { z.username = " owner@example.com "; }), true},
      {"Zaptec: another account", zaptec,
       record([](in::ZaptecCloud& z) { z.username = "other@example.com"; }), false},
      {"Zaptec: another charger", zaptec,
       record([](in::ZaptecCloud& z) { z.charger_id = "c0ffee00-0000-4000-8000-00000000000b"; }), false},
      {"Easee: time limits and password", easee, record([](in::EaseeCloud& e) {
         e.stale_after_ms = 120000;
         e.password = "new";
       }),
       true},
      {"Easee: the model, authorisation and the light", easee, record([](in::EaseeCloud& e) {
         e.model = config::EaseeModel::Charge;
         e.authorize = true;
         e.smart_charging_light = true;
       }),
       true},
      {"Easee: another charger", easee, record([](in::EaseeCloud& e) { e.charger_id = "EH654321"; }), false},
      {"Easee: another account", easee, record([](in::EaseeCloud& e) { e.username = "other@example.com"; }),
       false},
      {"Peblar REST: the address written another way", peblar_rest,
       record([](in::PeblarHttp& p) { p.url = "http://192.168.1.51:80/"; }), true},
      {"Peblar REST: another address", peblar_rest,
       record([](in::PeblarHttp& p) { p.url = "http://192.168.1.52"; }), false},
      {"Alfen: the poll interval", in::Alfen{}, [](config::Config& c) { c.poll_interval_ms = 777; }, true},
      {"Alfen: another address", in::Alfen{}, [](config::Config& c) { c.modbus.ip = "192.168.1.101"; },
       false},
      {"Alfen: another socket", in::Alfen{}, [](config::Config& c) { c.modbus.socket_id = 2; }, false},
      {"Alfen: another station", in::Alfen{}, [](config::Config& c) { c.modbus.station_id = 1; }, false},
      {"go-e: the Modbus section it does not use", goe, [](config::Config& c) { c.modbus.ip = "10.0.0.9"; },
       true},
  };
  // The stored secret, when the family has one.
  auto secret_of = [](const config::ChargerIntegration& integration) -> std::optional<std::string> {
    return std::visit(
        [](const auto& r) -> std::optional<std::string> {
          if constexpr (requires { r.password; }) return r.password;
          if constexpr (requires { r.token; }) return r.token;
          return std::nullopt;
        },
        integration.as_variant());
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto base = with(row.base);
    auto next = base;
    row.edit(next);
    EXPECT_EQ(same_charger(base, next), row.same);
    EXPECT_EQ(same_charger(next, base), row.same);
    EXPECT_EQ(charger_key_digest(base) == charger_key_digest(next), row.same);
    // A secret left empty, as the settings page shows it, is the stored one
    // for the same charger, and never goes to another.
    auto submitted = next;
    submitted.charger_integration.clear_secrets();
    const auto stored = secret_of(base.charger_integration);
    if (!stored || next.charger_integration.kind() != base.charger_integration.kind()) continue;
    retain_stored_secrets(submitted, base);
    EXPECT_EQ(secret_of(submitted.charger_integration), row.same ? *stored : "");
  }
}

// A key never holds a user part of an address, however it is written, and
// the status's digest of it is the same length whatever the charger; only
// a user part that leaves the address unreadable tells two apart.
TEST(ChargerFamilies, KeysHoldNoUserPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://admin:S3cret@192.168.1.20", "?http://192.168.1.20"},
      {"http://admin:S3cret@192.168.1.20/path?x@y", "?http://192.168.1.20/path?x@y"},
      {"admin:S3cret@192.168.1.20:8080", "?192.168.1.20:8080"},
      {"//u:S3cret@host", "?//host"},
      {"u@v:S3cret@host", "?host"},
      {"192.168.1.20", "?192.168.1.20"},
      {"http://192.168.1.20/", "http://192.168.1.20:80"},
  };
  for (const auto& [url, key] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(url_key(url), key);
    const auto digest = charger_key_digest(with(in::GoeHttp{url}));
    EXPECT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(charger_key_digest(with(in::GoeHttp{"http://a:S3cret@h"})),
            charger_key_digest(with(in::GoeHttp{"http://b:Other@h"})));
  EXPECT_NE(charger_key_digest(with(in::GoeHttp{"http://a:S3cret@h"})),
            charger_key_digest(with(in::GoeHttp{"http://h"})));
  // The demo charger is one charger, wherever its `modbus` section points.
  auto demo = with(in::Dummy{});
  auto moved = demo;
  moved.modbus.ip = "10.0.0.9";
  EXPECT_EQ(charger_key_digest(demo), charger_key_digest(moved));
  EXPECT_NE(charger_key_digest(demo), charger_key_digest(with(in::Alfen{})));
}

// A WARP without a user name signs in without a password: an empty
// password then stays empty, so that sign-in can be switched off.
TEST(ChargerFamilies, WarpWithoutUserKeepsNoPassword) {
  const auto stored = with(in::WarpHttp{"http://192.168.1.30", "admin", "secret"});
  auto submitted = with(in::WarpHttp{"http://192.168.1.30/", "", ""});
  ASSERT_TRUE(same_charger(stored, submitted));
  submitted.retain_stored_secrets(stored, true);
  EXPECT_EQ(std::get<in::WarpHttp>(submitted.charger_integration.as_variant()).password, "");
  EXPECT_TRUE(config::validate_charger_integration(submitted.charger_integration));
}

TEST(FactoryTexts, EndpointAndUserAgent) {
  config::ModbusConfig modbus;
  modbus.ip = "192.168.1.100";
  EXPECT_EQ(alfen_endpoint(modbus), "192.168.1.100:502");
  modbus.ip = "fd00::1";
  modbus.port = 5020;
  EXPECT_EQ(alfen_endpoint(modbus), "[fd00::1]:5020");
  EXPECT_EQ(cloud_user_agent(), "Corvane/" + std::string(version()));
}

}  // namespace
}  // namespace corvane::charger_adapters
