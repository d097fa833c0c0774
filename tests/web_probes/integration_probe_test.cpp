// The charger integration probe with a fake adapter factory, adapter and
// resolver.
#include "web/integration_probe/integration_probe.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/driver_fixture.hpp"
#include "support/async.hpp"
#include "support/ended_sign_in.hpp"

namespace corvane::web::integration_probe {
namespace {

namespace ip = boost::asio::ip;
namespace in = config::integration;
using config_probe::ResolveFailure;
using nlohmann::json;

class FakeResolver final : public config_probe::HostResolver {
 public:
  struct Ask {
    std::string host;
    std::uint16_t port;
    // Carries the timeout of the posted body: "timeout_ms":1500 must arrive here as 1500 ms.
    std::optional<std::chrono::milliseconds> limit;
  };
  std::map<std::string, Result<std::vector<ip::address>, ResolveFailure>> answers;
  std::vector<Ask> asked;

  boost::asio::awaitable<Result<std::vector<ip::address>, ResolveFailure>> resolve(
      std::string host, std::uint16_t port, std::optional<std::chrono::milliseconds> limit) override {
    // Recorded before the lookup, so a host that fails is listed too; TypeTable expects gone.lan
    // among the names asked.
    asked.push_back({host, port, limit});
    auto it = answers.find(host);
    if (it == answers.end()) co_return Err(ResolveFailure::Failed);
    // The entry is copied and stays in the table, so the same host can be asked again in a later
    // row or post.
    co_return it->second;
  }
};

// Stands in for the real adapters: it contacts nothing, records what it was asked to build and
// hands out one shared charger or one error. calls grows with each build, while addresses holds
// only what the last build was given.
class FakeAdapters final : public ProbeAdapterFactory {
 public:
  // The same object as the fixture's charger, so what a test sets on that one is what the probe
  // meets.
  std::shared_ptr<testing::FakeCharger> charger;
  // While this is set every build fails with it; the charger is then never handed out.
  std::optional<AppError> error;
  std::vector<std::string> calls;      // "build <type>"
  std::vector<ip::address> addresses;  // pinned at the last build
  // Written only by a WARP build and otherwise left as it was, so a test resets it before a post
  // to be sure that the value it reads comes from that post.
  std::optional<in::WarpHttp> warp_settings;

  AppResult<ports::SharedChargerPort> build(const config::Config& config, std::shared_ptr<const ports::Clock>,
                                            std::vector<ip::address> pinned) override {
    calls.push_back("build " + std::string(config.charger_integration.tag()));
    // Stored before answer() decides between charger and error, so a failed build leaves its
    // addresses here as well.
    addresses = std::move(pinned);
    // get_if gives null for the other kinds, which leaves warp_settings untouched.
    if (const auto* w = std::get_if<in::WarpHttp>(&config.charger_integration.as_variant()))
      warp_settings = *w;
    return answer();
  }

 private:
  // The error wins over the charger. On success the shared pointer is copied, so the charger's use
  // count rises for as long as the probe keeps its adapter; Report relies on that to see it
  // released.
  AppResult<ports::SharedChargerPort> answer() {
    if (error) return Err(*error);
    return ports::SharedChargerPort(charger);
  }
};

// Adds the probe's two outside parties to the driver fixture. Charger, resolver and factory live
// for a whole test, so what one post records or one row changes is still there for the next unless
// the test clears it.
class IntegrationProbeTest : public driver::test::DriverTest {
 protected:
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeAdapters> adapters = std::make_shared<FakeAdapters>();

  void SetUp() override {
    adapters->charger = charger;
    // Status is required from the start, so the default charger has something to be judged by:
    // with nothing required the probe reports control as not ready.
    charger->caps.required_telemetry.status = true;
    charger->set_fresh_telemetry(2);
    // Comes after the charger has its capabilities and telemetry, so that whatever the driver
    // reads of it while being built is already in place.
    build();
  }

