// Easee writes through the adapter against the simulator: range and permit
// checks, stops, resumes and current changes confirmed from the stream,
// receipts and command responses, and a write abandoned mid-wait.
#include <gtest/gtest.h>

#include "charger_adapters/easee_cloud/adapter.hpp"
#include "charger_adapters/easee_cloud/commands.hpp"
#include "easee/easee_fixture.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters::easee {
namespace {

using namespace testing;
using corvane::testing::FakeClock;
using nlohmann::json;
using Kind = EaseeError::Kind;
using State = ports::ChargerCommandState;

constexpr const char* kStaleText =
    "API error: Easee control requires fresh status, current, power and charger limits";
constexpr const char* kUnconfirmedText =
    "API error: Easee command outcome is unconfirmed; no write was replayed";

TEST(EaseeReceipts, Table) {
  struct Row {
    int status;
    const char* body;
    bool command;
    std::optional<std::int64_t> ticks;  // none: no receipt
    std::optional<const char*> error;
  };
  const Row rows[] = {
      {200, "null", true, std::nullopt, std::nullopt},
      {202, R"({"device":"EH123456","commandId":4,"ticks":638500000000000000})", true, 638500000000000000,
       std::nullopt},
      {202, "[]", false, std::nullopt, std::nullopt},
      {202, R"([{"device":"EH123456","commandId":4,"ticks":0}])", false, std::nullopt, std::nullopt},
      {202, R"([{"ticks":5,"commandId":1},{"ticks":6,"commandId":2}])", false, std::nullopt,
       "Easee returned malformed or inconsistent data"},
      {202, R"({"device":"EH999999","commandId":4,"ticks":5})", true, std::nullopt,
       "Easee charger serial or model does not match the selected supported model"},
      {202, R"({"commandId":4,"ticks":-5})", true, std::nullopt,
       "Easee charger serial or model does not match the selected supported model"},
      {202, R"({"commandId":70000,"ticks":5})", true, std::nullopt,
       "Easee returned malformed or inconsistent data"},
      {202, R"({"commandId":1,"ticks":"5"})", true, std::nullopt,
       "Easee returned malformed or inconsistent data"},
      {204, "null", true, std::nullopt, "Easee API returned HTTP 204"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = parse_command_receipt(row.status, json::parse(row.body), row.command, "EH123456");
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *row.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), row.ticks.has_value());
    if (row.ticks) {
      EXPECT_EQ((*r)->ticks, *row.ticks);
    }
  }
}

