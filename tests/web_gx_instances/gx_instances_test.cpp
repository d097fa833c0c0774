// The GX charger-instance endpoints over a scripted runner, and the
// InstanceAction body decoder.
#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/access.hpp"
#include "driver/construction.hpp"
#include "web/gx_instances/action_body.hpp"
#include "web/gx_instances/gx_instances.hpp"
#include "web_front/fixture.hpp"

namespace corvane::web::gx_instances {
namespace {

using namespace std::chrono_literals;
using corvane::gx_instances::InstanceAction;
using corvane::gx_instances::RunnerResult;
using nlohmann::json;

// Builds a request that passes the header and content type checks unless told otherwise. With
// nullopt the management header is left out, while an empty string sends it with an empty value;
// the tests need both.
http::Request post(std::string body, std::optional<std::string> management = "1",
                   std::string content_type = "application/json") {
  http::Request req;
  req.method = "POST";
  req.target = "/api/gx/chargers";
  req.headers.set("content-type", std::move(content_type));
  if (management) req.headers.add("X-Corvane-Management", *management);
  req.body = std::move(body);
  return req;
}

// ---- the body decoder ----

TEST(InstanceActionBody, DecodingTable) {
  // With an action the body must decode to it; without one the decoder must refuse with this
  // status, and its text must contain the phrase.
  struct Row {
    std::string body;
    std::optional<InstanceAction> action;  // else the status and a phrase of the refusal
    unsigned status = 0;
    std::string phrase;
  };
  // Text that is not one complete JSON value gives 400, and valid JSON of the wrong shape gives
  // 422. "list" ignores additional fields such as "id", while "restart" and "create" refuse those
  // they do not know. "create" takes its fields in either order and lets an empty name through, so
  // judging the values is not the decoder's task.
  const Row rows[] = {
      {R"({"name": "Garage", "action": "create", "request_id": "0123456789abcdef01234567"})",
       InstanceAction::create("Garage", "0123456789abcdef01234567")},
      {R"({"action": "create", "name": "", "request_id": "x"})", InstanceAction::create("", "x")},
      {R"({"action": "list", "id": "default", "x": [1]})", InstanceAction::list()},
      {R"({"action": "rename", "id": "default", "name": "G"})", InstanceAction::rename("default", "G")},
      {" {\"action\": \"remove\", \"id\": \"default\"} \r\n\t", InstanceAction::remove("default")},
      {R"({"action": "update", "id": "c"})", InstanceAction::update("c")},
      {R"({"action": "List"})",
       {},
       422,
       "unknown variant `List`, expected one of `list`, `create`, `rename`, "
       "`restart`, `update`, `remove`"},
      {R"({"action": "uninstall"})", {}, 422, "unknown variant `uninstall`"},
      {R"({"action": 1})", {}, 422, "invalid type: integer `1`"},
      {R"({"id": "default"})", {}, 422, "missing field `action`"},
      {R"({"action": "list", "action": "list"})", {}, 422, "duplicate field `action`"},
      {R"({"action": "restart"})", {}, 422, "missing field `id`"},
      {R"({"action": "restart", "id": 3})", {}, 422, "invalid type: integer `3`, expected a string"},
      {R"({"action": "restart", "id": "a", "id": "b"})", {}, 422, "duplicate field `id`"},
      {R"({"action": "restart", "id": "a", "name": "b"})", {}, 422, "unknown field `name`, expected `id`"},
      {R"({"action": "create", "name": "a", "id": "b"})",
       {},
       422,
       "unknown field `id`, expected `name` or `request_id`"},
      {R"("list")", {}, 422, "invalid type: string \"list\""},
      {"null", {}, 422, "invalid type: null"},
      {"[]", {}, 422, "invalid type: sequence"},
      {R"(["restart", "a"])", {}, 422, "invalid type: sequence"},
      {R"({"action": "list"} {"action": "list"})", {}, 400, "trailing characters"},
      {R"({"action": )", {}, 400, "EOF while parsing a value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = read_instance_action(post(row.body));
    if (row.action) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *row.action);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, row.status);
      EXPECT_NE(r.error().text.find(row.phrase), std::string::npos) << r.error().text;
    }
  }
  // The body is valid here, so the refusal comes from the content type alone; a type with the
  // "+json" suffix is accepted.
  auto not_json = read_instance_action(post(R"({"action": "list"})", "1", "text/plain"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().status, 415u);
  EXPECT_TRUE(read_instance_action(post(R"({"action": "list"})", "1", "application/vnd.x+json")));
}

// ---- the endpoints ----

// Answers each call with the next scripted result; a held call waits until
// the test advances the fake clock.
class ScriptedRunner final : public corvane::gx_instances::InstanceRunner {
 public:
  explicit ScriptedRunner(std::shared_ptr<corvane::testing::FakeClock> clock) : clock_(std::move(clock)) {}

