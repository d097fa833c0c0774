// The Easee event stream against the simulator's hub: REST checks, the
// SignalR handshake and subscription, records, silence, and the back-off
// between connections on the fake timer.
#include <gtest/gtest.h>

#include "charger_adapters/easee_cloud/stream.hpp"
#include "easee/easee_fixture.hpp"
#include "runtime/task.hpp"
#include "support/log_recorder.hpp"

namespace corvane::charger_adapters::easee {
namespace {

using namespace testing;
using corvane::testing::FakeClock;
using nlohmann::json;
using Kind = EaseeError::Kind;

// Checks the stream from its pieces up to whole connections. The first tests call the record
// buffer, the message texts and handle_hub_record directly. The fixture then runs stream_task on
// an io_context against a simulator, steered by text commands, while the tests watch the shared
// state under its mutex, the simulator's request list and the logged warnings. Time is a fake
// clock: run_until runs the context without moving it, and drive_until is handed the clock as
// well, so that waits can pass. The state's generation counts ended connections and serves as the
// sign that one has closed.
TEST(EaseeHubRecords, SplitJoinedAndBrokenRecords) {
  HubRecordBuffer b;
  auto r = b.feed("{\"type\":6}\x1e{\"type\":");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // Completes the record begun in the previous feed; the buffer held the part after the last \x1e
  // until now.
  r = b.feed("3}\x1e");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["type"], 3);
  EXPECT_EQ(b.buffered(), 0u);
  // The third record is broken: nothing of the message is handed out.
  r = b.feed("{\"type\":6}\x1e{\"type\":6}\x1e{oops}\x1e");
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r), Kind::Malformed);
  // The buffer never grows past 1 MiB.
  HubRecordBuffer big;
  // Spaces contain no \x1e, so they stay buffered. One byte below the cap and exactly the cap are
  // accepted; one byte more is refused.
  ASSERT_TRUE(big.feed(std::string(kHubBufferCap - 1, ' ')));
  ASSERT_TRUE(big.feed(" "));
  EXPECT_EQ(kind_of(big.feed(" ")), Kind::Malformed);
}

TEST(EaseeHubRecords, ExactTexts) {
  // The closing \x1e is part of the text: SignalR ends every JSON record with it.
  EXPECT_EQ(kHubHandshake, std::string_view("{\"protocol\":\"json\",\"version\":1}\x1e"));
  EXPECT_EQ(hub_subscription("EH123456"),
            "{\"arguments\":[\"EH123456\",true],\"target\":\"SubscribeWithCurrentState\",\"type\":1}\x1e");
  // The token goes into a query, so + / and = are percent-encoded; a bare + could be read as a
  // space. The scheme changes from https to wss.
  EXPECT_EQ(hub_websocket_url("https://streams.easee.com/hubs/chargers", "a+b/c="),
            "wss://streams.easee.com/hubs/chargers?id=a%2Bb%2Fc%3D");
  // A URL that already has a query gets the id appended with & instead of a second question mark.
  EXPECT_EQ(hub_websocket_url("http://h/x?y=1", "t"), "ws://h/x?y=1&id=t");
}

