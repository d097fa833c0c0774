// The demo charger's state endpoints and the probe guard over a driver on
// fakes.
#include "web/demo/demo.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "charger_adapters/demo/demo_state.hpp"
#include "driver/driver_fixture.hpp"
#include "support/async.hpp"
#include "support/ended_sign_in.hpp"
#include "support/temp_dir.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web {
namespace {

namespace in = config::integration;

class DemoTest : public driver::test::DriverTest {
 protected:
  testing::TempDir dir;
  std::filesystem::path data_dir;  // the start-up fact handed to the handlers

  void SetUp() override {
    build();
    data_dir = dir.path();
  }

  void select(config::ChargerIntegration integration, bool stopped = false) {
    auto rt = state();
    rt->config.charger_integration = std::move(integration);
    rt->stopped = stopped;
  }

  AppState app() {
    AppState s{.driver = built->handle, .snapshots = built->endpoints.snapshots};
    auto facts = std::make_shared<StartupFacts>();
    facts->data_dir = data_dir;
    s.startup = std::move(facts);
    return s;
  }

  http::Response put(std::string body, std::string type = "application/json") {
    http::Request req;
    req.method = "PUT";
    req.target = "/api/dummy/state";
    req.headers.add("content-type", std::move(type));
    req.body = std::move(body);
    return run(demo::set_state(app(), std::move(req)));
  }
  http::Response get() { return run(demo::state(app(), http::Request{})); }

  std::string file() const {
    std::ifstream in(dir.path() / "demo-state.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(DemoTest, ReadsTheStateOnlyForTheDummyAdapter) {
  ASSERT_TRUE(charger_adapters::save_demo_state(dir.path(), charger_adapters::DemoState::Ready).has_value());
  select(in::KebaModbus{"192.168.1.30"});
  auto res = get();
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"enabled":false,"state":null})");

  select(in::Dummy{});
  EXPECT_EQ(get().body, R"({"enabled":true,"state":"ready"})");
  std::filesystem::remove(dir.path() / "demo-state.json");
  EXPECT_EQ(get().body, R"({"enabled":true,"state":"disconnected"})");
}

TEST_F(DemoTest, SetsTheStateFile) {
  select(in::Dummy{});
  auto res = put(R"("ready")");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"ok":true,"state":"ready"})");
  EXPECT_EQ(file(), R"("ready")");

  res = put(R"({"offline": null})");
  EXPECT_EQ(res.body, R"({"ok":true,"state":"offline"})");
  EXPECT_EQ(file(), R"("offline")");
  EXPECT_EQ(get().body, R"({"enabled":true,"state":"offline"})");
}

TEST_F(DemoTest, RefusalsLeaveTheFileAlone) {
  select(in::Dummy{});
  ASSERT_EQ(put(R"("connected")").status, 200u);
  struct Row {
    std::string body;
    std::string type;
    unsigned status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {R"("parked")", "application/json", 422, "unknown variant `parked`"},
      {R"({"ready": 1})", "application/json", 422, "Failed to deserialize the JSON body"},
      {R"({"ready": null, "offline": null})", "application/json", 422, "Failed to deserialize the JSON body"},
      {R"(3)", "application/json", 422, "Failed to deserialize the JSON body"},
      {R"("ready)", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"("ready")", "text/plain", 415, "Content-Type: application/json"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto res = put(r.body, r.type);
    EXPECT_EQ(res.status, r.status);
    EXPECT_NE(res.body.find(r.text), std::string::npos) << res.body;
  }
  select(in::KebaModbus{"192.168.1.30"});
  auto res = put(R"("ready")");
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.body,
            R"({"error":"Select the dummy adapter and finish restarting before changing its state"})");
  select(in::Dummy{}, /*stopped=*/true);
  EXPECT_EQ(put(R"("ready")").status, 409u);
  EXPECT_EQ(file(), R"("connected")");
}