  // The call is recorded and its answer taken before any wait. A held job therefore keeps the
  // answer it started with, whatever the test queues afterwards, and an empty queue answers with
  // an empty object.
  boost::asio::awaitable<RunnerResult> run(InstanceAction action) override {
    calls.push_back(action);
    RunnerResult r = answers.empty() ? RunnerResult(json::object()) : answers.front();
    if (!answers.empty()) answers.pop_front();
    // The flag is read once per call. Clearing it later does not wake a call already waiting; the
    // clock has to advance by 10 seconds.
    if (hold) co_await clock_->sleep(10s);
    co_return r;
  }

  // Calls in the order they arrived; the tests also use it to prove that a refused request never
  // got as far as the runner.
  std::vector<InstanceAction> calls;
  std::deque<RunnerResult> answers;
  bool hold = false;

 private:
  std::shared_ptr<corvane::testing::FakeClock> clock_;
};

// The runner takes its clock from the AuthFixture base, which is constructed before these members,
// and management takes the runner, so the order of the two declarations matters.
class GxInstances : public ::testing::Test, public corvane::testing::AuthFixture {
 public:
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>(clock);
  std::shared_ptr<Management> management = std::make_shared<Management>(runner);
  std::optional<driver::BuiltDriver> built;

  void SetUp() override {
    load();
    set_driver_state("Running");
    config::Config cfg = config::Config::default_config();
    // Keeps the driver's state file inside the test's temporary directory.
    cfg.persistence_path = (dir / "state.json").string();
    driver::DriverPorts ports;
    // The driver runs on the same fake clock as the runner, so advancing it moves both.
    ports.clock = clock;
    ports.timer = clock;
    built.emplace(driver::make_driver(std::move(cfg), driver::DriverSeed{}, std::move(ports)));
  }

  // Built anew on each call, so a test that calls load again gets the new settings. The job slot
  // lives in the shared management object and survives from one request to the next.
  AppState state() {
    AppState s = app_state();
    s.driver = built->handle;
    return s;
  }

  // Passing nullopt sends no management header, as in post.
  http::Response start(std::string body, std::optional<std::string> header = "1") {
    return run(start_charger_action(state(), post(std::move(body), std::move(header)), management));
  }
  http::Response job() { return run(job_status(state(), management)); }
  http::Response list() { return run(list_chargers(state(), management)); }

  // Lets the background job finish.
  void finish_job() {
    // Matches the 10 seconds a held call sleeps; the drain then lets the woken job store its
    // result.
    clock->advance(10s);
    corvane::testing::drain(io);
  }
};

// Parsing makes a comparison independent of key order, unlike the tests that compare the body's
// text.
json body_of(const http::Response& r) {
  return json::parse(r.body);
}

// Follows one job slot from empty through running and complete to failed, with a refused request
// and a list in between.
TEST_F(GxInstances, AJobRunsInTheBackgroundAndStaysVisibleUntilTheNext) {
  EXPECT_EQ(job().body, R"({"job":null})");
  // The first answer goes to the list call and the second to the removal job.
  runner->answers = {json{{"available", true}, {"chargers", json::array()}},
                     json{{"ok", true}, {"removed", "charger-1"}}};
  auto listed = list();
  ASSERT_EQ(listed.status, 200u);
  // The runner's object is extended with the job and the version. The keys come out in
  // alphabetical order because nlohmann::json sorts them.
  EXPECT_EQ(listed.body, R"({"available":true,"chargers":[],"job":null,"version":"0.66.107"})");

  runner->hold = true;
  auto accepted = start(R"({"action": "remove", "id": "charger-1"})");
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_EQ(accepted.body, R"({"accepted":true})");
  // Runs the job up to its sleep, by which point it has taken the removal answer from the queue.
  corvane::testing::drain(io);
  EXPECT_EQ(job().body, R"({"job":{"error":null,"result":null,"state":"running"}})");

  // One at a time; the running job is not disturbed.
  auto busy = start(R"({"action": "restart", "id": "charger-2"})");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, R"({"error":"A charger operation is already running"})");

