// The charging controls of the JSON API over a real driver (fake clock, fake
// charger): body reading, the readiness guard, and what each command
// stores, writes and answers.
#include "web/control/control.hpp"

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/driver_fixture.hpp"
#include "driver/runtime.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::control {
namespace {

using namespace std::chrono_literals;
using driver::DriverRuntime;
using nlohmann::json;
using RouteFn = boost::asio::awaitable<http::Response> (*)(AppState, const http::Request&);

// Closing sentence of two refusals in PhaseAnswers: phase switching turned off after the charger
// refused a change, and a phase setting that cannot be read. The answers are compared as whole
// text, so a change of wording in the service has to be made here too.
constexpr std::string_view kGuidance = "Check whether the charger and installation support phase switching.";

// Fixture that calls the route functions directly, without a router or a socket. Tests arrange the
// driver's state with with_driver, send a body with call or doc, then look at the answer, the
// stored state, the charger's writes and the events.
class ControlTest : public driver::test::DriverTest {
 protected:
  void SetUp() override {
    // Both settings are made before fresh_driver builds the driver from them. The 16 A limit is
    // what turns a request for 40 A into an effective 16.0 in SetCurrentTable; multiple relay
    // charging has to be on for a phase command to get past its first refusals.
    config.controls.max_set_current = 16.0f;
    config.evcs.phase_switch.multiple_relay_charging = true;
    fresh_driver();
  }

  // A new driver with the fake charger installed, on 3 phases in Manual.
  void fresh_driver() {
    lock_.reset();
    built.reset();
    // The same fake charger goes into each new driver, so what it recorded and any queued reports
    // or reads are dropped here. Otherwise the writes of one table row would be counted in the
    // next.
    charger->writes.clear();
    charger->phase_reports.clear();
    charger->phase_reads.clear();
    build();
    auto rt = state();
    rt->adapter = charger;
    // Applied and desired phases start equal: a request for 3 is already met, while a request for
    // 1 needs a real change. Rows of PhaseAnswers that expect an effective 3 without a write rest
    // on this.
    rt->applied_phases = driver::AppliedPhases::Three;
    rt->desired_phases = 3;
    rt->identity = {"KC-P30", "SN 1", "1.2.3"};
    rt->identity_complete = true;
  }

  // Changes the driver's state directly, bypassing the commands, so a test can set up a condition
  // that no request would produce. What state() returns is given up when this function ends,
  // before the test sends its next request.
  void with_driver(const std::function<void(DriverRuntime&)>& change) {
    auto rt = state();
    change(*rt);
  }

  // Whether the service started without charging control (a start-up fact).
  bool without_control = false;

  // Built anew for each request, so it follows the driver that fresh_driver made last and takes
  // the current value of without_control. Set that flag before the call; changing it later has no
  // effect on an AppState already handed out.
  AppState app() {
    AppState s{.driver = built->handle, .snapshots = built->endpoints.snapshots};
    auto facts = std::make_shared<StartupFacts>();
    facts->started_without_control = without_control;
    s.startup = std::move(facts);
    return s;
  }

  // The route is chosen by the function pointer, so the method and target are the same for every
  // command. The route takes the request by reference and is a coroutine: req has to live until
  // run has driven it to its end, which it does here.
  http::Response call(RouteFn route, std::string body, std::string type = "application/json") {
    http::Request req;
    req.method = "POST";
    req.target = "/api/control";
    req.headers.add("content-type", std::move(type));
    req.body = std::move(body);
    return run(route(app(), std::move(req)));
  }

  // For answers that are JSON; the plain-text 415, 422 and unparsable-body answers go through call
  // instead. Parsing does not throw: a body that is not JSON becomes a discarded value, and the
  // comparison in the test then fails with the body already printed by the status check.
  json doc(RouteFn route, std::string body, unsigned status = 200) {
    const auto res = call(route, std::move(body));
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
    return json::parse(res.body, nullptr, false);
  }