TEST(EaseeResponseMatch, ByTicksElseByIdWithinOneSecond) {
  const auto t0 = ports::UtcTime{} + std::chrono::hours(480000);
  CommandResponses q;
  auto add = [&](std::string serial, std::uint16_t id, std::int64_t ticks, bool ok, ports::UtcTime at) {
    q.queue.push_back({++q.last_sequence, {std::move(serial), id, ticks, ok, at}});
  };
  add("EH123456", 9, 1'000'000'000, false, t0);             // sequence 1: too old a sequence
  add("EH999999", 9, 1'000'000'000, true, t0);              // another charger
  add("EH123456", 9, 1'000'000'000 + 8'000'000, true, t0);  // 0.8 s away, same id
  const EaseeCommandReceipt receipt{1'000'000'000, 9};
  EXPECT_EQ(find_command_response(q, "EH123456", receipt, 1, t0), ResponseMatch::Accepted);
  EXPECT_EQ(find_command_response(q, "EH123456", {1'000'000'000, 8}, 1, t0), ResponseMatch::NotFound);
  EXPECT_EQ(find_command_response(q, "EH123456", receipt, 1, t0 + std::chrono::seconds(1)),
            ResponseMatch::NotFound);
  add("EH123456", 3, 1'000'000'000, false, t0);  // equal ticks win over the id match
  EXPECT_EQ(find_command_response(q, "EH123456", receipt, 1, t0), ResponseMatch::Rejected);
}

struct WriteTest : ::testing::Test {
  std::optional<EaseeSim> sim;
  boost::asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ports::RevisionCounter> live = std::make_shared<ports::RevisionCounter>(1);
  std::shared_ptr<EaseeCharger> charger;

  void connect(std::vector<std::string> options = {}, bool authorize = false) {
    sim.emplace(std::move(options));
    config::integration::EaseeCloud settings{"owner@example.com", "secret", "EH123456"};
    settings.authorize = authorize;
    charger = std::make_shared<EaseeCharger>(settings, sim->api_options(), clock, clock);
    auto p = start(ctx, charger->read_telemetry());
    ASSERT_TRUE(drive_until(ctx, *clock, [&] { return p->done(); }));
    ASSERT_TRUE(p->value->status_code) << "no operating mode from the stream";
    sim->requests();
  }
  ~WriteTest() override {
    charger.reset();
    run_until(
        ctx, [] { return false; }, 20ms);
  }
  ports::PreparedWrite permit() { return ports::PreparedWrite::bind(clock, live); }
  AppResult<void> write(float amps, std::optional<bool> enabled) {
    // The simulator stamps its answers a little ahead of the fake clock, so
    // that its command responses are not older than the commands.
    sim->set_time(clock->now_utc() + 20s);
    auto p = start(ctx, charger->apply_write(permit(), amps, enabled));
    if (!drive_until(ctx, *clock, [&] { return p->done(); })) throw std::runtime_error("write hung");
    return std::move(*p->value);
  }
  std::string error_of(const AppResult<void>& r) { return r ? "ok" : r.error().to_string(); }
  // Waits until the stream applied the simulator's push after `command`.
  void sim_set(const std::string& command, const std::string& value) {
    sim->command(command);
    ASSERT_TRUE(run_until(ctx, [&] {
      std::lock_guard lk(charger->shared()->state_mu);
      auto it = charger->shared()->state.observations.find(obs::kOpMode);
      return it != charger->shared()->state.observations.end() && it->second.value == value;
    }));
    sim->requests();
  }
  State cell_state() { return charger->last_command()->state; }
};

TEST_F(WriteTest, RangeAndPermitChecksComeBeforeTheCell) {
  connect();
  EXPECT_EQ(error_of(write(5.5f, std::nullopt)), kStaleText);
  EXPECT_EQ(error_of(write(33.0f, true)), kStaleText);
  EXPECT_EQ(error_of(write(std::nanf(""), false)), kStaleText);
  EXPECT_FALSE(charger->last_command());
  ++*live;  // the driver moved on: the permit is void
  auto stale = ports::PreparedWrite::bind(clock, live);
  ++*live;
  auto p = start(ctx, charger->apply_write(stale, 16.0f, std::nullopt));
  ASSERT_TRUE(run_until(ctx, [&] { return p->done(); }));
  EXPECT_EQ(error_of(*p->value), "Validation error: control - Prepared charger write expired");
  EXPECT_FALSE(charger->last_command());
  EXPECT_TRUE(sim->rest_requests().empty());
  // Turning on without a current, and phase switching, are refused at once.
  auto on = start(ctx, charger->set_enabled(true, permit()));
  ASSERT_TRUE(run_until(ctx, [&] { return on->done(); }));
  EXPECT_EQ(error_of(*on->value), kStaleText);
  auto phases = start(ctx, charger->set_phases(1, permit()));
  ASSERT_TRUE(run_until(ctx, [&] { return phases->done(); }));
  EXPECT_EQ(phases->value->write_error, "Easee phase switching is not qualified");
  EXPECT_TRUE(phases->value->write_rejected);
}

TEST_F(WriteTest, ResumeWritesTheFlooredCurrentThenResumesAndConfirmsFromTheStream) {
  connect({"--max-current", "16"});
  auto r = write(16.7f, true);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(sim->rest_requests(),
            (std::vector<std::string>{"GET /api/chargers/EH123456/config",
                                      "POST /api/chargers/EH123456/settings {\"dynamicChargerCurrent\":16.0}",
                                      "POST /api/chargers/EH123456/commands/resume_charging"}));
  EXPECT_EQ(cell_state(), State::Confirmed);
  EXPECT_EQ(charger->last_command()->command, ports::ChargerCommand::enable(true));
  // A current change above the maximum writes the maximum; one already
  // reported is not written again.
  r = write(20.0f, std::nullopt);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(sim->rest_requests(), (std::vector<std::string>{"GET /api/chargers/EH123456/config"}));
  r = write(10.9f, std::nullopt);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(
      sim->rest_requests(),
      (std::vector<std::string>{"GET /api/chargers/EH123456/config",
                                "POST /api/chargers/EH123456/settings {\"dynamicChargerCurrent\":10.0}"}));
  EXPECT_EQ(charger->last_command()->command, ports::ChargerCommand::current_limit(10.0f));
  // Stopping: pause, confirmed by mode 2.
  r = write(0.0f, std::nullopt);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(sim->rest_requests(),
            (std::vector<std::string>{"POST /api/chargers/EH123456/commands/pause_charging"}));
}

TEST_F(WriteTest, ResumeEdgeCases) {
  struct Row {
    const char* what;
    std::vector<std::string> options;
    bool authorize;
    std::string mode;
    float amps;
    std::string error;  // "ok" for success
    std::vector<std::string> requests;
    bool refused = false;  // the error is named a refusal
  };
  const std::string config = "GET /api/chargers/EH123456/config";
  const Row rows[] = {
      {"maximum above the budget",
       {"--max-current", "32"},
       false,
       "2",
       16.0f,
       "API error: Easee charges only at its own maximum of 32 A, more than the 16 A in force, since a "
       "resume clears its dynamic limit",
       {config},
       true},
      {"charging already: only the current",
       {"--max-current", "32"},
       false,
       "3",
       16.0f,
       "ok",
       {config, "POST /api/chargers/EH123456/settings {\"dynamicChargerCurrent\":16.0}"}},
      {"waiting for authorization, not allowed", {}, false, "7", 16.0f, kStaleText, {config}},
      {"authorization below 7 A",
       {},
       true,
       "7",
       6.0f,
       "API error: Easee automatic authorization requires a current budget of at least 7 A",
       {config},
       true},
      {"authorized start",
       {},
       true,
       "7",
       16.0f,
       "ok",
       {config, "POST /api/chargers/EH123456/settings {\"dynamicChargerCurrent\":16.0}",
        "POST /api/chargers/EH123456/commands/start_charging"}},
      {"no vehicle: the resume waits for one, sending nothing", {}, false, "1", 16.0f, "ok", {}},
      {"disabled charger is enabled first",
       {"--enabled", "false"},
       false,
       "2",
       16.0f,
       "ok",
       {config, "POST /api/chargers/EH123456/settings {\"dynamicChargerCurrent\":16.0}",
        "POST /api/chargers/EH123456/settings {\"enabled\":true}",
        "POST /api/chargers/EH123456/commands/resume_charging"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    charger.reset();
    run_until(
        ctx, [] { return false; }, 50ms);  // the old stream closes its socket
    connect(row.options, row.authorize);
    sim_set("set mode " + row.mode, row.mode);
    auto r = write(16.0f == row.amps ? 16.0f : row.amps, true);
    EXPECT_EQ(error_of(r), row.error);
    EXPECT_EQ(sim->rest_requests(), row.requests);
    if (!r) {
      EXPECT_EQ(refused(r.error()), row.refused);
    }
    if (row.requests.empty()) {
      EXPECT_FALSE(charger->last_command()) << "nothing was sent";
      continue;
    }
    EXPECT_EQ(cell_state(), row.error == "ok" ? State::Confirmed : State::Failed);
  }
}

// No vehicle: a resume sends nothing and waits; once the stream shows a
// vehicle the driver is asked to write it again, and it goes out.
TEST_F(WriteTest, AResumeWaitsForAVehicle) {
  connect();
  sim_set("set mode 1", "1");
  ASSERT_TRUE(write(16.0f, true));
  EXPECT_TRUE(sim->rest_requests().empty());
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 1000));
  sim_set("set mode 2", "2");
  EXPECT_TRUE(charger->needs_setpoint_refresh({}, 1000));
  auto r = write(16.0f, true);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(sim->rest_requests(),
            (std::vector<std::string>{"GET /api/chargers/EH123456/config",
                                      "POST /api/chargers/EH123456/settings {\"dynamicChargerCurrent\":16.0}",
                                      "POST /api/chargers/EH123456/commands/resume_charging"}));
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 1000));
}

// Which of the Easee errors are refusals: the cloud's 4xx (in the token
// step too), what the charger rejects, and the limits the adapter refuses
// on; the rest says nothing was answered.
TEST(EaseeErrors, TheRefusalsAreNamed) {
  const struct {
    EaseeError error;
    bool refusal;
  } rows[] = {
      {EaseeError::http_status(400), true},
      {EaseeError::http_status(404), true},
      {EaseeError::not_sent(EaseeError::http_status(401)), true},
      {EaseeError::http_status(429), false},
      {EaseeError::http_status(503), false},
      {EaseeError(Kind::Rejected), true},
      {EaseeError(Kind::IdentityMismatch), true},
      {EaseeError::resume_over_budget(32.0, 16.0), true},
      {EaseeError(Kind::AuthorizationBudget), true},
      {EaseeError(Kind::PhaseSwitchingNotQualified), true},
      {EaseeError(Kind::RequestFailed), false},
      {EaseeError::not_sent(EaseeError(Kind::RequestFailed)), false},
      {EaseeError(Kind::BackingOff), false},
      {EaseeError(Kind::Unconfirmed), false},
      {EaseeError(Kind::ConnectionChanged), false},
      {EaseeError(Kind::Malformed), false},
      {EaseeError(Kind::StaleControlData), false},
      {EaseeError::app(ports::PreparedWrite::expired_error()), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.text());
    EXPECT_EQ(row.error.refusal(), row.refusal);
    const AppError app = row.error.to_app();
    EXPECT_EQ(app.to_string(), "API error: " + row.error.text());
    EXPECT_EQ(refused(app), row.refusal);
    EXPECT_EQ(no_answer(app), !row.refusal);
  }
  // The charger's maximum goes with the refusal, for the driver to say how
  // to reach it; no other error names a current.
  EXPECT_EQ(EaseeError::resume_over_budget(32.0, 16.0).to_app().needed_current(), 32.0f);
  EXPECT_EQ(EaseeError::not_sent(EaseeError::resume_over_budget(20.0, 16.0)).to_app().needed_current(),
            20.0f);
  EXPECT_FALSE(EaseeError(Kind::ResumeOverBudget).to_app().needed_current());
  EXPECT_FALSE(EaseeError(Kind::AuthorizationBudget).to_app().needed_current());
}

TEST_F(WriteTest, StopsWithAndWithoutTheStream) {
  connect();
  // Mode 1 (no vehicle): nothing to stop, nothing sent.
  sim_set("set mode 1", "1");
  ASSERT_TRUE(write(0.0f, false));
  EXPECT_TRUE(sim->rest_requests().empty());
  EXPECT_EQ(cell_state(), State::Confirmed);
  // Stream down: one pause, unconfirmed; a second stop sends nothing.
  sim_set("set mode 3", "3");
  sim->command("silence on");
  sim->command("close");
  ASSERT_TRUE(run_until(ctx, [&] {
    std::lock_guard lk(charger->shared()->state_mu);
    return !charger->shared()->state.connected;
  }));
  auto r = write(0.0f, false);
  EXPECT_EQ(error_of(r), kUnconfirmedText);
  EXPECT_EQ(sim->rest_requests(),
            (std::vector<std::string>{"POST /api/chargers/EH123456/commands/pause_charging"}));
  EXPECT_EQ(cell_state(), State::Failed);
  EXPECT_EQ(charger->last_command()->error, kUnconfirmedText);
  EXPECT_EQ(error_of(write(0.0f, false)), kUnconfirmedText);
  EXPECT_TRUE(sim->rest_requests().empty());
  // While the stream is down a resume is refused before anything is sent:
  // the readings it needs went with the stream.
  EXPECT_EQ(error_of(write(16.0f, true)), kStaleText);
  EXPECT_TRUE(sim->rest_requests().empty());
}

TEST_F(WriteTest, AWriteAbandonedWhileWaitingMarksItsCellAndFreesThePermit) {
  connect();
  sim->command("responses off");  // the receipt's command response never comes
  auto handle = runtime::spawn(ctx.get_executor(), charger->apply_write(permit(), 12.0f, std::nullopt));
  ASSERT_TRUE(
      drive_until(ctx, *clock, [&] { return charger->last_command() && cell_state() == State::Accepted; }));
  handle.abort();
  ASSERT_TRUE(run_until(ctx, [&] { return handle.is_finished(); }));
  EXPECT_EQ(cell_state(), State::Failed);
  EXPECT_EQ(charger->last_command()->error, "Easee operation was cancelled; physical outcome is unknown");
  // The permit is free again: the next write goes through (no receipts now).
  sim->command("responses on");
  sim->command("receipts zero");
  auto r = write(13.0f, std::nullopt);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(cell_state(), State::Confirmed);
}

// Letting go of the charger: nothing before this adapter wrote or without a
// vehicle; after a pause one resume, which ends the pause and the dynamic
// limit, sent with no permit of the driver's and not awaited.
TEST_F(WriteTest, HandingBackResumesWhatThisAdapterHeld) {
  connect();
  auto hand_back = [&] {
    auto p = start(ctx, charger->hand_back_control());
    if (!drive_until(ctx, *clock, [&] { return p->done(); })) throw std::runtime_error("hand-back hung");
    return std::move(*p->value);
  };
  ASSERT_TRUE(hand_back());
  EXPECT_TRUE(sim->rest_requests().empty());

  ASSERT_TRUE(write(0.0f, false));  // pause
  sim->requests();
  ++*live;
  sim->command("responses off");
  auto r = hand_back();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(sim->rest_requests(),
            (std::vector<std::string>{"POST /api/chargers/EH123456/commands/resume_charging"}));
  EXPECT_EQ(charger->last_command()->command, ports::ChargerCommand::enable(false));

  sim_set("set mode 1", "1");
  ASSERT_TRUE(hand_back());
  EXPECT_TRUE(sim->rest_requests().empty());
}

TEST_F(WriteTest, ARejectedCommandFails) {
  connect();
  sim->command("responses reject");
  EXPECT_EQ(error_of(write(0.0f, false)), "API error: Easee rejected the command");
}

}  // namespace
}  // namespace corvane::charger_adapters::easee
