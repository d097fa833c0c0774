// The temporary web log level: answers, the query rules, the fifteen-minute
// revert on the fake timer and the time form.
#include "web/logs/web_level.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_recorder.hpp"
#include "web_logs/web_logs_support.hpp"

namespace corvane::web::logs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class WebLevelTest : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  testing::LogRecorder log;
  // Declared before the state, whose initializer subscribes to it; members are initialized in the
  // order of their declaration.
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{driver::DriverSnapshot{}};
  // No worker pool: the revert task runs on the test's context.
  web::AppState state{.snapshots = snapshots.subscribe()};

  // The log level belongs to the process, not to the fixture, so it is reset before and after each
  // test to keep one test's level out of the next.
  void SetUp() override { logging::detail::reset_runtime_log_level(); }
  void TearDown() override { logging::detail::reset_runtime_log_level(); }

  // The query is appended as given, so it must bring its own question mark; an empty one gives a
  // target without a query.
  http::Response post(std::string query, std::string body = {}) {
    http::Request r;
    r.method = "POST";
    r.target = "/api/logs/web_level" + query;
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.add("content-type", "application/json");
    // The one fake clock serves for both clock arguments, so the expiry time in the answer and the
    // wait of the revert move together. The call returns with the answer while a revert task may
    // still be waiting.
    return testing::run_sync(ctx, set_web_log_level(state, r, clock, clock));
  }

  static json body_of(const http::Response& r) { return json::parse(r.body); }
  static json current() { return body_of(get_web_log_level()); }

  // Moves the clock and lets the revert tasks that fall due run.
  void pass(std::chrono::seconds d) {
    clock->advance(d);
    testing::drain(ctx);
  }
};

TEST_F(WebLevelTest, VerboseLevelExpiresAfter900Seconds) {
  EXPECT_EQ(get_web_log_level().body, R"({"level":"INFO","temporary_until":null})");
  const auto r = post("?level=debug");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // The level is accepted in lower case and answered in upper case; 12:00:00 plus 900 seconds is
  // 12:15:00.
  EXPECT_EQ(r.body, R"({"level":"DEBUG","ok":true,"temporary_until":"2024-05-01T12:15:00+00:00"})");
  EXPECT_EQ(current()["level"], "DEBUG");
  // One second short of the period, so a revert that comes early is caught.
  pass(899s);
  EXPECT_EQ(current()["level"], "DEBUG");
  pass(1s);
  ASSERT_TRUE(testing::run_until(
      ctx, [] { return logging::web_log_level_state().level == logging::Level::Info; }, 10s));
  EXPECT_EQ(get_web_log_level().body, R"({"level":"INFO","temporary_until":null})");
  EXPECT_EQ(log.count({"Temporary verbose logging expired; reverted to INFO"}), 1u);
}

// The handler runs on its connection's thread; the revert waits on the
// worker pool.
TEST_F(WebLevelTest, TheRevertWaitsOnTheWorkerPool) {
  boost::asio::io_context pool;
  // A context of its own that runs only when the test drives it, which shows where the revert was
  // placed.
  state.workers = pool.get_executor();
  EXPECT_EQ(post("?level=debug").status, 200u);
  testing::drain(pool);  // the revert task starts its wait
  pass(900s);
  EXPECT_EQ(current()["level"], "DEBUG") << "nothing of the revert on the connection's context";
  // The time is already up; running the pool is all that is missing for the level to go back.
  ASSERT_TRUE(testing::run_until(
      pool, [] { return logging::web_log_level_state().level == logging::Level::Info; }, 10s));
}

TEST_F(WebLevelTest, ASecondChangeRestartsOrEndsTheTemporaryPeriod) {
  post("?level=trace");
  pass(600s);
  // Made at 600 s, so the period now ends at 1500 s instead of 900 s.
  EXPECT_EQ(body_of(post("?level=DEBUG"))["level"], "DEBUG");
  pass(300s);  // 900 s after the first change: the first task finds a newer change
  EXPECT_EQ(current()["level"], "DEBUG");
  // Now at 1500 s, the end of the second period.
  pass(600s);
  ASSERT_TRUE(testing::run_until(
      ctx, [] { return logging::web_log_level_state().level == logging::Level::Info; }, 10s));

  post("?level=debug");
  // A level that is not verbose has no end time and also cancels the period begun just before.
  EXPECT_EQ(post("?level=error").body, R"({"level":"ERROR","ok":true,"temporary_until":null})");
  pass(900s);
  EXPECT_EQ(current()["level"], "ERROR");
  // Still the one message from the first half: neither the replaced trace period nor the debug
  // period ended by ERROR reported an expiry.
  EXPECT_EQ(log.count({"Temporary verbose logging expired"}), 1u);

  // "warning" is taken as another spelling of WARN, and an unknown query parameter is ignored.
  EXPECT_EQ(post("?level=warning&other=1").body, R"({"level":"WARN","ok":true,"temporary_until":null})");
  EXPECT_EQ(clock->sleepers(), 0u);  // no revert task for a lasting level
}

TEST_F(WebLevelTest, RefusedRequestsLeaveTheLevel) {
  // A level other than the default INFO, so that a refused request which reset the level would be
  // noticed as well.
  post("?level=warn");
  const auto bad = post("?level=verbose");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"Configuration error: Invalid log level: verbose","ok":false})");
  // The second case carries a valid level in a JSON body and is still refused: the level is read
  // from the query alone. A repeated field is refused rather than the first or last value being
  // chosen.
  for (const auto& [query, body, detail] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", "missing field `level`"},
           {"", R"({"level":"DEBUG"})", "missing field `level`"},
           {"?level=debug&level=info", "", "duplicate field `level`"}}) {
    const auto r = post(query, body);
    EXPECT_EQ(r.status, 400u) << query;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    EXPECT_NE(r.body.find(detail), std::string::npos) << r.body;
  }
  EXPECT_EQ(current()["level"], "WARN");
}

TEST(WebLogLevelJson, TimeForm) {
  const auto base = ports::UtcTime(std::chrono::seconds(1773482400));  // 2026-03-14T10:00:00Z
  struct Case {
    ports::Duration fraction;
    const char* text;
  };
  // The fraction is left out when zero and otherwise has three, six or nine digits, the fewest
  // that lose nothing: 120 ms is written .120, not .12.
  const std::vector<Case> cases = {
      {0ns, "2026-03-14T10:00:00+00:00"},
      {std::chrono::milliseconds(120), "2026-03-14T10:00:00.120+00:00"},
      {std::chrono::microseconds(123456), "2026-03-14T10:00:00.123456+00:00"},
      {123456789ns, "2026-03-14T10:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    logging::WebLogLevelState st{logging::Level::Trace,
                                 base + std::chrono::duration_cast<ports::UtcTime::duration>(c.fraction), 3};
    EXPECT_EQ(web_log_level_json(st)["temporary_until"], c.text);
    EXPECT_EQ(web_log_level_json(st)["level"], "TRACE");
  }
}

}  // namespace
}  // namespace corvane::web::logs