  std::size_t sent_count() const { return charger->sent_writes().size(); }
};

// Separates three kinds of refusal: 415 for the content type, 400 for text that is not JSON, and
// 422 for valid JSON of the wrong shape. The rows share one driver, so an accepted mode carries
// over to the next row; nothing here depends on it.
TEST_F(ControlTest, BodiesAreReadBeforeAnythingElse) {
  struct Case {
    RouteFn route;
    std::string body;
    unsigned status;
    std::string starts_with;  // the plain-text answer, or a JSON member check below
  };
  // An array is read by position and needs exactly as many elements as there are members: [1] is
  // mode 1, and [null,true] is a null value followed by enabled true, which is a start. Objects
  // may carry extra members, but a repeated known one is refused.
  const std::vector<Case> cases = {
      {set_mode, "[1]", 200, ""},
      {set_mode, "[2]", 200, ""},
      {set_startstop, "[null,true]", 200, ""},
      {set_phases, "[3]", 200, ""},
      {set_mode, "[]", 422, "Failed to deserialize the JSON body into the target type: invalid length 0"},
      {set_mode, "[1,2]", 422, "Failed to deserialize the JSON body into the target type: invalid length 2"},
      {set_mode, R"({"mode":1,"mode":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode`"},
      {set_mode, R"({"mode":300})", 422, "Failed to deserialize the JSON body into the target type: mode: "},
      {set_mode, R"({"mode":-1})", 422, "Failed to deserialize the JSON body into the target type: mode: "},
      {set_mode, R"({"mode":1.5})", 422, "Failed to deserialize the JSON body into the target type: mode: "},
      {set_mode, R"({"mode":"1"})", 422, "Failed to deserialize the JSON body into the target type: mode: "},
      {set_mode, "{}", 422, "Failed to deserialize the JSON body into the target type: missing field `mode`"},
      {set_mode, "1", 422, "Failed to deserialize the JSON body into the target type: invalid type"},
      {set_phases, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `phases`"},
      {set_mode, R"({"mode":1} x)", 400, "Failed to parse the request body as JSON"},
      {set_mode, R"({"mode":)", 400, "Failed to parse the request body as JSON"},
      {set_mode, R"({"mode":1,"other":[1,2]})", 200, ""},  // members not read are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = call(c.route, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    // An empty prefix means only the status is checked. The others compare just the beginning of
    // the answer, because the rest of the text is detail of the JSON reader.
    if (!c.starts_with.empty()) {
      EXPECT_EQ(res.body.substr(0, c.starts_with.size()), c.starts_with) << res.body;
    }
  }
  // The body is valid, so the content type alone causes the refusal. A type with the +json suffix
  // is accepted like application/json.
  const auto plain = call(set_mode, R"({"mode":1})", "text/plain");
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(call(set_mode, R"({"mode":1})", "application/vnd.corvane+json").status, 200u);
}

TEST_F(ControlTest, ReadinessGuard) {
  // Each setup changes one condition on a new driver. An empty error marks the row that passes the
  // guard.
  struct Case {
    const char* name;
    std::function<void(DriverRuntime&)> setup;
    unsigned status;
    std::string error;
    std::string message;
    bool without_control = false;
  };
  const std::vector<Case> cases = {
      {"setup",
       [](DriverRuntime& rt) {
         driver::set_driver_state(rt, driver::DriverState::of(driver::DriverState::Kind::SetupRequired));
       },
       409, "setup_required", std::string(kSetupRequiredMessage)},
      {"recovery",
       [](DriverRuntime& rt) {
         driver::set_driver_state(rt, driver::DriverState::of(driver::DriverState::Kind::ConfigRecovery));
       },
       409, "config_recovery_active", "Repair the configuration and restart before using charging controls"},
      {"stopped for a restart", [](DriverRuntime& rt) { rt.stopped = true; }, 409, "runtime_restart_required",
       std::string(kRestartRequiredMessage)},
      {"started without charging control",
       [](DriverRuntime& rt) {
         // The same driver state as in the "running" row below. Only the start-up fact differs,
         // which shows that a running driver is not enough for the guard to let a command through.
         driver::set_driver_state(rt, driver::DriverState::of(driver::DriverState::Kind::Running));
       },
       409, "runtime_restart_required", std::string(kRestartRequiredMessage), true},
      {"running",
       [](DriverRuntime& rt) {
         driver::set_driver_state(rt, driver::DriverState::of(driver::DriverState::Kind::Running));
       },
       200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_driver();
    // Assigned for every row, also when false, because the flag belongs to the fixture and
    // fresh_driver does not reset it.
    without_control = c.without_control;
    with_driver(c.setup);
    // The guard runs before the values are checked: a mode of 7 is refused
    // by the guard, and only a running driver gets to the value check.
    const auto bad = doc(set_mode, R"({"mode":7})", c.status == 200 ? 400 : c.status);
    if (c.status == 409) {
      EXPECT_EQ(bad, (json{{"error", c.error}, {"message", c.message}, {"ok", false}}));
      // One body serves all four routes: start/stop and autostart read value, the others amps or
      // phases, and members a route does not read are ignored. It must be well formed for each
      // route, or a 422 could hide the guard's 409.
      for (RouteFn route : {set_startstop, set_autostart, set_current, set_phases}) {
        EXPECT_EQ(call(route, R"({"value":1,"amps":6,"phases":1})").status, 409u);
      }
      EXPECT_EQ(state()->mode, persistence::ChargingMode::Manual);
    } else {
      // Mode 7 now fails on its value, with an answer that names the field; in the refused rows
      // the same body never got this far.
      EXPECT_EQ(bad["field"], "mode");
    }
    // Autostart is read whatever the state.
    http::Request get;
    // Built by hand because call sends a POST. In the running row no autostart command was sent,
    // so the 1 expected below is the value a new driver starts with.
    get.method = "GET";
    get.target = "/api/autostart";
    const auto read = run(get_autostart(app(), get));
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(read.body, R"({"value":1})");
  }
}

TEST_F(ControlTest, ModeReleasesGxControlOnlyForManualAndScheduled) {
  with_driver([](DriverRuntime& rt) {
    rt.mode = persistence::ChargingMode::Auto;
    rt.external_control.kind = driver::ExternalControl::Kind::AwaitingTarget;
  });
  // Drops the events so far, so that the counts below come from the commands alone.
  take_events();
  // Auto again under GX control: nothing released, nothing written, no event.
  EXPECT_EQ(call(set_mode, R"({"mode":1})").status, 200u);
  EXPECT_EQ(sent_count(), 0u);
  EXPECT_TRUE(state()->external_control.active());
  EXPECT_TRUE(take_events().empty());

  // Manual: GX control ends and the charger is written before the answer.
  const auto res = call(set_mode, R"({"mode":0})");
  EXPECT_EQ(res.status, 200u);
  // Compared as text, which also fixes the order of the members and that the numbers are written
  // as integers.
  EXPECT_EQ(
      res.body,
      R"({"accepted":true,"applied":true,"command_status":"applied","effective_mode":0,"mode":0,"ok":true,)"
      R"("requested_mode":0})");
  // Stops the test if there is no write, since the next line reads the first one. That single
  // write turns charging off: ending GX control does not leave the charger running on the GX's
  // last order.
  ASSERT_EQ(sent_count(), 1u);
  EXPECT_FALSE(charger->sent_writes()[0].enabled);
  EXPECT_FALSE(state()->external_control.active());
  EXPECT_EQ(state()->mode, persistence::ChargingMode::Manual);
  EXPECT_EQ(take_events().size(), 1u);
  EXPECT_EQ(logs.count({"INFO", "Mode changed: 1 (Auto) -> 0 (Manual)"}), 1u);

  // A second switch to Manual: nothing to release, nothing written, no event.
  EXPECT_EQ(call(set_mode, R"({"mode":0})").status, 200u);
  // The list of writes is not cleared between commands, so 1 is still the write of the first
  // switch to Manual.
  EXPECT_EQ(sent_count(), 1u);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(ControlTest, FailedReleaseWriteAnswersDeferred) {
  with_driver([](DriverRuntime& rt) {
    rt.mode = persistence::ChargingMode::Auto;
    rt.external_control.kind = driver::ExternalControl::Kind::AwaitingTarget;
  });
  // Both kinds of write fail, so the release cannot reach the charger whichever it tries. The
  // errors are set once and serve both releases in this test.
  charger->enabled_error = AppError::modbus("timed out");
  charger->current_error = AppError::modbus("timed out");
  // A failed write does not undo the command: it is accepted and stored, ok stays true, and
  // applied is null rather than false because the outcome is still open.
  const auto mode = doc(set_mode, R"({"mode":2})");
  EXPECT_EQ(mode, (json{{"accepted", true},
                        {"applied", nullptr},
                        {"command_status", "deferred"},
                        {"effective_mode", 2},
                        {"message", kReleaseWriteFailedMessage},
                        {"mode", 2},
                        {"ok", true},
                        {"requested_mode", 2}}));
  EXPECT_EQ(state()->mode, persistence::ChargingMode::Scheduled);  // stored all the same
  EXPECT_FALSE(state()->external_control.active());

  // The mode command ended GX control although its write failed, so it is put back to give the
  // stop something to release. The last stop of the test finds nothing to release and answers
  // "applied", even with the charger's errors still in place.
  with_driver(
      [](DriverRuntime& rt) { rt.external_control.kind = driver::ExternalControl::Kind::AwaitingTarget; });
  const auto stop = doc(set_startstop, R"({"value":0})");
  EXPECT_EQ(stop["command_status"], "deferred");
  EXPECT_EQ(stop["applied"], nullptr);
  EXPECT_EQ(stop["ok"], true);
  EXPECT_EQ(stop["value"], 0);

  // Without a release the answer is the plain one.
  EXPECT_EQ(doc(set_startstop, R"({"value":0})")["command_status"], "applied");
}

TEST_F(ControlTest, StartStopResolution) {
  struct Case {
    std::string body;
    int value;  // -1: refused with 400
  };
  // A value that is present and not null decides, and enabled is looked at only otherwise: value 0
  // with enabled true gives 0. An invalid value is not rescued by a valid enabled, so value 2 with
  // enabled true is refused.
  const std::vector<Case> cases = {
      {R"({"value":1,"enabled":false})", 1},
      {R"({"value":null,"enabled":false})", 0},
      {R"({"enabled":true})", 1},
      {R"({"value":0,"enabled":true})", 0},
      {R"({"value":2,"enabled":true})", -1},
      {R"({})", -1},
      {R"({"value":null})", -1},
  };
  // Both routes follow the same rules but store into different flags and name their own field in a
  // refusal.
  for (RouteFn route : {set_startstop, set_autostart}) {
    const std::string field = route == set_startstop ? "startstop" : "autostart";
    for (const auto& c : cases) {
      SCOPED_TRACE(field + " " + c.body);
      if (c.value < 0) {
        const auto refused = doc(route, c.body, 400);
        EXPECT_EQ(refused["field"], field);
        EXPECT_EQ(refused["error"], "invalid_control_request");
        EXPECT_EQ(refused["ok"], false);
        continue;
      }
      const auto answer = doc(route, c.body);
      EXPECT_EQ(answer["value"], c.value);
      EXPECT_EQ(answer["requested_value"], c.value);
      EXPECT_EQ(answer["effective_value"], c.value);
      const bool stored = route == set_startstop ? state()->start_stop : state()->auto_start;
      EXPECT_EQ(stored, c.value == 1);
    }
  }
  EXPECT_EQ(doc(set_startstop, R"({"value":2})", 400)["message"],
            "Start/stop requires value 0 or 1, or enabled true or false");
  EXPECT_EQ(doc(set_autostart, R"({})", 400)["message"],
            "Autostart requires value 0 or 1, or enabled true or false");

  // A repeated start sends no event; a repeated stop does.
  take_events();
  // The last accepted row for start/stop stored 0, so the first start is a change and sends the
  // one event; the second finds the flag already set.
  doc(set_startstop, R"({"value":1})");
  doc(set_startstop, R"({"value":1})");
  EXPECT_EQ(take_events().size(), 1u);
  doc(set_startstop, R"({"value":0})");
  doc(set_startstop, R"({"value":0})");
  EXPECT_EQ(take_events().size(), 2u);
}

TEST_F(ControlTest, OverloadHoldsBackAStartButNotAStop) {
  // The overload hold begins at the fake clock's present time, and the clock does not move in this
  // test, so the hold lasts through both commands.
  with_driver([&](DriverRuntime& rt) {
    rt.control_ready = true;
    rt.overload.held_at = clock->now_monotonic();
  });
  auto snapshots = built->endpoints.snapshots;
  // Copied before the command, since the refusal is reported through the snapshot as well as in
  // the answer. The counter makes a repeat of the same code visible; it runs modulo 4, so 3 is
  // followed by 0.
  const auto before = snapshots.borrow()->start_stop_refusal;
  const auto refused = doc(set_startstop, R"({"value":1})", 409);
  EXPECT_EQ(refused, (json{{"error", "overload_protection"}, {"message", kOverloadMessage}, {"ok", false}}));
  EXPECT_FALSE(state()->start_stop);
  const auto after = snapshots.borrow()->start_stop_refusal;
  EXPECT_EQ(after.code, driver::StartStopRefusal::OverloadProtection);
  EXPECT_EQ(after.counter, (before.counter + 1) % 4);  // the counter moved on
  EXPECT_EQ(logs.count({"WARN", "The command is ignored due to Overload protection!"}), 1u);
  EXPECT_EQ(doc(set_startstop, R"({"value":0})")["command_status"], "applied");
}

TEST_F(ControlTest, SetCurrentTable) {
  struct Case {
    std::string body;
    unsigned status;
    std::string requested;  // as written in the answer
    std::string effective;
  };
  // The requested current is reported before the 16 A limit and the effective one after it. Amps
  // are held as a float: 6.1 becomes the nearest float and is written back as 6.099999904632568.
  // 1e39 is beyond the largest float, about 3.4e38, and is refused as not finite.
  const std::vector<Case> cases = {
      {R"({"amps":40})", 200, "40.0", "16.0"},
      {R"({"amps":3})", 200, "3.0", "3.0"},  // no lower clamp
      {R"({"amps":6.1})", 200, "6.099999904632568", "6.099999904632568"},
      {R"({"amps":-0.0})", 200, "0.0", "0.0"},
      {R"([16])", 200, "16.0", "16.0"},
      {R"({"amps":-1})", 400, "", ""},
      {R"({"amps":1e39})", 400, "", ""},
      {R"({"amps":"6"})", 422, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = call(set_current, c.body);
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_EQ(json::parse(res.body),
                (json{{"error", "invalid_control_request"},
                      {"field", "amps"},
                      {"message", "Current must be a finite value greater than or equal to 0"},
                      {"ok", false}}));
    }
    // Refused rows end here; the answer and the stored value are checked only for accepted ones.
    if (c.status != 200) continue;
    // Compared as text because parsed numbers would not tell 16 from 16.0.
    EXPECT_EQ(res.body, R"({"accepted":true,"amps":)" + c.effective +
                            R"(,"applied":true,"command_status":"applied","effective_amps":)" + c.effective +
                            R"(,"ok":true,"requested_amps":)" + c.requested + "}");
    // Negative zero compares equal to 0.0, so only the sign bit shows whether it was stored.
    EXPECT_FALSE(std::signbit(state()->set_current));
  }
  // The GX's SetCurrent reaches the same operation with a float of its own:
  // negative zero and not-a-number are stored as 0.0 there too.
  for (float amps : {-0.0f, std::nanf("")}) {
    with_driver([&](DriverRuntime& rt) {
      // A current other than zero comes first, so that 0.0 afterwards is the work of the call and
      // not a leftover.
      rt.set_current = 6.0f;
      driver::apply_set_current(rt, amps);
      EXPECT_EQ(rt.set_current, 0.0f);
      EXPECT_FALSE(std::signbit(rt.set_current));
    });
  }

  // Beyond the largest float but rounding to it: accepted as that float.
  EXPECT_EQ(doc(set_current, R"({"amps":3.4028235e38})")["requested_amps"], static_cast<double>(FLT_MAX));

  // The same current again: no event, but the revision and the command time move.
  clock->advance(5s);
  take_events();
  const auto revision = driver::current_revision(*state());
  // The request just before, for the largest float, was limited to 16 A and stored as that, so 16
  // is no change. The clock has moved 5 s since, which is what makes the check of the command time
  // below mean something.
  doc(set_current, R"({"amps":16})");
  EXPECT_TRUE(take_events().empty());
  EXPECT_GT(driver::current_revision(*state()), revision);
  EXPECT_EQ(state()->set_current_changed_at, clock->now_monotonic());
  doc(set_current, R"({"amps":10})");
  EXPECT_EQ(take_events().size(), 1u);
}

TEST_F(ControlTest, PhaseAnswers) {
  const std::string not_applied = "Phase change not applied: ";
  // The expected answer for one starting condition. "applied" goes with true, "deferred" with null
  // and "failed" with false; writes lists the phase counts sent to the charger, empty when the
  // command is settled without a write.
  struct Case {
    const char* name;
    std::function<void(DriverRuntime&)> setup;
    std::uint8_t requested;
    std::string status;
    json applied;
    json message;
    int effective;
    std::vector<std::uint8_t> writes;
  };
  auto verified = [](std::uint8_t n) { return driver::test::verified_report(n); };
  const std::vector<Case> cases = {
      {"single-phase only, confirmation fresh",
       [&](DriverRuntime& rt) {
         // A confirmation that is still valid lets the request count as applied with an effective
         // 1. The fake clock stands still, so the 10 s do not run out. Without a confirmation, the
         // next row answers "deferred" with 0 effective phases.
         rt.config.controls.single_phase_only = true;
         rt.single_phase.valid_until = clock->now_monotonic() + 10s;
       },
       1,
       "applied",
       true,
       nullptr,
       1,
       {}},
      {"single-phase only, 1 requested",
       [](DriverRuntime& rt) { rt.config.controls.single_phase_only = true; },
       1,
       "deferred",
       nullptr,
       "Waiting for the charger to confirm 1 phase",
       0,
       {}},
      {"single-phase only, 3 requested",
       [](DriverRuntime& rt) { rt.config.controls.single_phase_only = true; },
       3,
       "failed",
       false,
       "Single-phase only installation: 3-phase charging is not permitted",
       0,
       {}},
      {"multiple relay charging off",
       [](DriverRuntime& rt) { rt.config.evcs.phase_switch.multiple_relay_charging = false; },
       1,
       "failed",
       false,
       driver::kMultipleRelayOff,
       3,
       {}},
      {"Auto",
       [](DriverRuntime& rt) { rt.mode = persistence::ChargingMode::Auto; },
       1,
       "deferred",
       nullptr,
       "Saved for Manual and Scheduled; Auto uses the Auto mode phase",
       3,
       {}},
      {"already at the target", [](DriverRuntime&) {}, 3, "applied", true, nullptr, 3, {}},
      {"no charger",
       [](DriverRuntime& rt) { rt.adapter.reset(); },
       1,
       "failed",
       false,
       not_applied + "no charger is connected",
       3,
       {}},
      {"switched off after a refusal",
       [](DriverRuntime& rt) {
         rt.phase_support = driver::PhaseSupport::Refused;
         rt.desired_phases = 1;
       },
       1,
       "failed",
       false,
       not_applied + "phase switching is off after the charger refused an earlier change. " +
           std::string(kGuidance),
       3,
       {}},
      {"charging, switch armed",
       [](DriverRuntime& rt) {
         // 10 A applied means the car is charging, and phases are not switched under load. Support
         // is proven here, so the change stays armed and the answer is "deferred" with no write.
         rt.phase_support = driver::PhaseSupport::Proven;
         rt.applied_current = 10.0f;
       },
       1,
       "deferred",
       nullptr,
       "Phase change will apply when charging has stopped",
       3,
       {}},
      {"charging under GX control",
       [](DriverRuntime& rt) {
         rt.phase_support = driver::PhaseSupport::Proven;
         rt.applied_current = 10.0f;
         // The only difference from the row before. Under GX control the change would not be
         // retried later, so the same request fails outright instead of being deferred.
         rt.external_control.kind = driver::ExternalControl::Kind::AwaitingTarget;
       },
       1,
       "failed",
       false,
       not_applied +
           "the charger is charging and Corvane does not retry phase changes on its own while the GX device "
           "controls Auto, so the change cannot be retried automatically. Stop charging and repeat the phase "
           "command",
       3,
       {}},
      {"phase read failed before a probe",
       [&](DriverRuntime& rt) {
         // With the applied phases unknown the charger is asked first, and the queued error makes
         // that read fail. The command ends there, before any phase write.
         rt.applied_phases = driver::AppliedPhases::Unknown;
         charger->phase_reads.push_back(Err(AppError::modbus("timed out")));
       },
       1,
       "failed",
       false,
       not_applied + "the charger's current phase setting is unknown. " + std::string(kGuidance),
       3,
       {}},
      {"write complete",
       [&](DriverRuntime& rt) {
         rt.phase_support = driver::PhaseSupport::Proven;
         rt.desired_phases = 1;
         // The charger's report confirms the write, so the answer is "applied" and the effective
         // count moves to 1.
         charger->phase_reports = {verified(1)};
       },
       1,
       "applied",
       true,
       nullptr,
       1,
       {1}},
      {"write incomplete, switch armed",
       [&](DriverRuntime& rt) {
         rt.phase_support = driver::PhaseSupport::Proven;
         rt.desired_phases = 1;
         // The write to 1 is sent, but the charger still reads back 3. The switch stays armed, so
         // this is "deferred" and not "failed", and the effective count remains what the charger
         // reports.
         charger->phase_reports = {driver::test::readback_report(3)};
       },
       1,
       "deferred",
       nullptr,
       "Phase change not applied yet: the charger reports 3P after the write to 1P",
       3,
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setups change the driver's own configuration and support state, so each row needs a new
    // driver to start from the fixture's values.
    fresh_driver();
    with_driver(c.setup);
    const auto answer = doc(set_phases, json{{"phases", c.requested}}.dump());
    // Only a failure clears accepted and ok; a deferred change still counts as accepted. The
    // message member is present in every answer, null when there is nothing to say.
    const bool failed = c.status == "failed";
    EXPECT_EQ(answer, (json{{"accepted", !failed},
                            {"applied", c.applied},
                            {"command_status", c.status},
                            {"effective_phases", c.effective},
                            {"message", c.message},
                            {"ok", !failed},
                            {"phases", c.effective},
                            {"requested_phases", c.requested}}));
    std::vector<std::uint8_t> written;
    for (const auto& w : charger->sent_writes()) {
      // Other kinds of write to the charger are left out, since this table is about phase writes
      // only.
      if (w.kind == testing::FakeCharger::Write::Kind::Phases) written.push_back(w.phases);
    }
    EXPECT_EQ(written, c.writes);
  }
}

TEST_F(ControlTest, PhaseCommandRecordsTheChoiceUnlessMultipleRelayChargingIsOff) {
  with_driver([](DriverRuntime& rt) {
    rt.config.evcs.phase_switch.multiple_relay_charging = false;
    rt.config.evcs.phase_switch.manual_mode_phase = config::PhaseMode::ThreePhase;
    // A streak above zero, so that the test can tell a command that leaves it alone from one that
    // clears it.
    rt.switching.failures = 3;
  });
  take_events();
  doc(set_phases, R"({"phases":1})");
  EXPECT_EQ(state()->desired_phases, 3);
  EXPECT_EQ(state()->config.evcs.phase_switch.manual_mode_phase, config::PhaseMode::ThreePhase);
  EXPECT_EQ(state()->switching.failures, 3);
  EXPECT_TRUE(take_events().empty());

  // On: the choice is saved and the failure streak cleared, even in Auto.
  with_driver([](DriverRuntime& rt) {
    rt.config.evcs.phase_switch.multiple_relay_charging = true;
    rt.mode = persistence::ChargingMode::Auto;
  });
  EXPECT_EQ(doc(set_phases, R"({"phases":1})")["command_status"], "deferred");
  EXPECT_EQ(state()->desired_phases, 1);
  EXPECT_EQ(state()->config.evcs.phase_switch.manual_mode_phase, config::PhaseMode::SinglePhase);
  EXPECT_EQ(state()->switching.failures, 0);
  EXPECT_EQ(take_events().size(), 1u);  // desired_phases
  // The save is not finished when the answer arrives, so it is completed before the store is read.
  // Exactly one save also shows that the earlier command, refused with multiple relay charging
  // off, saved nothing.
  settle_saves();
  ASSERT_EQ(store->saved.size(), 1u);
  EXPECT_EQ(store->saved[0].evcs.phase_switch.manual_mode_phase, config::PhaseMode::SinglePhase);

  EXPECT_EQ(doc(set_phases, R"({"phases":2})", 400), (json{{"error", "invalid_control_request"},
                                                           {"field", "phases"},
                                                           {"message", "Phases must be 1 or 3"},
                                                           {"ok", false}}));
}

}  // namespace
}  // namespace corvane::web::control