  // The list still answers while the job runs, carrying it.
  runner->hold = false;
  // A null from the runner still gives an object carrying the job and the version.
  runner->answers.push_front(RunnerResult(json(nullptr)));
  EXPECT_EQ(list().body, R"({"job":{"error":null,"result":null,"state":"running"},"version":"0.66.107"})");

  finish_job();
  EXPECT_EQ(job().body,
            R"({"job":{"error":null,"result":{"ok":true,"removed":"charger-1"},"state":"complete"}})");

  runner->answers = {Err(std::string("Invalid charger identity"))};
  // Accepted with 202 although it will fail: the runner's error appears in the job, not in the
  // answer to this request. Starting it also replaces the completed job.
  EXPECT_EQ(start(R"({"action": "update", "id": "x"})").status, 202u);
  corvane::testing::drain(io);
  EXPECT_EQ(job().body, R"({"job":{"error":"Invalid charger identity","result":null,"state":"failed"}})");
  // List, remove, list, update: the refused restart is missing, which puts the removal at index 1
  // and the update at index 3.
  ASSERT_EQ(runner->calls.size(), 4u);
  EXPECT_EQ(runner->calls[1], InstanceAction::remove("charger-1"));
  EXPECT_EQ(runner->calls[3], InstanceAction::update("x"));
}

// The handler runs on its connection's thread; the job it leaves behind
// runs on the worker pool.
TEST_F(GxInstances, TheJobRunsOnTheWorkerPool) {
  // A second context stands for the worker pool. Each is drained separately, so the test can tell
  // which of them carries the job.
  boost::asio::io_context pool;
  AppState s = state();
  s.workers = pool.get_executor();
  auto accepted = run(start_charger_action(s, post(R"({"action": "update", "id": "c"})"), management));
  EXPECT_EQ(accepted.status, 202u);
  corvane::testing::drain(io);
  EXPECT_TRUE(runner->calls.empty()) << "nothing of the job on the connection's context";
  corvane::testing::drain(pool);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0], InstanceAction::update("c"));
  // Gives the connection's context a last turn before the slot is read. The result is an empty
  // object because no answer was scripted.
  corvane::testing::drain(io);
  EXPECT_EQ(job().body, R"({"job":{"error":null,"result":{},"state":"complete"}})");
}

// Values that merely look true are refused, as are an empty header and a missing one.
TEST_F(GxInstances, TheManagementHeaderMustBeExactlyOne) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("true"), std::optional<std::string>("01"),
        std::optional<std::string>("")}) {
    // This body would give 400 with a valid header, as shown below, so the 403 proves that the
    // header is judged before the action.
    auto refused = start(R"({"action": "list"})", value);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(body_of(refused), json({{"error", "Authenticated same-origin management is required"}}));
  }
  auto list_post = start(R"({"action": "list"})");
  EXPECT_EQ(list_post.status, 400u);
  EXPECT_EQ(list_post.body, R"({"error":"Use GET to list chargers"})");
  EXPECT_TRUE(runner->calls.empty());
}

// Each round breaks one condition: first authentication is off on a running driver, then it is on
// while setup is still required.
TEST_F(GxInstances, AdministratorsOnlyWithAuthenticationOnAndSetupDone) {
  for (bool auth_on : {false, true}) {
    SCOPED_TRACE(auth_on);
    load(web_config("admin", "secret", auth_on));
    set_driver_state(auth_on ? "SetupRequired" : "Running");
    EXPECT_EQ(list().body, R"({"error":"Complete setup with an administrator account first"})");
    EXPECT_EQ(job().status, 403u);
    EXPECT_EQ(job().body, R"({"error":"GX administrator access is required"})");
    // The header is right here, yet the refusal has the same text as for a wrong one.
    auto refused = start(R"({"action": "restart", "id": "charger-1"})");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"Authenticated same-origin management is required"})");
  }
  EXPECT_TRUE(runner->calls.empty());
}