TEST(EaseeHubRecords, RecordKinds) {
  config::integration::EaseeCloud settings{"u", "p", "EH123456"};
  auto clock = std::make_shared<FakeClock>();
  EaseeShared shared(settings, clock, clock);
  auto ok = [&](const char* text) { return handle_hub_record(shared, json::parse(text)); };
  EXPECT_TRUE(ok(R"({"type":6})"));
  // A completion whose error is null counts as success; a text in that field, as in the next
  // check, is malformed.
  EXPECT_TRUE(ok(R"({"type":3,"error":null})"));
  EXPECT_EQ(kind_of(ok(R"({"type":3,"error":"no"})")), Kind::Malformed);
  // Type 7 is SignalR's close message: the hub ends the connection in an orderly way, so it counts
  // as a failed request and not as broken data.
  EXPECT_EQ(kind_of(ok(R"({"type":7})")), Kind::RequestFailed);
  EXPECT_EQ(kind_of(ok(R"({"type":2})")), Kind::Malformed);
  EXPECT_EQ(kind_of(ok(R"({"target":"ProductUpdate"})")), Kind::Malformed);
  // The target is looked at before the arguments, so an unknown one is ignored even though 5 is no
  // argument list.
  EXPECT_TRUE(ok(R"({"type":1,"target":"Unknown","arguments":5})"));
  EXPECT_EQ(kind_of(ok(R"({"type":1,"target":"ProductUpdate","arguments":{}})")), Kind::Malformed);
  // A response for another serial is dropped; an invalid one ends the connection.
  EXPECT_TRUE(ok(R"({"type":1,"target":"CommandResponse","arguments":[
      {"serialNumber":"EH999999","id":1,"ticks":5,"wasAccepted":true,"timestamp":"2024-05-01T12:00:00Z"}]})"));
  // Still 0: the foreign response took no sequence number.
  EXPECT_EQ(shared.responses.last_sequence, 0u);
  EXPECT_EQ(kind_of(ok(R"({"type":1,"target":"CommandResponse","arguments":[{"serialNumber":"EH123456"}]})")),
            Kind::Malformed);
  // Three observations, the second for another charger: the first is applied.
  EXPECT_EQ(kind_of(ok(R"({"type":1,"target":"ProductUpdate","arguments":[
      {"id":120,"timestamp":"2024-05-01T12:00:00Z","value":"1.0","mid":"EH123456"},
      {"id":120,"timestamp":"2024-05-01T12:00:01Z","value":"2.0","mid":"EH999999"},
      {"id":121,"timestamp":"2024-05-01T12:00:00Z","value":"3.0"}]})")),
            Kind::IdentityMismatch);
  // Observations are applied one by one in order, and the first error stops the rest. What was
  // applied before it stays, and the valid third one is never reached.
  EXPECT_EQ(shared.state.observations.at(obs::kPower).value, "1.0");
  EXPECT_FALSE(shared.state.observations.contains(obs::kSessionEnergy));
}

struct StreamTest : ::testing::Test {
  corvane::testing::LogRecorder logs;
  std::optional<EaseeSim> sim;
  boost::asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The test and the stream both hold this object; its state is read under state_mu.
  std::shared_ptr<EaseeShared> shared;
  std::shared_ptr<EaseeApi> api;
  std::optional<runtime::JoinHandle<void>> task;
  std::uint64_t jitter = 0;

  // Starts the simulator before the stream, since spawn_stream takes the API options from it.
  void start_stream(std::vector<std::string> sim_options = {},
                    config::EaseeModel model = config::EaseeModel::Home) {
    sim.emplace(std::move(sim_options));
    spawn_stream(model);
  }
  // Needs a simulator that already exists. Tests call it directly when the simulator must be given
  // a command before the stream is created.
  void spawn_stream(config::EaseeModel model = config::EaseeModel::Home) {
    config::integration::EaseeCloud settings{"owner@example.com", "secret", "EH123456"};
    settings.model = model;
    settings.timeout_ms = 5000;
    shared = std::make_shared<EaseeShared>(settings, clock, clock);
    api = std::make_shared<EaseeApi>(sim->api_options(), clock, clock);
    // The jitter is read through this at each draw, so a test can change it between attempts. The
    // stream must therefore not outlive the fixture.
    task.emplace(runtime::spawn(ctx.get_executor(), stream_task(shared, api, [this] { return jitter; })));
  }
  // The handle goes first, and the context then runs for 20 ms so that the stream can wind down
  // while the simulator, the context and the log recorder still exist.
  ~StreamTest() override {
    task.reset();
    run_until(
        ctx, [] { return false; }, 20ms);
  }
  // The flag alone would be true before the hub has sent its current state; asking for the
  // operating mode as well waits for the first push.
  bool connected() {
    std::lock_guard lk(shared->state_mu);
    return shared->state.connected && shared->state.observations.contains(obs::kOpMode);
  }
  std::uint64_t generation() {
    std::lock_guard lk(shared->state_mu);
    return shared->state.generation;
  }
  std::size_t failures(std::string_view text) {
    return logs.count({"Easee stream unavailable", "WARN", text});
  }
  std::size_t all_failures() { return logs.count({"Easee stream unavailable"}); }
  bool wait_connected() {
    return drive_until(
        ctx, *clock, [&] { return connected(); }, 100ms, 30s);
  }
};