  // Made anew for each request from the built driver; only the handle and the snapshots are set,
  // the other members keep their defaults.
  AppState app() { return AppState{.driver = built->handle, .snapshots = built->endpoints.snapshots}; }

  // Calls the handler directly, with no server or routing in between, and runs it to its answer.
  // The ports are new each time but share the fixture's fakes, so the records of several posts add
  // up in them.
  http::Response post(std::string body) {
    http::Request req;
    req.method = "POST";
    req.target = "/api/config/test_integration";
    req.headers.add("content-type", "application/json");
    req.body = std::move(body);
    IntegrationProbePorts ports{clock, resolver, adapters};
    return run(test_integration(app(), std::move(req), std::move(ports)));
  }
};

// Takes each kind of integration from the posted body to the factory. A row checks both the answer
// and whether an adapter was built, since a refused setting must stop the probe before the factory
// is asked.
TEST_F(IntegrationProbeTest, TypeTable) {
  resolver->answers.emplace("charger.lan", std::vector{ip::make_address("192.168.1.30")});
  resolver->answers.emplace("mixed.lan",
                            std::vector{ip::make_address("192.168.1.30"), ip::make_address("8.8.8.8")});
  // A name that times out and a name that has no entry must get different words, so this one needs
  // an entry of its own.
  resolver->answers.emplace("slow.lan", Err(ResolveFailure::TimedOut));
  // A refused setting is answered under the setting it names, in the
  // words for under its field.
  const std::string url = "charger_integration.url";
  const std::string host = "charger_integration.host";
  const std::string type = "charger_integration.type";
  // A row has one of three forms: no field means a report with ok true, a field with an error
  // means that exact answer, and a field without an error means that only the field and the style
  // of the wording are checked.
  struct Row {
    std::string body;
    unsigned status;
    std::string field;  // with `error`; both empty: a report
    std::string error;
    std::string call;  // what the factory was asked for, empty: nothing
  };
  const std::vector<Row> rows = {
      {R"({"type":"dummy"})", 400, type, "The dummy adapter has no physical connection to test", ""},
      {R"({"type":"alfen"})", 400, type, "Use the Modbus connection test for this integration", ""},
      {R"({"type":"keba_modbus","host":"8.8.8.8"})", 400, host,
       "Charger must use a private, loopback or link-local address", ""},
      {R"({"type":"keba_modbus","host":"charger.local"})", 400, host,
       "Must be an IP address, such as 192.168.1.100", ""},
      {R"({"type":"keba_modbus","host":"fd12::5"})", 200, "", "", "build keba_modbus"},
      {R"({"type":"bender_modbus","host":"fe80::1"})", 200, "", "", "build bender_modbus"},
      {R"({"type":"peblar_modbus","host":"192.168.1.40","port":502})", 200, "", "", "build peblar_modbus"},
      {R"({"type":"peblar_modbus","host":"::ffff:192.168.1.40","port":502})", 400, host,
       "Charger must use a private, loopback or link-local address", ""},
      {R"({"type":"easee_cloud","username":"u@example.com","password":"pw","charger_id":"EH123456","model":"home"})",
       200, "", "", "build easee_cloud"},
      {R"({"type":"zaptec_cloud","username":"u@example.com","password":"pw","charger_id":"0c6a6f5d-7a3e-4d8b-9c1f-2b3a4c5d6e7f"})",
       200, "", "", "build zaptec_cloud"},
      {R"({"type":"zaptec_cloud","username":"u@example.com","password":"","charger_id":"0c6a6f5d-7a3e-4d8b-9c1f-2b3a4c5d6e7f"})",
       400, "charger_integration.password", "Enter the password of the Zaptec API service account", ""},
      {R"({"type":"easee_cloud","username":"u@example.com","password":"pw","charger_id":"EH123456","model":"home",)"
       R"("timeout_ms":0})",
       400, "charger_integration.timeout_ms", "", ""},
      {R"({"type":"goe_http","url":"http://charger.lan"})", 200, "", "", "build goe_http"},
      {R"({"type":"goe_http","url":"http://mixed.lan"})", 400, url,
       "Charger must resolve only to private, loopback or link-local addresses", ""},
      {R"({"type":"goe_http","url":"http://slow.lan"})", 400, url, "Charger host resolution timed out", ""},
      {R"({"type":"goe_http","url":"http://gone.lan"})", 400, url, "Charger host could not be resolved", ""},
      {R"({"type":"warp_http","url":"http://8.8.8.8"})", 400, url,
       "Charger must resolve only to private, loopback or link-local addresses", ""},
  };
  // An address literal in a URL goes through the resolver like a name. Without this entry the
  // warp_http row would be refused as unresolved and never reach the rule on public addresses.
  resolver->answers.emplace("8.8.8.8", std::vector{ip::make_address("8.8.8.8")});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    // Cleared for each row, or a refused row would still show the build of the row before. The
    // resolver's record is kept on purpose, because its order over the whole table is checked at
    // the end.
    adapters->calls.clear();
    auto res = post(r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    auto doc = json::parse(res.body);
    if (r.field.empty()) {
      EXPECT_EQ(doc["ok"], true);
    } else if (r.error.empty()) {
      // Its words are the check's; no field name or error kind in them.
      EXPECT_EQ(doc["field"], r.field);
      // Only the timeout_ms row comes this way. The field is named in its own member, so the
      // sentence shown to the user must not repeat the setting's path.
      EXPECT_EQ(doc["error"].get<std::string>().find("charger_integration"), std::string::npos) << doc;
      EXPECT_EQ(doc["error"].get<std::string>().find("error"), std::string::npos) << doc;
    } else {
      // The whole object is compared, so an additional member would fail the row; the order of the
      // members does not matter once parsed.
      EXPECT_EQ(doc, (json{{"error", r.error}, {"field", r.field}, {"ok", false}}));
    }
    // Compares the full list: exactly one build for an accepted row and none for a refused one.
    EXPECT_EQ(adapters->calls,
              r.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.call});
    // Only the HTTP kinds reach their charger at the addresses checked.
    if (!r.call.empty()) {
      // In this table goe_http is the only HTTP kind that gets as far as a build. For keba_modbus,
      // for example, the list must be empty. The check is skipped for refused rows, where
      // addresses would still belong to an earlier build.
      EXPECT_EQ(adapters->addresses.empty(), r.call != "build goe_http");
    }
  }
  // Cloud and Modbus kinds never ask the resolver.
  std::vector<std::string> asked;
  // One entry per lookup in row order, so this also shows that no host was looked up twice.
  for (const auto& a : resolver->asked) asked.push_back(a.host);
  EXPECT_EQ(asked, (std::vector<std::string>{"charger.lan", "mixed.lan", "slow.lan", "gone.lan", "8.8.8.8"}));
}

TEST_F(IntegrationProbeTest, HttpHostsPortsAndPinnedAddresses) {
  // Both addresses are local, so the name passes and both must be pinned.
  resolver->answers.emplace("charger.lan",
                            std::vector{ip::make_address("192.168.1.30"), ip::make_address("fd00::30")});
  // The key has no brackets; were they left on the host, the lookup would miss and the row would
  // answer 400.
  resolver->answers.emplace("fd00::7", std::vector{ip::make_address("fd00::7")});
  struct Row {
    std::string url;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Row> rows = {
      {"http://charger.lan", "charger.lan", 80},
      {"http://charger.lan:8080", "charger.lan", 8080},
      {"http://[fd00::7]", "fd00::7", 80},
      {"http://[fd00::7]:8443", "fd00::7", 8443},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    // Emptied for each row so that the single entry checked below is this row's lookup.
    resolver->asked.clear();
    auto res = post(R"({"type":"goe_http","timeout_ms":1500,"url":")" + r.url + R"("})");
    EXPECT_EQ(res.status, 200u) << res.body;
    // Stops the test if nothing was asked, as the next lines index the first entry.
    ASSERT_EQ(resolver->asked.size(), 1u);
    EXPECT_EQ(resolver->asked[0].host, r.host);
    EXPECT_EQ(resolver->asked[0].port, r.port);
    EXPECT_EQ(resolver->asked[0].limit, std::chrono::milliseconds(1500));
  }
  post(R"({"type":"warp_http","url":"http://charger.lan"})");
  // The loop left only goe_http builds in calls, so this last entry proves that the WARP post got
  // through to the factory.
  EXPECT_EQ(adapters->calls.back(), "build warp_http");
  // All the resolved addresses are handed over, IPv4 and IPv6, in the order the resolver gave
  // them.
  EXPECT_EQ(adapters->addresses,
            (std::vector<ip::address>{ip::make_address("192.168.1.30"), ip::make_address("fd00::30")}));
}

// An empty password in the body stands for the stored one, but only when the body points at the
// charger the stored password belongs to. The factory's copy of the settings shows which password
// the adapter would have used.
TEST_F(IntegrationProbeTest, RetainsTheStoredWarpPassword) {
  // Put straight into the driver's state, as the configuration the posted body is compared with.
  state()->config.charger_integration = in::WarpHttp{"http://192.168.1.50", "admin", "secret"};
  resolver->answers.emplace("192.168.1.50", std::vector{ip::make_address("192.168.1.50")});
  ASSERT_EQ(
      post(R"({"type":"warp_http","url":"http://192.168.1.50","username":"admin","password":""})").status,
      200u);
  ASSERT_TRUE(adapters->warp_settings.has_value());
  EXPECT_EQ(adapters->warp_settings->password, "secret");
  // The same charger under another user name or address form keeps it;
  // another charger never gets it.
  adapters->warp_settings.reset();
  post(R"({"type":"warp_http","url":"HTTP://192.168.1.50:80/","username":"other","password":""})");
  ASSERT_TRUE(adapters->warp_settings.has_value());
  EXPECT_EQ(adapters->warp_settings->password, "secret");
  // This charger must resolve too, or the post would be refused before the build and prove nothing
  // about the password.
  resolver->answers.emplace("192.168.1.51", std::vector{ip::make_address("192.168.1.51")});
  adapters->warp_settings.reset();
  post(R"({"type":"warp_http","url":"http://192.168.1.51","username":"admin","password":""})");
  ASSERT_TRUE(adapters->warp_settings.has_value());
  // The adapter is still built, with the password left empty as it was sent; sharing the user name
  // admin with the stored charger is not enough.
  EXPECT_EQ(adapters->warp_settings->password, "");
}

// A probe whose sign-in ended while it waited for the driver lock (behind a
// password change, which holds it until the sessions it ends have ended)
// gets that sign-in's refusal, decided once the lock is held, and contacts
// no charger.
TEST_F(IntegrationProbeTest, AProbeWhoseSignInEndedWhileItWaitedContactsNothing) {
  http::Request req;
  req.method = "POST";
  req.target = "/api/config/test_integration";
  req.headers.add("content-type", "application/json");
  req.body = R"({"type":"keba_modbus","host":"192.168.1.30"})";
  // The sign-in check follows this flag, so turning it true later ends the sign-in while the
  // request is already under way.
  bool ended = false;
  const http::SignInCheck check = testing::sign_in_until(ended);
  // Lends the check to the request before the handler gets it, and stays in scope until the answer
  // has been read.
  const http::LentSignIn lent(req, check);
  // Holding the driver lock here plays the part of the password change and makes the probe wait.
  auto held = built->handle->try_lock();
  ASSERT_TRUE(held);
  std::optional<http::Response> answer;
  IntegrationProbePorts ports{clock, resolver, adapters};
  // Started without waiting for its end, unlike post(), because the test has to act while the
  // probe is suspended. The callback fills answer, which doubles as the sign that the probe has
  // finished.
  boost::asio::co_spawn(io, test_integration(app(), req, std::move(ports)),
                        [&](std::exception_ptr, http::Response r) { answer = std::move(r); });
  testing::drain(io);
  // Still no answer after everything ready has run: the probe is waiting for the lock, with a
  // sign-in that is still good at this point.
  ASSERT_FALSE(answer.has_value());
  // The sign-in ends first and the lock is freed second, so the probe finds it ended once it holds
  // the lock. A check made only before the wait would have let it through.
  ended = true;
  held.reset();
  ASSERT_TRUE(testing::run_until(io, [&] { return answer.has_value(); }));
  EXPECT_EQ(answer->status, 401u) << answer->body;
  EXPECT_EQ(answer->body, R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})");
  // The body is one that other tests see accepted, so the missing build can only come from the
  // refusal.
  EXPECT_TRUE(adapters->calls.empty());
  EXPECT_EQ(charger->initialize_calls, 0);
}

TEST_F(IntegrationProbeTest, Report) {
  // The middle value is absent, to show that a missing serial is reported as null and not left
  // out.
  charger->identity = {"KC-P30", std::nullopt, "1.2.3"};
  // Counted before the post, when only the test's own holders exist, to be compared once the probe
  // is done.
  const auto holders = charger.use_count();
  auto res = post(R"({"type":"keba_modbus","host":"192.168.1.30"})");
  ASSERT_EQ(res.status, 200u);
  auto doc = json::parse(res.body);
  EXPECT_EQ(doc["control_ready"], true);
  EXPECT_EQ(doc["message"],
            "Charger API connected; required telemetry is available. No charging settings were changed.");
  EXPECT_EQ(doc["identity"],
            (json{{"firmware_version", "1.2.3"}, {"product_name", "KC-P30"}, {"serial", nullptr}}));
  EXPECT_EQ(doc["latency_ms"], 0);
  EXPECT_EQ(doc["telemetry"]["status"], true);
  // Looks at the raw text because parsing would lose the order of the members. A result of 0 means
  // the body starts with capabilities, and current_limit comes before charging_enabled, which is
  // not alphabetical.
  EXPECT_EQ(res.body.find(R"({"capabilities":{"current_limit":"supported","charging_enabled")"), 0u)
      << res.body;
  EXPECT_NE(res.body.find(R"("telemetry":{"currents":true,"energy":true,)"), std::string::npos) << res.body;
  // Backs the sentence in the message: the charger was started once and nothing was written to it.
  EXPECT_EQ(charger->writes.size(), 0u);
  EXPECT_EQ(charger->initialize_calls, 1);
  EXPECT_EQ(charger.use_count(), holders);  // the probe let go of its adapter
}

// The range reported is the charger's own: its family's, up to a maximum
// the charger itself is set to (an Easee at 16 A), never below its minimum.
TEST_F(IntegrationProbeTest, ReportsTheChargersOwnCurrentRange) {
  // The range of the charger's family; the rows below vary only the maximum set on the charger
  // itself.
  charger->caps.current_range = ports::CurrentRange{6.0f, 32.0f, 1.0f};
  // Pairs of the charger's own maximum and the one reported. None gives the family's 32, 16 is
  // taken as it is, 40 is cut to 32 and 4 is raised to the minimum of 6.
  const std::pair<std::optional<float>, double> rows[] = {
      {std::nullopt, 32.0}, {16.0f, 16.0}, {40.0f, 32.0}, {4.0f, 6.0}};
  for (const auto& [own, max] : rows) {
    // The -1 only labels the row without an own maximum in a failure message.
    SCOPED_TRACE(own.value_or(-1.0f));
    charger->own_max = own;
    auto res = post(R"({"type":"easee_cloud","username":"u@example.com","password":"pw",)"
                    R"("charger_id":"EH123456","model":"home"})");
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(json::parse(res.body)["capabilities"]["current_range"],
              (json{{"min_a", 6.0}, {"max_a", max}, {"step_a", 1.0}}));
  }
}

// Control is ready when the current limit is supported, at least one kind of telemetry is
// required, and each required kind is valid beyond the present moment. A validity that ends
// exactly now has already lapsed, and Unknown support counts the same as Unsupported.
TEST_F(IntegrationProbeTest, ControlReady) {
  using ports::TelemetryGroup;
  struct Row {
    std::string name;
    // Gets the present time so that a row can place a validity relative to it, such as one second
    // in the past.
    std::function<void(testing::FakeCharger&, ports::MonoTime now)> setup;
    bool ready;
  };
  const std::vector<Row> rows = {
      {"fresh status", [](auto&, auto) {}, true},
      {"current limit unsupported",
       [](auto& c, auto) { c.caps.current_limit = ports::CapabilitySupport::Unsupported; }, false},
      {"current limit unknown",
       [](auto& c, auto) { c.caps.current_limit = ports::CapabilitySupport::Unknown; }, false},
      {"nothing required", [](auto& c, auto) { c.caps.required_telemetry = {}; }, false},
      {"required kind never read",
       [](auto& c, auto) { c.telemetry.validity_of(TelemetryGroup::Status).reset(); }, false},
      {"required kind stale",
       [](auto& c, auto now) {
         c.telemetry.validity_of(TelemetryGroup::Status) = now - std::chrono::seconds(1);
       },
       false},
      {"required kind lapsing now",
       [](auto& c, auto now) { c.telemetry.validity_of(TelemetryGroup::Status) = now; }, false},
      {"one of two required stale",
       [](auto& c, auto now) {
         // Status stays fresh here and only the added Powers is stale, which shows that one lapsed
         // required kind is enough to withhold control.
         c.caps.required_telemetry.powers = true;
         c.telemetry.validity_of(TelemetryGroup::Powers) = now - std::chrono::seconds(1);
       },
       false},
      {"unrequired kind stale",
       [](auto& c, auto now) {
         // Energy is not among the required kinds, so its lapse must not count.
         c.telemetry.validity_of(TelemetryGroup::Energy) = now - std::chrono::seconds(1);
       },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows change one shared charger, so capabilities and telemetry are put back to a ready
    // state first; the row's setup then runs last and spoils one part of it.
    charger->caps = testing::open_capabilities();
    charger->caps.required_telemetry.status = true;
    charger->set_fresh_telemetry(2);
    r.setup(*charger, clock->now_monotonic());
    auto res = post(R"({"type":"keba_modbus","host":"192.168.1.30"})");
    ASSERT_EQ(res.status, 200u);
    auto doc = json::parse(res.body);
    EXPECT_EQ(doc["control_ready"], r.ready);
    // Not being ready is no failure: the charger did answer, so ok stays true with status 200 and
    // only the message changes.
    EXPECT_EQ(doc["ok"], true);
    if (!r.ready) {
      EXPECT_EQ(
          doc["message"],
          "Charger API connected; write access or required telemetry is unavailable. No charging settings "
          "were changed.");
    }
    // The stale kind must also be shown as unavailable in the telemetry list, not just counted
    // against control_ready.
    if (r.name == "required kind stale") {
      EXPECT_EQ(doc["telemetry"]["status"], false);
    }
  }
}

// Walks one charger through its ways of failing, so each step starts from what the one before left
// set. Trouble with the charger answers 502, a refused setting answers 400.
TEST_F(IntegrationProbeTest, AdapterFailures) {
  resolver->answers.emplace("charger.lan", std::vector{ip::make_address("192.168.1.30")});
  // Stays unhealthy until it is set back further down. With no known reason beside it, the answer
  // is the general advice on address, access mode and credentials.
  charger->link = ports::LinkHealth::Unhealthy;
  auto res = post(R"({"type":"keba_modbus","host":"192.168.1.30"})");
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(
      res.body,
      R"({"error":"API error: Unable to read the charger API. Check its address, API access mode, and credentials.","ok":false})");
  // A cloud charger whose account the cloud refused has no address or API
  // access mode to check: the words of the Charging view say what it is.
  charger->refuses_credentials = true;
  // The link is still unhealthy in these posts, so they also show that a known refusal takes the
  // place of the general advice.
  for (const char* body : {R"({"type":"zaptec_cloud","username":"u@example.com","password":"wrong",)"
                           R"("charger_id":"c0ffee00-0000-4000-8000-00000000000a"})",
                           R"({"type":"easee_cloud","username":"u@example.com","password":"wrong",)"
                           R"("charger_id":"EH123456","model":"home"})"}) {
    SCOPED_TRACE(body);
    res = post(body);
    EXPECT_EQ(res.status, 502u);
    EXPECT_EQ(
        res.body,
        R"({"error":"Charger refused the sign-in. The charger refused the user name or password Corvane )"
        R"(signs in with, so Corvane cannot read or control it. Enter the ones the charger uses.","ok":false})");
  }
  // A WARP that refuses the password at start-up says it in the same words.
  charger->initialize_error = AppError::api("WARP authentication rejected").refusal();
  // The adapter's own text, "WARP authentication rejected", does not appear in the answer; an
  // error marked as a refusal gets the same sentence as the cloud accounts.
  res = post(R"({"type":"warp_http","url":"http://charger.lan","username":"u","password":"wrong"})");
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(
      res.body,
      R"({"error":"Charger refused the sign-in. The charger refused the user name or password Corvane )"
      R"(signs in with, so Corvane cannot read or control it. Enter the ones the charger uses.","ok":false})");
  // Both sign-in causes are cleared so that the answers that follow come from the refusal kind
  // alone.
  charger->initialize_error.reset();
  charger->refuses_credentials = false;
  // A charger ID the account does not hold is said under that field; a go-e
  // with its API closed says what to turn on at it.
  charger->refusal = ports::AccessRefusal::NoSuchCharger;
  for (const char* body : {R"({"type":"zaptec_cloud","username":"u@example.com","password":"pw",)"
                           R"("charger_id":"c0ffee00-0000-4000-8000-00000000000b"})",
                           R"({"type":"easee_cloud","username":"u@example.com","password":"pw",)"
                           R"("charger_id":"EH999999","model":"home"})"}) {
    SCOPED_TRACE(body);
    res = post(body);
    EXPECT_EQ(res.status, 502u);
    // Names a field although the status is 502: the ID is well formed and only the cloud could
    // tell that it is not in the account.
    EXPECT_EQ(
        json::parse(res.body),
        json::parse(R"({"error":"No such charger in the account. The cloud account Corvane signs in )"
                    R"(with holds no charger of this ID, so Corvane cannot read or control it. Check the )"
                    R"(charger ID against the one the charger's own app shows.",)"
                    R"("field":"charger_integration.charger_id","ok":false})"));
  }
  charger->refusal = ports::AccessRefusal::ApiClosed;
  res = post(R"({"type":"goe_http","url":"http://charger.lan"})");
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(json::parse(res.body)["error"],
            "Charger API switched off. The charger refused Corvane's requests to its local HTTP API, so "
            "Corvane cannot read or control it. In the go-e app, turn on the local HTTP API v2 (Internet, "
            "Advanced settings), without a password.");
  // Nothing in the posted body needs changing here, so no field is named. contains() is used
  // because indexing a missing member would not tell it apart from null.
  EXPECT_FALSE(json::parse(res.body).contains("field"));
  // With the refusal gone and the link healthy again, the start-up error set next is the only
  // cause left.
  charger->refusal = ports::AccessRefusal::None;
  charger->link = ports::LinkHealth::Healthy;
  charger->initialize_error = AppError::timeout("no answer");
  res = post(R"({"type":"goe_http","url":"http://charger.lan"})");
  EXPECT_EQ(res.status, 502u);
  // For an HTTP charger the timeout keeps its plain text. The same error from a Modbus charger is
  // put into words, as the next test shows.
  EXPECT_EQ(res.body, R"({"error":"Timeout error: no answer","ok":false})");
  // The charger's start-up error is still set, but the factory fails before the charger is
  // started, so this one decides the answer. Being a validation error it gives 400 and its field.
  adapters->error = AppError::validation("charger_integration", "bad");
  res = post(R"({"type":"keba_modbus","host":"192.168.1.30"})");
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, R"({"error":"bad","field":"charger_integration","ok":false})");
  // A body that is no integration never reaches the probe.
  res = post(R"({"type":"teapot"})");
  // The factory error is still set and would have given 400, so 422 shows that the body was turned
  // away before any build.
  EXPECT_EQ(res.status, 422u);
}

// A Modbus charger that fails the exchange is said in the words of the
// Alfen control test, with the address tested and the exchange's own text;
// a failure that has no words keeps its text.
TEST_F(IntegrationProbeTest, ModbusChargersFailInTheOwnersWords) {
  // Hides the fixture's io within this test and only shortens the rows: class, optional exception
  // code and the text of the exchange.
  const auto io = [](ChargerIoClass cls, std::optional<std::uint8_t> code, const char* text) {
    return AppError::charger_io(ChargerIoError{cls, code, text});
  };
  struct Row {
    std::string body;
    AppError error;
    std::string said;
  };
  const std::string keba = R"({"type":"keba_modbus","host":"192.168.1.30"})";
  // Port and unit differ from the other bodies so that the message can be seen to use them: 5020
  // after the address and "unit 7" in the advice. The other two leave the port out and are
  // reported with 502.
  const std::string peblar = R"({"type":"peblar_modbus","host":"192.168.1.40","port":5020,"unit_id":7})";
  const std::string bender = R"({"type":"bender_modbus","host":"192.168.1.50"})";
  // Most rows frame the text of the exchange with the address and an explanation. In the last one
  // the text already is a full sentence, so it is passed on alone, without address or brackets.
  const Row rows[] = {
      {keba, io(ChargerIoClass::ConnectionRefused, std::nullopt, "Connection refused (os error 111)"),
       "Charger test at 192.168.1.30:502 failed: nothing accepts Modbus TCP connections at this address and "
       "port "
       "(Connection refused (os error 111))"},
      {keba, AppError::timeout("no answer"),
       "Charger test at 192.168.1.30:502 failed: the device did not answer in time (no answer)"},
      {peblar, io(ChargerIoClass::ModbusException, 0x0b, "Gateway target device failed to respond"),
       "Charger test at 192.168.1.40:5020 failed: the device answers, but nothing behind it as unit 7: check "
       "the "
       "unit ID (Gateway target device failed to respond)"},
      {bender, io(ChargerIoClass::ModbusException, 0x0a, "Gateway path unavailable"),
       "Charger test at 192.168.1.50:502 failed: the device answers, but no charger behind it: check that "
       "this is "
       "the charger's own address (Gateway path unavailable)"},
      {bender, io(ChargerIoClass::ConnectionLost, std::nullopt, "Connection reset by peer"),
       "Charger test at 192.168.1.50:502 failed: the device closed the connection (Connection reset by "
       "peer)"},
      {keba, io(ChargerIoClass::InvalidValue, std::nullopt, "No KEBA P30 or P40 answered at this address"),
       "No KEBA P30 or P40 answered at this address"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.said);
    charger->initialize_error = r.error;
    auto res = post(r.body);
    EXPECT_EQ(res.status, 502u);
    // The whole object is compared, so these failures must not name a field.
    EXPECT_EQ(json::parse(res.body), (json{{"error", r.said}, {"ok", false}}));
  }
}

}  // namespace
}  // namespace corvane::web::integration_probe