// The default charger's restart goes to the driver rather than the job slot, so a running job does
// not block it.
TEST_F(GxInstances, RestartOfTheDefaultChargerIsAcceptedDuringAJob) {
  runner->hold = true;
  ASSERT_EQ(start(R"({"action": "create", "name": "G", "request_id": "0123456789abcdef01234567"})").status,
            202u);
  auto restarting = start(R"({"action": "restart", "id": "default"})");
  // 200 rather than 202: no job is started, and the driver is left with a restart pending.
  EXPECT_EQ(restarting.status, 200u);
  EXPECT_EQ(restarting.body, R"({"restarting":true})");
  EXPECT_TRUE(run(driver::restart_pending(built->handle)));
  // The same action on another charger needs the slot, which the held creation still occupies.
  EXPECT_EQ(start(R"({"action": "restart", "id": "charger-1"})").status, 409u);
  EXPECT_EQ(runner->calls.size(), 1u);  // the runner is not asked to restart "default"
  // Wakes the held creation so that it ends before the fixture is torn down.
  finish_job();
}

// Unlike other removals this one is awaited, so the runner's result is the answer itself and its
// error becomes a 409.
TEST_F(GxInstances, RemovalOfTheDefaultChargerIsAnsweredInTheRequest) {
  runner->answers = {json{{"uninstalling", true}, {"ok", true}},
                     Err(std::string("Remove the other chargers on this GX first"))};
  auto removed = start(R"({"action": "remove", "id": "default"})");
  EXPECT_EQ(removed.status, 200u);
  EXPECT_EQ(removed.body, R"({"ok":true,"uninstalling":true})");
  auto refused = start(R"({"action": "remove", "id": "default"})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"Remove the other chargers on this GX first"})");
  EXPECT_EQ(job().body, R"({"job":null})");  // the slot is left alone
}

TEST_F(GxInstances, ListFailuresAreConflicts) {
  // The runner's error text reaches the client unchanged.
  runner->answers = {Err(std::string("GX operation timed out; refresh before retrying"))};
  auto failed = list();
  EXPECT_EQ(failed.status, 409u);
  EXPECT_EQ(failed.body, R"({"error":"GX operation timed out; refresh before retrying"})");
}

TEST_F(GxInstances, WithoutARunnerNothingIsManagedHere) {
  // Replaces the object made with the scripted runner, so the requests below find no runner at
  // all.
  management = std::make_shared<Management>(nullptr);
  load(web_config("admin", "secret", false));
  // The list answers even without administrator access, while the job status below still refuses.
  EXPECT_EQ(list().body, R"({"available":false})");
  EXPECT_EQ(job().body, R"({"error":"GX administrator access is required"})");
  // Even without the header the answer is 404, so the missing runner is noticed before the header
  // is checked.
  auto refused = start(R"({"action": "list"})", std::nullopt);
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, R"({"error":"Open the default Corvane Control Panel to manage chargers"})");
  EXPECT_EQ(start(R"({"action": "List"})").status, 422u);  // the body is judged first
}

TEST_F(GxInstances, LabelIsTheStoredDisplayNameUpTo48Characters) {
  // Asks again on each call, so a file written between two calls shows in the next answer.
  auto name = [&] { return run(label(state())).body; };
  EXPECT_EQ(name(), R"({"name":null})");
  dir.write("gx-display-name.json", json(std::string(48, 'x')).dump());
  EXPECT_EQ(name(), R"({"name":")" + std::string(48, 'x') + R"("})");
  // One character over the limit gives null, not a name cut to 48.
  dir.write("gx-display-name.json", json(std::string(49, 'x')).dump());
  EXPECT_EQ(name(), R"({"name":null})");
}

}  // namespace
}  // namespace corvane::web::gx_instances