// The adapter lets go of its stream (a rebuild, a charger let go), here
// while the stream waits for the cloud's answer to its setup: the stream
// ends without a warning about a request that failed.
TEST_F(StreamTest, AStreamItsAdapterLetsGoOfEndsQuietly) {
  sim.emplace();
  // Sent before the stream exists, so that its first configuration request is already left
  // hanging.
  sim->command("hang /api/chargers/EH123456/config");
  spawn_stream();
  auto asked = [&] {
    for (const auto& r : sim->requests()) {
      if (r == "GET /api/chargers/EH123456/config") return true;
    }
    return false;
  };
  ASSERT_TRUE(drive_until(ctx, *clock, asked, 100ms, 30s));
  task->abort();
  // The hanging request gets no answer, so the task can finish here only because the abort ends
  // its wait.
  ASSERT_TRUE(drive_until(
      ctx, *clock, [&] { return task->is_finished(); }, 100ms, 30s));
  EXPECT_EQ(all_failures(), 0u);
}

TEST_F(StreamTest, SubscribesOnceAfterTheHandshakeAndAppliesPushes) {
  start_stream();
  ASSERT_TRUE(wait_connected());
  auto requests = sim->requests();
  std::vector<std::string> hub;
  for (auto& r : requests) {
    if (r.rfind("HUB ", 0) == 0) hub.push_back(r);
  }
  // Exact equality also proves the order, handshake before subscription, and that neither was sent
  // twice.
  EXPECT_EQ(
      hub,
      (std::vector<std::string>{
          "HUB {\"protocol\":\"json\",\"version\":1}",
          "HUB {\"arguments\":[\"EH123456\",true],\"target\":\"SubscribeWithCurrentState\",\"type\":1}"}));
  // rfind with position 0 is a prefix test; the logged login line may go on after the path.
  EXPECT_EQ(requests[0].rfind("POST /api/accounts/login", 0), 0u);
  EXPECT_EQ(requests[1], "GET /api/chargers/EH123456");
  EXPECT_EQ(requests[2], "GET /api/chargers/EH123456/config");
  EXPECT_EQ(requests[3], "POST /hubs/chargers/negotiate");
  {
    // The lock ends with this block. The stream takes the same mutex when the context runs, so it
    // must not be held across run_until.
    std::lock_guard lk(shared->state_mu);
    EXPECT_EQ(shared->state.identity.model, "Easee Home");
    EXPECT_EQ(shared->state.identity.serial, "EH123456");
    EXPECT_EQ(shared->state.max_charger_current_a, 16.0);
    EXPECT_EQ(shared->state.observations.at(obs::kOpMode).value, "2");
  }
  // A record split across two messages is handled once.
  sim->command("split");
  sim->command("observe 120 4.5");
  ASSERT_TRUE(run_until(ctx, [&] {
    std::lock_guard lk(shared->state_mu);
    return shared->state.observations.at(obs::kPower).value == "4.5";
  }));
  // A message whose third record is broken ends the connection before its
  // first two are handled.
  sim->command(
      R"(raw {"type":1,"target":"ProductUpdate","arguments":[{"id":120,"timestamp":"2024-05-01T12:00:00Z","value":"9.0"}]}\x1e{"type":6}\x1e{broken\x1e)");
  // run_until leaves the clock alone, so the back-off cannot elapse and no new connection can
  // overwrite the power value checked below.
  ASSERT_TRUE(run_until(ctx, [&] { return generation() == 1; }));
  EXPECT_EQ(failures("Easee returned malformed or inconsistent data"), 1u);
  {
    std::lock_guard lk(shared->state_mu);
    // Neither 9.0 nor a part of that message got through, because the records are parsed together
    // before the first is handled.
    EXPECT_EQ(shared->state.observations.at(obs::kPower).value, "4.5");
  }
}