TEST_F(DemoTest, FailedWriteAnswers500) {
  select(in::Dummy{});
  // A data directory that is a plain file cannot take the state file.
  { std::ofstream(dir.path() / "plain-file") << "x"; }
  data_dir = dir.path() / "plain-file";
  auto res = put(R"("ready")");
  EXPECT_EQ(res.status, 500u);
  EXPECT_NE(res.body.find(R"({"error":")"), std::string::npos) << res.body;
}

TEST_F(DemoTest, GuardRefusesProbesWithTheDemoChargerOrDuringARestart) {
  int inner_calls = 0;
  http::Handler inner = [&](http::Request) -> boost::asio::awaitable<http::Response> {
    ++inner_calls;
    http::Response r;
    r.status = 201;
    r.body = "inner";
    co_return r;
  };
  // The guard as the router runs it before a probe's handler.
  auto guarded = [&](http::Request& req) -> boost::asio::awaitable<http::Response> {
    if (demo::is_guarded_probe_path(req.path())) {
      const AppState state = app();
      auto refusal = co_await demo::probe_refusal(state.driver, req);
      if (refusal) co_return std::move(*refusal);
    }
    co_return co_await inner(req);
  };
  auto call = [&](std::string target, std::string method = "POST") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    return run(guarded(req));
  };
  const std::string refusal =
      R"({"error":"demo_mode","message":"The demo charger is running, so Corvane tests no real charger. Save this charger; once Corvane has restarted with it, test it again."})";

  select(in::Dummy{});
  for (std::string path : {"/api/config/test_connection", "/api/config/test_alfen_control",
                           "/api/config/test_integration", "/api/config/test_x?y"}) {
    auto res = call(path);
    EXPECT_EQ(res.status, 409u) << path;
    EXPECT_EQ(res.body, refusal);
  }
  EXPECT_EQ(call("/api/config/test_connection", "GET").status, 409u);
  EXPECT_EQ(inner_calls, 0);
  EXPECT_EQ(call("/api/config/test").status, 201u);
  EXPECT_EQ(call("/api/config/testx").status, 201u);
  EXPECT_EQ(call("/api/config/test?_x").status, 201u);
  EXPECT_EQ(call("/api/status", "GET").status, 201u);
  EXPECT_EQ(inner_calls, 4);

  // A restart under way says so, whichever charger it brings.
  for (bool demo : {false, true}) {
    if (demo) {
      select(in::Dummy{}, /*stopped=*/true);
    } else {
      select(in::KebaModbus{"192.168.1.30"}, /*stopped=*/true);
    }
    auto res = call("/api/config/test_connection");
    EXPECT_EQ(res.status, 409u);
    EXPECT_EQ(res.body, R"({"error":"demo_mode","message":"Corvane is restarting to apply saved settings. )"
                        R"(Test the charger once it is back."})");
  }
  select(in::KebaModbus{"192.168.1.30"});
  auto res = call("/api/config/test_connection");
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.body, "inner");
}

// A probe that waited for the guard behind a password change (which holds
// the driver lock until the sessions it ends have ended) meets its ended
// sign-in once the lock is held: the refusal of that sign-in, and its
// handler never runs.
TEST_F(DemoTest, GuardRefusesAProbeWhoseSignInEndedWhileItWaited) {
  select(in::KebaModbus{"192.168.1.30"});
  for (std::string path :
       {"/api/config/test_connection", "/api/config/test_alfen_control", "/api/config/test_integration"}) {
    SCOPED_TRACE(path);
    http::Request req;
    req.method = "POST";
    req.target = path;
    bool ended = false;
    const http::SignInCheck check = testing::sign_in_until(ended);
    const http::LentSignIn lent(req, check);
    auto held = built->handle->try_lock();
    ASSERT_TRUE(held);
    std::optional<std::optional<http::Response>> guard;
    const AppState s = app();
    boost::asio::co_spawn(io, demo::probe_refusal(s.driver, req),
                          [&](std::exception_ptr, std::optional<http::Response> r) { guard = std::move(r); });
    testing::drain(io);
    ASSERT_FALSE(guard.has_value());
    ended = true;
    held.reset();
    ASSERT_TRUE(testing::run_until(io, [&] { return guard.has_value(); }));
    ASSERT_TRUE(guard->has_value()) << "the probe went on";
    EXPECT_EQ((*guard)->status, 401u);
    EXPECT_EQ((*guard)->body,
              R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})");
  }
}

}  // namespace
}  // namespace corvane::web