// A WebSocket close frame from the hub breaks its protocol; a stream that
// ends without one is a failed request.
TEST_F(StreamTest, CloseFrameIsMalformedAndAnEndedStreamAFailedRequest) {
  start_stream();
  ASSERT_TRUE(wait_connected());
  sim->command("close");
  ASSERT_TRUE(run_until(ctx, [&] { return generation() == 1; }));
  EXPECT_EQ(failures("Easee returned malformed or inconsistent data"), 1u);
  EXPECT_EQ(all_failures(), 1u);
  // The back-off has to pass before the stream returns, so this wait moves the clock.
  ASSERT_TRUE(drive_until(
      ctx, *clock, [&] { return connected(); }, 100ms, 30s));
  sim->command("drop");
  ASSERT_TRUE(run_until(ctx, [&] { return generation() == 2; }));
  EXPECT_EQ(failures("Easee request failed; check network and approved API access"), 1u);
  EXPECT_EQ(all_failures(), 2u);
}

TEST_F(StreamTest, ThirtySecondsOfSilenceEndTheConnectionAndPingsKeepItAlive) {
  start_stream();
  ASSERT_TRUE(wait_connected());
  // The result is dropped on purpose: reading the list empties it, so the search below sees just
  // what is sent from here on.
  sim->requests();
  const auto g = generation();
  // Our keep-alive ping goes out every 15 s; the hub's ping resets the silence.
  clock->advance(15s);
  ASSERT_TRUE(run_until(ctx, [&] {
    auto r = sim->requests();
    return std::find(r.begin(), r.end(), "HUB {\"type\":6}") != r.end();
  }));
  sim->command("push {\"type\":6}");
  // The pong to a WebSocket ping sent after it shows that the client has
  // read the hub's ping; its handling is then ready to run, at this time.
  sim->command("mark");
  // Without this proof the clock could move before the ping was read, and the silence would be
  // counted from the wrong moment.
  ASSERT_TRUE(run_until(ctx, [&] { return sim->command("pongs") == std::vector<std::string>{"1"}; }));
  corvane::testing::drain(ctx);
  // Now 35 s after the start of the test's timing but 20 s after the hub's ping, so the connection
  // must still be up.
  clock->advance(20s);
  run_until(
      ctx, [] { return false; }, 50ms);
  EXPECT_EQ(generation(), g);
  // 20 s + 10 s make the full 30 s since the hub's ping, and the connection ends.
  clock->advance(10s);
  ASSERT_TRUE(run_until(ctx, [&] { return generation() == g + 1; }));
  EXPECT_EQ(failures("Easee command outcome is unconfirmed; no write was replayed"), 1u);
  std::lock_guard lk(shared->state_mu);
  EXPECT_FALSE(shared->state.connected);
}

TEST_F(StreamTest, SetupFailuresEndTheConnectionWithTheirErrors) {
  struct Row {
    std::vector<std::string> options;
    config::EaseeModel model;
    std::string sim_command;
    std::string text;
  };
  const Row rows[] = {
      {{"--product-code", "100"},
       config::EaseeModel::ChargeCore,
       "",
       "Easee charger serial or model does not match the selected supported model"},
      {{"--max-current", "40"},
       config::EaseeModel::Home,
       "",
       "Easee control requires fresh status, current, power and charger limits"},
      {{},
       config::EaseeModel::Home,
       R"(answer /hubs/chargers/negotiate 200 {"url":"https://x","accessToken":"t"})",
       "Easee returned malformed or inconsistent data"},
      {{},
       config::EaseeModel::Home,
       R"(answer /hubs/chargers/negotiate 200 {"connectionToken":""})",
       "Easee returned malformed or inconsistent data"},
  };
  // Each row starts a new simulator and stream. The old stream is wound down before the log is
  // cleared, so its warnings cannot count towards the next row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    task.reset();
    run_until(
        ctx, [] { return false; }, 50ms);
    logs.clear();
    start_stream(row.options, row.model);
    // The context has not run since the stream was spawned, so the prepared answer is in place
    // before the first request.
    if (!row.sim_command.empty()) sim->command(row.sim_command);
    ASSERT_TRUE(drive_until(
        ctx, *clock, [&] { return all_failures() == 1; }, 100ms, 30s));
    EXPECT_EQ(failures(row.text), 1u);
    // The setup failed in its REST part, so neither a handshake nor a subscription may have
    // reached the hub.
    for (const auto& r : sim->requests())
      EXPECT_EQ(r.rfind("HUB", 0), std::string::npos) << r;  // no WebSocket
  }
  // 32 A is accepted.
  task.reset();
  // The accepted side of the limit, against the 40 A refused in the table.
  start_stream({"--max-current", "32"});
  ASSERT_TRUE(wait_connected());
}

TEST_F(StreamTest, BackOffDoublesWithJitterUpToAMinuteAndResetsAfterALongConnection) {
  // Each attempt fails quickly (wrong model) after its two REST reads.
  const std::pair<std::uint64_t, std::uint64_t> waits[] = {{0, 1},  {1, 3},  {0, 4},  {1, 9},
                                                           {1, 17}, {1, 33}, {0, 60}, {1, 60}};
  jitter = waits[0].first;
  start_stream({"--product-code", "100"});
  ASSERT_TRUE(drive_until(
      ctx, *clock, [&] { return all_failures() == 1; }, 50ms, 10s));
  for (std::size_t k = 0; k < std::size(waits); ++k) {
    const auto expected = std::chrono::seconds(waits[k].second);
    SCOPED_TRACE(waits[k].second);
    // The wait now running has already drawn its jitter; this value is for the one after the next
    // failure.
    if (k + 1 < std::size(waits)) jitter = waits[k + 1].first;
    if (k + 1 == std::size(waits)) sim->command("set product 1");  // the next attempt connects
    // Stopping 1 ms short and then adding that millisecond pins the wait exactly: no attempt
    // before it, one right after it.
    clock->advance(expected - 1ms);
    run_until(
        ctx, [] { return false; }, 30ms);
    ASSERT_EQ(all_failures(), k + 1) << "an attempt came early";
    clock->advance(1ms);
    if (k + 1 < std::size(waits)) {
      ASSERT_TRUE(drive_until(
          ctx, *clock, [&] { return all_failures() == k + 2; }, 50ms, 10s));
    }
  }
  // A subscribed connection that ends 60 s or more after its attempt began
  // brings the wait back to 1-2 s.
  ASSERT_TRUE(wait_connected());
  // Four rounds of 15 s make the 60 s. The hub's ping in each round keeps the silence below its 30
  // s limit.
  for (int i = 0; i < 4; ++i) {
    sim->command("push {\"type\":6}");
    run_until(
        ctx, [] { return false; }, 50ms);
    clock->advance(15s);
    run_until(
        ctx, [] { return false; }, 20ms);
  }
  ASSERT_TRUE(connected());
  jitter = 1;
  sim->command("drop");
  ASSERT_TRUE(run_until(ctx, [&] { return !connected(); }));
  // The earlier failures were logged with the model mismatch text, so this count holds the dropped
  // connection alone.
  EXPECT_EQ(failures("Easee request failed; check network and approved API access"), 1u);
  sim->requests();
  // The wait is 1 s plus a jitter of 1 s. Without the reset it would still be 60 s and the
  // connection below would not come so soon.
  clock->advance(2s - 1ms);
  run_until(
      ctx, [] { return false; }, 30ms);
  EXPECT_TRUE(sim->rest_requests().empty());
  clock->advance(1ms);
  ASSERT_TRUE(wait_connected());
}

}  // namespace
}  // namespace corvane::charger_adapters::easee
