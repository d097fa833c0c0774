// The Zaptec cloud client and adapter against the Zaptec cloud simulator
// (tools/zaptec_sim) over TLS with a test CA made by openssl, on the fake
// clock; and the decoding of state answers from tables.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "charger_adapters/zaptec_cloud/adapter.hpp"
#include "charger_adapters/zaptec_cloud/decode.hpp"
#include "charger_adapters/zaptec_cloud/http.hpp"
#include "core/rfc3339.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/run_program.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::charger_adapters::zaptec {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using corvane::testing::run_program;
using ports::ChargerCommandState;

constexpr const char* kCharger = "c0ffee00-0000-4000-8000-00000000000a";
constexpr const char* kUser = "service@example.com";
// The space and the ampersand, like the @ in the username, need escaping in a form body. The login
// test relies on them: they must arrive as +, %26 and %40.
constexpr const char* kPassword = "s3cret pass&word";

// ---------------------------------------------------------------------------
// Test CA and simulator

// A test CA and a server certificate for api.zaptec.com and 127.0.0.1, made
// once per run.
struct Certificates {
  corvane::testing::TempDir dir;
  std::string ca_pem;
  // Writes the files into `dir` and then reads the CA back. `dir` is declared before `ca_pem` and
  // is ready when the body runs. The CA text goes to the client's trust settings, while the
  // server's certificate and key are handed to the simulator as paths.
  Certificates() {
    run_program({"/usr/bin/python3", CORVANE_CLOUD_NS, "certs", dir.path().string(), "api.zaptec.com"});
    ca_pem = corvane::testing::TempDir::read(dir / "ca.pem");
  }
  std::string cert() const { return (dir / "server.pem").string(); }
  std::string key() const { return (dir / "server.key").string(); }
};

// Created on the first call and then shared by every simulator and client, so that all of them
// agree on one CA. A second set would make the clients reject the simulator's certificate.
const Certificates& certificates() {
  static Certificates c;
  return c;
}

class ZaptecSim : public corvane::testing::SimProcess {
 public:
  explicit ZaptecSim(std::vector<std::string> options = {}) : SimProcess(argv(std::move(options))) {}
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // Each line of the simulator's answer is one JSON object with members such as path, method and
  // body. The list includes logins and starts again after the "clear" command, which tests use to
  // look at just the requests of one step.
  std::vector<json> requests() {
    std::vector<json> out;
    for (const auto& line : command("requests")) out.push_back(json::parse(line));
    return out;
  }
  // "METHOD PATH" of every request, the charger prefix cut short to "…".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      std::string path = r["path"];
      const std::string prefix = std::string("/api/chargers/") + kCharger;
      // The state path of the charger becomes "…/state", while "/oauth/token" lacks the prefix and
      // stays as it is. Expected lists can then be written without the long ID.
      if (path.starts_with(prefix)) path = "…" + path.substr(prefix.size());
      out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

 private:
  // Static because its result is an argument to the base class constructor, which runs before the
  // ZaptecSim object itself exists. Calling certificates() here also makes sure that the files are
  // in place before the process starts.
  static std::vector<std::string> argv(std::vector<std::string> options) {
    std::vector<std::string> a{
        "/usr/bin/python3",   CORVANE_ZAPTEC_SIM, "--cert", certificates().cert(), "--key",
        certificates().key(), "--username",       kUser,    "--password",          kPassword};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
};

// The fake clock as the adapter's Timer, counting the waits shorter than 2 s:
// the client's pacing (the HTTP client's time limits are longer).
class PacingTimer final : public ports::Timer {
 public:
  explicit PacingTimer(std::shared_ptr<corvane::testing::FakeClock> clock) : clock_(std::move(clock)) {}
  int pacing_waits() const { return waits_.load(); }

 protected:
  asio::awaitable<void> sleep_for(ports::Duration d) override {
    // Takes the wait off the counter in its destructor, so this happens when the sleep ends and
    // also when the coroutine is destroyed while suspended. Without that, an abandoned request
    // would leave the count raised, and Loop::settle would report a pacing wait that no longer
    // exists.
    struct Count {
      std::atomic<int>* n;
      ~Count() {
        if (n) --*n;
      }
    } count{d < 2s ? &waits_ : nullptr};
    // Raised before the suspension, so the loop can see that a task is parked. A spacing of 250 ms
    // counts, while the 5 s request timeout from client_settings does not. A new client delay of 2
    // s or more would go unnoticed by settle.
    if (count.n) ++waits_;
    co_await clock_->sleep(d);
  }
  std::unique_ptr<ports::Interval> interval_every(ports::Duration period) override {
    return clock_->interval(period);
  }

 private:
  std::shared_ptr<corvane::testing::FakeClock> clock_;
  std::atomic<int> waits_{0};
};

// The fake wall clock starts 10 minutes after the real one: the simulator
// stamps observations with the real time, which must not lie ahead.
ports::UtcTime fake_start() {
  // The cast is needed because the system clock's duration can differ from that of UtcTime. The
  // ten minutes also leave room for real time passing during a test while the fake clock stands
  // still.
  return std::chrono::time_point_cast<ports::UtcTime::duration>(std::chrono::system_clock::now() + 10min);
}

// Joins two kinds of time. Network traffic with the simulator runs in real time through `ctx`,
// while the client's delays and expiries follow the fake clock and move only when a test advances
// it. `start` launches a task, `settle` runs it up to its next pacing wait, and `finish` repeats
// this while moving the clock.
struct Loop {
  std::shared_ptr<corvane::testing::FakeClock> clock =
      std::make_shared<corvane::testing::FakeClock>(fake_start());
  std::shared_ptr<PacingTimer> timer = std::make_shared<PacingTimer>(clock);
  asio::io_context ctx;  // first to go: its waits still count on the timer

  // Runs the loop in short real-time slices until `done` holds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return corvane::testing::run_until(ctx, done, limit);
  }
  template <class T>
  runtime::JoinHandle<T> start(asio::awaitable<T> aw) {
    return runtime::spawn(ctx.get_executor(), std::move(aw));
  }
  // Runs until the task ends or waits on the pacing; true once it ended.
  template <class T>
  bool settle(runtime::JoinHandle<T>& h) {
    // Advancing the clock makes a sleep due, but its count drops only once the coroutine resumes.
    // Without this drain the next line could see the old count and return at once, with the task
    // still apparently waiting.
    corvane::testing::drain(ctx);  // what a clock move woke up runs first
    // A network exchange in progress satisfies neither condition, so the loop keeps running until
    // the answer has been handled. The check is non-fatal because a fatal one can't be used in a
    // function that returns a value.
    EXPECT_TRUE(run_until([&] { return h.is_finished() || timer->pacing_waits() > 0; }));
    return h.is_finished();
  }
  // The task's result, moving the clock by `step` whenever it waits on the
  // pacing.
  template <class T>
  T finish(runtime::JoinHandle<T>& h, ports::Duration step = 250ms) {
    while (!settle(h)) clock->advance(step);
    // The task has already ended here, so joining just collects its result. The default step of
    // 250 ms matches the client's request spacing, so one step normally releases one waiting
    // request. A larger step would shift the times that tests compare exactly.
    return corvane::testing::run_sync(ctx, h.join()).value();
  }
  template <class T>
  T run(asio::awaitable<T> aw, ports::Duration step = 250ms) {
    auto h = start(std::move(aw));
    return finish(h, step);
  }
};

ZaptecClientSettings client_settings(const std::string& origin) {
  ZaptecClientSettings s;
  s.base_url = origin;
  s.username = kUser;
  s.password = kPassword;
  // Has to stay at 2 s or more: PacingTimer counts shorter sleeps as pacing, and settle would then
  // stop in the middle of an exchange.
  s.timeout = 5s;
  s.user_agent = "Corvane/0.66.107";
  // With the system's certificates switched off, the test CA below is the sole root, so a
  // successful request shows that the supplied PEM text is really used.
  s.trust.system_store = false;
  s.trust.pem = {certificates().ca_pem};
  return s;
}

const std::string kState = std::string("/api/chargers/") + kCharger + "/state";

// A success becomes ordinary text, so comparing it with an expected error fails with a readable
// difference instead of reading an error that isn't there.
std::string error_text(const AppResult<std::optional<json>>& r) {
  return r ? std::string("success") : r.error().to_string();
}

// ---------------------------------------------------------------------------
// Client

struct ClientTest : ::testing::Test {
  Loop loop;
  ZaptecSim sim;
  // Declared last because its initializer needs the simulator's port and the loop's clock and
  // timer. It is also destroyed first, before the things it uses.
  ZaptecClient client{client_settings(sim.origin()), loop.clock, loop.timer};

  AppResult<std::optional<json>> get() { return loop.run(client.request(Method::Get, kState)); }
  AppResult<std::optional<json>> post(std::string tail) {
    return loop.run(client.request(Method::Post, std::string("/api/chargers/") + kCharger + tail));
  }
};

TEST_F(ClientTest, LogsInWithTheFormAndSpacesTheNextRequest) {
  // All times below count from this moment. The login goes out at t0, the state request at t0 +
  // 250 ms, and the next request is allowed at t0 + 500 ms.
  const auto t0 = loop.clock->now_monotonic();
  auto h = loop.start(client.request(Method::Get, kState));
  ASSERT_FALSE(loop.settle(h));  // the token request went out; the state request waits
  auto seen = sim.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/oauth/token");
  EXPECT_EQ(seen[0]["body"],
            "grant_type=password&username=service%40example.com&password=s3cret+pass%26word"
            "&scope=openid");
  EXPECT_EQ(seen[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0]["user_agent"], "Corvane/0.66.107");
  // Stops 1 ms short of the spacing to show that nothing leaves early. The following 1 ms
  // completes the 250 ms and releases the state request.
  loop.clock->advance(249ms);
  ASSERT_FALSE(loop.settle(h));
  EXPECT_EQ(sim.requests().size(), 1u);
  loop.clock->advance(1ms);
  auto r = loop.finish(h);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r && (*r)->is_array());
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"POST /oauth/token", "GET …/state"}));
  EXPECT_EQ(client.next_request_at(), t0 + 500ms);
  // Counted from the start of the login, not from the state answer 250 ms later. The 3570 s agree
  // with the TokenAnswers row for a lifetime of 3600 s, from which 30 s are taken.
  EXPECT_EQ(client.token_expires_at(), t0 + 3570s);
}

// A usable lifetime is the stated one less 30 s, but at least 1 s: 3600 gives 3570, 31 gives 1,
// and 20 gives 1 instead of a negative value. The number must be a JSON integer, so 3600.0 and
// "3600" both fail. When lifetime and type are both wrong, as for t10, the lifetime is the one
// reported.
TEST_F(ClientTest, TokenAnswers) {
  struct Row {
    const char* answer;
    std::optional<ports::Duration> lifetime;  // none: fails with `error`
    const char* error;
  } rows[] = {
      {R"({"access_token":"t1","expires_in":3600,"token_type":"Bearer"})", 3570s, ""},
      {R"({"access_token":"t2","expires_in":20,"token_type":"bearer"})", 1s, ""},
      {R"({"access_token":"t3","expires_in":31,"token_type":"BEARER"})", 1s, ""},
      {R"({"access_token":"t4","expires_in":0,"token_type":"Bearer"})", {}, "Invalid Zaptec token lifetime"},
      {R"({"access_token":"t5","expires_in":86401,"token_type":"Bearer"})",
       {},
       "Invalid Zaptec token lifetime"},
      {R"({"access_token":"t6","expires_in":3600.0,"token_type":"Bearer"})",
       {},
       "Invalid Zaptec token lifetime"},
      {R"({"access_token":"t7","expires_in":"3600","token_type":"Bearer"})",
       {},
       "Invalid Zaptec token lifetime"},
      {R"({"access_token":"t8","expires_in":3600,"token_type":"bearer "})",
       {},
       "Unsupported Zaptec token type"},
      {R"({"access_token":"t9","expires_in":3600})", {}, "Unsupported Zaptec token type"},
      {R"({"access_token":"","expires_in":3600,"token_type":"Bearer"})", {}, "Missing Zaptec access token"},
      {R"({"access_token":"t10","expires_in":0,"token_type":"x"})", {}, "Invalid Zaptec token lifetime"},
      {R"([1])", {}, "Missing Zaptec access token"},
      {R"(not json)", {}, "Malformed Zaptec JSON response"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    sim.command(std::string("token ") + row.answer);
    // A new client for each row has no token yet and must log in, so it meets the answer just
    // scripted. Reusing one client would let an accepted token from an earlier row hide the next
    // answer.
    ZaptecClient fresh(client_settings(sim.origin()), loop.clock, loop.timer);
    const auto start = loop.clock->now_monotonic();
    auto r = loop.run(fresh.request(Method::Get, kState));
    if (row.lifetime) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(fresh.token_expires_at(), start + *row.lifetime);
    } else {
      EXPECT_EQ(error_text(r), std::string("API error: ") + row.error);
      EXPECT_FALSE(fresh.has_token());
    }
    loop.clock->advance(2s);
  }
  // An empty token answer.
  sim.command("fault /oauth/token 200 1 -");
  ZaptecClient fresh(client_settings(sim.origin()), loop.clock, loop.timer);
  EXPECT_EQ(error_text(loop.run(fresh.request(Method::Get, kState))),
            "API error: Empty Zaptec token response");
}

TEST_F(ClientTest, ServerFaultsBackOffAndA2xxResetsTheStep) {
  // Logs in first, so that the faults scripted next meet a client that already has its token and
  // the request counts contain state requests alone.
  ASSERT_TRUE(get());
  // The script reads as path, status, number of answers affected, and the Retry-After seconds or a
  // dash for none. An optional body may follow, as other tests show. Three faults are scripted,
  // one for each turn of the loop.
  sim.command("fault /state 503 3 -");
  for (int secs : {30, 60, 120}) {
    SCOPED_TRACE(secs);
    loop.clock->advance(1s);
    EXPECT_EQ(error_text(get()), "API error: Zaptec API returned HTTP 503");
    const auto now = loop.clock->now_monotonic();
    EXPECT_EQ(client.backoff_until(), now + std::chrono::seconds(secs));
    const auto before = sim.requests().size();
    // Just before the end of the pause the client must still refuse by itself, and the unchanged
    // request count proves that the simulator was not asked. The last 1 ms, added at the end of
    // the loop body, makes the next attempt possible.
    loop.clock->advance(std::chrono::seconds(secs) - 1ms);
    EXPECT_EQ(error_text(get()), "API error: Zaptec API is backing off after an error");
    EXPECT_EQ(sim.requests().size(), before);  // refused without a request
    loop.clock->advance(1ms);
  }
  // This is the step for the next failure, already doubled after the third one: 30, 60 and 120
  // were used, so 240 is waiting. The successful request that follows puts it back to 30, which
  // the later 500 then confirms.
  EXPECT_EQ(client.backoff_secs(), 240u);
  ASSERT_TRUE(get());
  EXPECT_EQ(client.backoff_secs(), 30u);
  sim.command("fault /state 500 1 -");
  EXPECT_FALSE(get());
  EXPECT_EQ(client.backoff_until(), loop.clock->now_monotonic() + 30s);
}

TEST_F(ClientTest, RetryAfterLengthensTheBackOffOnly) {
  ASSERT_TRUE(get());
  sim.command("fault /state 429 1 120");
  EXPECT_EQ(error_text(get()), "API error: Zaptec API returned HTTP 429");
  // The longer of the two waits wins: the step is 30 s and the header asks for 120 s. The step
  // itself still just doubles from 30 to 60, so a long Retry-After doesn't inflate later pauses.
  EXPECT_EQ(client.backoff_until(), loop.clock->now_monotonic() + 120s);
  EXPECT_EQ(client.backoff_secs(), 60u);

  // A second client starts again with a step of 30 s. A Retry-After of 10 s is shorter than that,
  // so the pause stays at 30 s.
  ZaptecClient other(client_settings(sim.origin()), loop.clock, loop.timer);
  ASSERT_TRUE(loop.run(other.request(Method::Get, kState)));
  sim.command("fault /state 429 1 10");
  EXPECT_FALSE(loop.run(other.request(Method::Get, kState)));
  EXPECT_EQ(other.backoff_until(), loop.clock->now_monotonic() + 30s);
}

// The result has to fit in 32 unsigned bits: 4294967295 is the largest accepted value and one more
// is refused. A single plus sign is allowed. The date form of the header is not understood and
// counts as no value.
TEST(ZaptecRetryAfter, OnlyDecimalSeconds) {
  EXPECT_EQ(parse_retry_after("120"), 120u);
  EXPECT_EQ(parse_retry_after("+120"), 120u);
  EXPECT_EQ(parse_retry_after("4294967295"), 4294967295u);
  for (const char* bad :
       {"", "+", "-1", "1.5", "4294967296", "Wed, 21 Oct 2015 07:28:00 GMT", "12a", "++1"}) {
    EXPECT_FALSE(parse_retry_after(bad)) << bad;
  }
}

TEST_F(ClientTest, UnauthorizedDropsTheTokenAndTheNextRequestLogsInFirst) {
  ASSERT_TRUE(get());
  sim.command("fault /state 401 1 -");
  // Saved before the 401 so the test can show that this answer leaves it untouched. A back-off
  // here would block the fresh login that the next request has to make.
  const auto backoff = client.backoff_until();
  EXPECT_EQ(error_text(get()), "API error: Zaptec API returned HTTP 401");
  EXPECT_FALSE(client.has_token());
  EXPECT_EQ(client.backoff_until(), backoff);  // no back-off
  sim.command("clear");
  ASSERT_TRUE(get());
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"POST /oauth/token", "GET …/state"}));
}

// The rows follow each other without leaving a back-off time to pass. A malformed body, an
// oversized one and a 302 must therefore not start one, or the next row would get the backing-off
// error instead of its own. The 404 row carries Code 528 to show that this code means nothing
// outside a 507 command.
TEST_F(ClientTest, AnswerBodies) {
  ASSERT_TRUE(get());
  struct Row {
    const char* script;
    const char* expected;  // error text, or "none" / "json"
  } rows[] = {
      {"fault /state 200 1 -", "none"},
      {"fault /state 200 1 - not json", "API error: Malformed Zaptec JSON response"},
      {"huge /state 1", "API error: Unable to read Zaptec response"},
      {"fault /state 302 1 -", "API error: Zaptec API returned HTTP 302"},
      {"fault /state 404 1 - {\"Code\":528}", "API error: Zaptec API returned HTTP 404"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    sim.command(row.script);
    auto r = get();
    if (std::string(row.expected) == "none") {
      // Two layers are checked: the request succeeded, but the optional inside holds no JSON
      // because the body was empty. Callers have to test both before using a value.
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else {
      EXPECT_EQ(error_text(r), row.expected);
    }
  }
}

// An error answer counts as success only when three things hold together: the command is 507, the
// status is 400, 409 or 422, and the code is the integer 528. "Code" takes precedence over "code",
// so 527 beside a lower-case 528 is refused. The text "528" and the float 528.0 don't match
// either.
TEST_F(ClientTest, Command507ExceptionTable) {
  ASSERT_TRUE(get());
  struct Row {
    const char* command;
    int status;
    const char* body;
    bool accepted;
  } rows[] = {
      {"507", 409, R"({"Code":528})", true},
      {"506", 409, R"({"Code":528})", false},
      {"507", 400, R"({"Code":528})", true},
      {"507", 422, R"({"code":528})", true},
      {"507", 409, R"({"Code":527,"code":528})", false},
      {"507", 409, R"({"Code":"528"})", false},
      {"507", 409, R"({"Code":528.0})", false},
      {"507", 500, R"({"Code":528})", false},
      {"507", 403, R"({"Code":528})", false},
      {"507", 409, "not json", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.body);
    sim.command(fmt::format("fault /sendCommand/{} {} 1 - {}", row.command, row.status, row.body));
    auto r = post(std::string("/sendCommand/") + row.command);
    if (row.accepted) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The first star opens the result and the second the optional. The tolerated error body is
      // passed on to the caller as parsed JSON, not replaced by an empty answer.
      EXPECT_EQ(**r, json::parse(row.body));
    } else {
      EXPECT_EQ(error_text(r), fmt::format("API error: Zaptec API returned HTTP {}", row.status));
    }
    loop.clock->advance(301s);  // past any back-off
  }
}

// Gives co_spawn a coroutine without a result. It holds the client by reference, so the client has
// to outlive the coroutine, including one that is destroyed before it finishes.
asio::awaitable<void> fetch_state(ZaptecClient& client) {
  (void)co_await client.request(Method::Get, kState);
}

// A caller that gives up a request mid-way (its coroutine is dropped, never
// resumed): the next request measures its spacing from its own start.
TEST_F(ClientTest, AnAbandonedRequestRepairsTheSpacing) {
  ASSERT_TRUE(get());
  sim.command("delay /state 30 1");
  loop.clock->advance(1s);
  {
    // A separate io_context, so that destroying it at the end of the block drops the suspended
    // request without resuming it. On the shared loop the request would live on and finish later.
    asio::io_context elsewhere;
    asio::co_spawn(elsewhere, fetch_state(client), asio::detached);
    corvane::testing::run_until(
        elsewhere, [&] { return sim.requests().size() >= 3; }, 20s);
    // The login and the first state request make two, so the third is the one being given up. The
    // block must not be left before that request reached the simulator, or the test would abandon
    // a mere wait.
    ASSERT_EQ(sim.requests().size(), 3u);
  }                         // dropped here with its exchange
  loop.clock->advance(1s);  // long past the spacing the gate set
  auto h = loop.start(client.request(Method::Get, kState));
  // A full second has passed, so an undisturbed client would send at once. That it waits for
  // another 250 ms shows that the spacing was started afresh, because the end of the dropped
  // exchange was never recorded.
  ASSERT_FALSE(loop.settle(h));
  EXPECT_EQ(sim.requests().size(), 3u);
  loop.clock->advance(250ms);
  EXPECT_TRUE(loop.finish(h));
  EXPECT_EQ(sim.requests().size(), 4u);
}

// A TLS handshake that never completes: the connection is not established,
// so the spacing stays at the gate's start + 250 ms however long it took.
TEST(ZaptecClientConnect, NoConnectionLeavesTheGatesSpacing) {
  Loop loop;
  // Port 0 lets the system pick a free port. The listener accepts the TCP connection but doesn't
  // answer the TLS handshake, which holds the client between connecting and having an established
  // connection.
  asio::ip::tcp::acceptor acceptor(loop.ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(loop.ctx);
  bool accepted = false;
  acceptor.async_accept(peer, [&](boost::system::error_code ec) { accepted = !ec; });
  ZaptecClient client(
      client_settings("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())), loop.clock,
      loop.timer);
  const auto t0 = loop.clock->now_monotonic();
  auto h = loop.start(client.request(Method::Get, kState));
  ASSERT_TRUE(loop.run_until([&] { return accepted; }));
  // Passes while the handshake is still open. If the spacing were counted from the end of the
  // attempt, the next request would be allowed at t0 + 1.25 s and not at the t0 + 250 ms expected
  // below.
  loop.clock->advance(1s);
  peer.close();
  auto r = loop.finish(h);
  EXPECT_EQ(error_text(r), "API error: Zaptec authentication unavailable");
  EXPECT_EQ(client.next_request_at(), t0 + 250ms);

  // A refused connection alike.
  acceptor.close();
  // Computed before the clock moves, so t1 equals the time at which the second request starts.
  // That request reports the connection failure again and not a back-off, so a failed connection
  // doesn't start a long pause.
  const auto t1 = loop.clock->now_monotonic() + 2s;
  loop.clock->advance(2s);
  EXPECT_EQ(error_text(loop.run(client.request(Method::Get, kState))),
            "API error: Zaptec authentication unavailable");
  EXPECT_EQ(client.next_request_at(), t1 + 250ms);
}

// ---------------------------------------------------------------------------
// Decoding

json element(std::int64_t id, const std::string& value, const std::string& stamp = "2024-05-01T11:59:00Z") {
  // The default time stamp lies one minute before the fake clock's noon, so it is neither ahead of
  // the clock nor refused. Values travel as text even when they are numbers, and decoding relies
  // on that.
  return json{{"chargerId", kCharger}, {"stateId", id}, {"timestamp", stamp}, {"valueAsString", value}};
}

// A failed decode is recorded, then an empty map is returned so the caller can go on. The function
// returns a value and can't use a fatal assertion, so later expectations may fail as a consequence
// of the first failure.
ObservationMap decoded(const json& answer, const ObservationMap& previous = {}) {
  corvane::testing::FakeClock clock;
  auto map = decode_observations(answer, kCharger, previous, clock.now_utc());
  EXPECT_TRUE(map) << map.error().to_string();
  return map ? *map : ObservationMap{};
}

TEST(ZaptecDecode, AnswerTable) {
  corvane::testing::FakeClock clock;  // 2024-05-01T12:00:00Z
  // The earlier reading that the ordering rows are measured against: id 510, value 16.0, at 11:00.
  // The same stamp is accepted with the same value but refused with 10.0, and a stamp one second
  // older is refused. Each row gets this same map, so rows don't affect one another.
  const auto previous = decoded(json::array({element(510, "16.0", "2024-05-01T11:00:00Z")}));
  struct Row {
    const char* name;
    json answer;
    const char* error;  // "" when accepted
  } rows[] = {
      {"empty list", json::array(), ""},
      {"not a list", json::object(), "Expected Zaptec observation list"},
      {"unknown id with a bad timestamp is skipped",
       json::array({json{{"chargerId", kCharger}, {"stateId", 999}, {"timestamp", "x"}}}), ""},
      {"unknown id of another charger",
       json::array({json{{"chargerId", "c0ffee00-0000-4000-8000-00000000000b"}, {"stateId", 999}}}),
       "Zaptec observation belongs to another charger"},
      {"not an object", json::array({1}), "Zaptec observation belongs to another charger"},
      {"charger id in upper case and simple form",
       json::array({json{{"chargerId", "C0FFEE0000004000800000000000000A"}, {"stateId", 999}}}), ""},
      {"float state id", json::array({json{{"chargerId", kCharger}, {"stateId", 510.0}}}),
       "Missing Zaptec state ID"},
      {"state id as text", json::array({json{{"chargerId", kCharger}, {"stateId", "510"}}}),
       "Missing Zaptec state ID"},
      {"timestamp without offset", json::array({element(510, "1", "2024-05-01T11:00:00")}),
       "Invalid Zaptec observation timestamp"},
      {"value not a text",
       json::array({json{{"chargerId", kCharger},
                         {"stateId", 510},
                         {"timestamp", "2024-05-01T11:00:00Z"},
                         {"valueAsString", 16}}}),
       "Missing Zaptec observation value"},
      {"25 s ahead", json::array({element(-2, "1", "2024-05-01T12:00:25Z")}), ""},
      {"31 s ahead", json::array({element(-2, "1", "2024-05-01T12:00:31Z")}),
       "Ambiguous or out-of-order Zaptec observations"},
      {"offset converted to UTC", json::array({element(-2, "1", "2024-05-01T14:00:20+02:00")}), ""},
      {"same stamp and value as before", json::array({element(510, "16.0", "2024-05-01T11:00:00Z")}), ""},
      {"same stamp, other value", json::array({element(510, "10.0", "2024-05-01T11:00:00Z")}),
       "Ambiguous or out-of-order Zaptec observations"},
      {"older than before", json::array({element(510, "16.0", "2024-05-01T10:59:59Z")}),
       "Ambiguous or out-of-order Zaptec observations"},
      {"id twice", json::array({element(510, "1"), element(510, "1")}),
       "Ambiguous or out-of-order Zaptec observations"},
      {"PascalCase keys",
       json::array({json{{"ChargerId", kCharger},
                         {"StateId", 510},
                         {"Timestamp", "2024-05-01T11:30:00Z"},
                         {"ValueAsString", "16"}}}),
       ""},
      {"camelCase wins over PascalCase",
       json::array({json{{"chargerId", kCharger},
                         {"ChargerId", "x"},
                         {"stateId", 911},
                         {"StateId", "x"},
                         {"timestamp", "2024-05-01T11:30:00Z"},
                         {"valueAsString", "1.2"}}}),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The owner is checked before the state id, and the stamp and value are skipped for ids that
    // aren't known. That is why an unknown id with the stamp "x" passes, but an unknown id of
    // another charger doesn't. A stamp may run slightly ahead: 25 s is accepted and 31 s is not,
    // compared after conversion to UTC.
    auto map = decode_observations(row.answer, kCharger, previous, clock.now_utc());
    if (*row.error) {
      ASSERT_FALSE(map);
      EXPECT_EQ(map.error().to_string(), std::string("API error: ") + row.error);
    } else {
      EXPECT_TRUE(map) << map.error().to_string();
    }
  }
}

TEST(ZaptecDecode, ValuesAndModel) {
  auto with = [](std::initializer_list<std::pair<std::int64_t, std::string>> values) {
    json a = json::array();
    for (const auto& [id, v] : values) a.push_back(element(id, v));
    return decoded(a);
  };
  // The spelling has to match exactly: "True" gives no value, which is different from false.
  // Callers thus see an unreadable flag as unknown.
  EXPECT_EQ(observation_flag(with({{-2, "True"}}), -2), std::nullopt);
  EXPECT_EQ(observation_flag(with({{-2, "true"}}), -2), true);
  EXPECT_EQ(observation_flag(with({{-2, "0"}}), -2), false);
  // Minus zero equals zero and passes the check against negative numbers, while -1 fails it. A
  // leading plus is accepted, but a leading space or "inf" gives no value.
  EXPECT_EQ(observation_number(with({{510, "-0"}}), 510), 0.0);
  EXPECT_FALSE(observation_number(with({{510, "-1"}}), 510));
  EXPECT_FALSE(observation_number(with({{510, "inf"}}), 510));
  EXPECT_FALSE(observation_number(with({{510, " 5"}}), 510));
  EXPECT_EQ(observation_number(with({{510, "+5.5"}}), 510), 5.5);
  // The triple takes three consecutive ids beginning with the given one, here 507 to 509. With 509
  // absent the whole triple is missing, so no partly filled set is returned.
  EXPECT_FALSE(phase_triple(with({{507, "1"}, {508, "2"}}), 507));

  struct ModelRow {
    const char* caps;
    const char* model;  // or the error
  } models[] = {
      {nullptr, "Zaptec Go"},
      {"null", "Zaptec Go"},
      {R"({"ProductVariant":"Go2"})", "Zaptec Go 2"},
      {R"({"ProductVariant":"go2"})", "Zaptec Go"},
      {R"({"productvariant":"Go2"})", "Zaptec Go 2"},
      {R"({"ProductVariant":"Go2","PRODUCTVARIANT":"Go2"})", "Zaptec Go"},
      {R"({"ProductVariant":"Go2","PRODUCTVARIANT":"Go2","DeviceType":"Pro"})", "Zaptec Pro"},
      {R"({"ProductVariant":"ProMID"})", "Zaptec Pro"},
      {R"({"ProductVariant":null,"devicetype":"Pro"})", "Zaptec Pro"},
      {R"({"ProductVariant":5})", "Malformed Zaptec model fields"},
      {R"([1])", "Malformed Zaptec capabilities"},
      {R"("Go2")", "Malformed Zaptec capabilities"},
      {R"({)", "Malformed Zaptec capabilities"},
  };
  for (const auto& row : models) {
    SCOPED_TRACE(row.caps ? row.caps : "absent");
    auto map = row.caps ? with({{100, row.caps}}) : with({});
    auto model = model_name(map);
    // Member names match in either case but values don't: "productvariant" with "Go2" works, "go2"
    // doesn't. Two members that differ only in case cancel each other, and the result then depends
    // on DeviceType, or on the default "Zaptec Go" without it. A null variant also falls through,
    // whereas a number is an error.
    EXPECT_EQ(model ? *model : model.error().message(), row.model);
  }
}

TEST(ZaptecDecode, Telemetry) {
  const auto limit = ports::MonoTime{} + 90s;
  using G = ports::TelemetryGroup;
  auto build = [&](std::initializer_list<std::pair<std::int64_t, std::string>> values) {
    json a = json::array();
    for (const auto& [id, v] : values) a.push_back(element(id, v));
    return build_zaptec_telemetry(decoded(a), limit);
  };
  auto t = build({{501, "230"},
                  {502, "231"},
                  {503, "232"},
                  {507, "10"},
                  {508, "11"},
                  {509, "12"},
                  {513, "7000"},
                  {510, "32"},
                  {708, "9.5"},
                  {710, "3"}});
  EXPECT_EQ(t.status_code, 2u);
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{230, 231, 232}));
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{10, 11, 12}));
  EXPECT_EQ(t.power_w, 7000);
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 32.0);
  EXPECT_EQ(t.setpoint_diagnostics.actual_applied_current_a, 9.5);
  // Every group that was read carries exactly the limit passed in. The groups for energy, phase
  // powers and phases have no validity, so their default values can't be taken for measurements.
  for (auto g : {G::Status, G::Voltages, G::Currents, G::Powers, G::Setpoint})
    EXPECT_EQ(t.validity_of(g), limit);
  for (auto g : {G::Energy, G::PhasePowers, G::Phases}) EXPECT_FALSE(t.validity_of(g));

  // Each group stands or falls as a whole. A requested 40 A is outside the accepted range and also
  // discards the plausible 9 A beside it. Two of three currents leave no currents at all.
  t = build({{510, "40"}, {708, "9"}, {507, "1"}, {508, "2"}, {710, "7"}});
  EXPECT_FALSE(t.validity_of(G::Setpoint));
  EXPECT_FALSE(t.setpoint_diagnostics.any());
  EXPECT_FALSE(t.validity_of(G::Currents));
  EXPECT_FALSE(t.status_code);
  EXPECT_EQ(t.status_raw, "7");  // kept in the cache, dropped from copies
  EXPECT_FALSE(t.validity_of(G::Status));
  for (auto [mode, code] : {std::pair{"1", 0u}, {"2", 1u}, {"5", 1u}, {"3", 2u}}) {
    EXPECT_EQ(build({{710, mode}}).status_code, code) << mode;
  }
  // The mode must match in full: "33" is unknown, although it begins with the digit for charging.
  EXPECT_FALSE(build({{710, "33"}}).status_code);
}

// ---------------------------------------------------------------------------
// Adapter

struct AdapterTest : ::testing::Test {
  Loop loop;
  std::unique_ptr<ZaptecSim> sim;
  std::unique_ptr<ZaptecCharger> charger;
  // Permits from permit() are bound to this counter. Storing another number makes those already
  // issued expire, while a permit taken afterwards is bound to the new number.
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(1);

  // Starts a new simulator and an adapter pointing to it, so no cached state, token or last
  // command is carried over. The clock is kept and simply runs on. SetUp calls this once, and
  // tests call it again for other simulator options or for a clean row.
  void open(std::vector<std::string> sim_options = {}) {
    sim = std::make_unique<ZaptecSim>(std::move(sim_options));
    // The 90 s are how long a state answer remains usable, and also how long a written setting may
    // go unconfirmed. Tests below approach both limits to the second.
    ZaptecSettings s{client_settings(sim->origin()), kCharger, 90s};
    charger = std::make_unique<ZaptecCharger>(std::move(s), loop.clock, loop.timer);
  }
  void SetUp() override { open(); }

  ports::PreparedWrite permit() { return ports::PreparedWrite::bind(loop.clock, revision); }
  ports::ChargerTelemetry read() { return loop.run(charger->read_telemetry()); }
  // The requests after the login, "METHOD PATH".
  std::vector<std::string> calls() {
    auto all = sim->calls();
    // Whether a login occurs depends on the token held at that moment, so it is removed to keep
    // the expected lists about charger requests.
    std::erase(all, "POST /oauth/token");
    return all;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : sim->requests()) {
      if (r["path"].get<std::string>().ends_with("/update")) out.push_back(r["body"]);
    }
    return out;
  }
  std::optional<ports::ChargerCommandStatus> last() { return charger->last_command(); }
};

TEST_F(AdapterTest, ReadsTheStateAtMostEvery30Seconds) {
  corvane::testing::LogRecorder log;
  auto t = read();
  EXPECT_EQ(t.status_code, 1u);
  EXPECT_EQ(t.voltages_v[0], 230.1);
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  auto id = loop.run(charger->read_identity());
  EXPECT_EQ(id.model, "Zaptec Go");
  EXPECT_EQ(id.firmware, "2.4.1.7");
  EXPECT_FALSE(id.serial);
  // At 29 s the answer still comes from the cache and no second request appears. One more second
  // reaches the limit of 30 s, and the next read asks the cloud again.
  loop.clock->advance(29s);
  EXPECT_EQ(read().status_code, 1u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET …/state"}));
  loop.clock->advance(1s);
  read();
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET …/state", "GET …/state"}));

  // Offline: logged, readings dropped, link down; the failure waits 30 s too.
  sim->command("set -2 0");
  loop.clock->advance(30s);
  t = read();
  EXPECT_FALSE(t.status_code);
  EXPECT_FALSE(t.coverage(loop.clock->now_monotonic()).currents);
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Unhealthy);
  EXPECT_EQ(log.count({"WARN", "corvane::charger_adapters::zaptec_cloud", "Zaptec telemetry unavailable",
                       "API error: Zaptec charger is offline or online state is unavailable"}),
            1u);
  // Read again without moving the clock: the failed attempt also counts towards the 30 s, so there
  // is no further request and no repeated warning. Otherwise frequent reads would flood both the
  // cloud and the log.
  read();
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(log.count({"Zaptec telemetry unavailable"}), 1u);
  EXPECT_EQ(loop.run(charger->read_identity()).model, "Zaptec Go");  // kept across failures
}

TEST_F(AdapterTest, PascalCaseAnswersAndModels) {
  open({"--pascal", "--variant", "ProMID"});
  EXPECT_EQ(read().status_code, 1u);
  EXPECT_EQ(loop.run(charger->read_identity()).model, "Zaptec Pro");
}

// Covers what a write sends, what it returns and what it records as the last command. Refusals of
// a bad argument, such as 5.9 A, leave no command behind. Refusals based on the charger's state,
// such as a missing session, are recorded as failed even though nothing was sent.
TEST_F(AdapterTest, WriteTable) {
  struct Row {
    const char* name;
    std::vector<std::string> sim_setup;  // commands after the first read
    std::function<AppResult<void>(ZaptecCharger&, ports::PreparedWrite)> write;
    std::string error;                             // "" on success
    std::vector<std::string> calls;                // after the first read
    std::optional<ports::ChargerCommand> command;  // none: nothing recorded
    std::vector<std::string> update_bodies;
    // A refusal on the answer just read (or the cloud's 4xx): the readings
    // and the link stand; any other failure takes them down.
    bool link_stands = false;
  };
  Loop* lp = &loop;
  auto current = [lp](float a) {
    return [lp, a](ZaptecCharger& c, ports::PreparedWrite p) { return lp->run(c.set_current(p, a)); };
  };
  auto enable = [lp](bool on, float a) {
    return [lp, on, a](ZaptecCharger& c, ports::PreparedWrite p) {
      return lp->run(c.set_enabled_with_current(on, p, a));
    };
  };
  auto stop = [lp](ZaptecCharger& c, ports::PreparedWrite p) { return lp->run(c.set_enabled(false, p)); };
  using C = ports::ChargerCommand;
  // Stops fetch a fresh state first, so their lists begin with the state request even though a
  // read took place one second earlier. Positive currents are judged on that earlier read, so
  // their lists begin with the update or stay empty. A resume writes the current before sending
  // 507, so charging restarts at the new limit.
  Row rows[] = {
      {"0 A while charging stops with 506",
       {"set 710 3"},
       current(0.0f),
       "",
       {"GET …/state", "POST …/sendCommand/506"},
       C::enable(false),
       {}},
      {"stop while connected, not charging, sends nothing",
       {},
       stop,
       "",
       {"GET …/state"},
       C::enable(false),
       {}},
      {"0 A while connected, not charging, sends nothing",
       {"set 710 5"},
       enable(false, 10.0f),
       "",
       {"GET …/state"},
       C::enable(false),
       {}},
      {"stop without a vehicle sends nothing",
       {"vehicle off"},
       stop,
       "",
       {"GET …/state"},
       C::enable(false),
       {}},
      {"stop during a final stop sends nothing",
       {"set 718 1", "set 710 5"},
       enable(false, 16.0f),
       "",
       {"GET …/state"},
       C::enable(false),
       {}},
      {"stop while offline",
       {"set -2 0"},
       stop,
       "API error: Zaptec charger is offline or online state is unavailable",
       {"GET …/state"},
       C::enable(false),
       {}},
      {"5.9 A refused",
       {},
       current(5.9f),
       "API error: Zaptec current must be zero or 6–32 A",
       {},
       {},
       {},
       true},
      {"32.05 A refused",
       {},
       current(32.05f),
       "API error: Zaptec current must be zero or 6–32 A",
       {},
       {},
       {},
       true},
      {"NaN refused",
       {},
       enable(true, std::nanf("")),
       "API error: Zaptec current must be zero or 6–32 A",
       {},
       {},
       {},
       true},
      {"32 A passes",
       {},
       current(32.0f),
       "",
       {"POST …/update"},
       C::current_limit(32.0f),
       {R"({"maxChargeCurrent":32.0})"}},
      {"16.37 A is written 16.3",
       {},
       current(16.37f),
       "",
       {"POST …/update"},
       C::current_limit(16.3f),
       {R"({"maxChargeCurrent":16.3})"}},
      {"16.3 A stays",
       {},
       current(16.3f),
       "",
       {"POST …/update"},
       C::current_limit(16.3f),
       {R"({"maxChargeCurrent":16.3})"}},
      {"16 A is a float",
       {},
       enable(true, 16.0f),
       "",
       {"POST …/update"},
       C::enable(true),
       {R"({"maxChargeCurrent":16.0})"}},
      {"resume in mode 5 sends 507",
       {"set 718 1", "set 710 5"},
       enable(true, 10.0f),
       "",
       {"POST …/update", "POST …/sendCommand/507"},
       C::enable(true),
       {R"({"maxChargeCurrent":10.0})"}},
      {"resume in mode 5 answered 409 Code 528",
       {"set 718 1", "set 710 5", R"(fault /sendCommand/507 409 1 - {"Code":528})"},
       enable(true, 10.0f),
       "",
       {"POST …/update", "POST …/sendCommand/507"},
       C::enable(true),
       {R"({"maxChargeCurrent":10.0})"}},
      {"resume during a final stop in mode 2",
       {"set 718 1", "set 710 2"},
       enable(true, 10.0f),
       "API error: Zaptec resume requires final-stop mode 5",
       {},
       C::enable(true),
       {},
       true},
      {"resume with an unknown final stop",
       {"set 718 -"},
       enable(true, 10.0f),
       "API error: Zaptec final-stop state is unavailable",
       {},
       C::enable(true),
       {}},
      {"current without a session while a vehicle is connected",
       {"set 721 -"},
       current(10.0f),
       "API error: Zaptec is waiting for a session identifier or authorization",
       {},
       C::current_limit(10.0f),
       {},
       true},
      {"current without a vehicle waits for one, sending nothing",
       {"vehicle off"},
       enable(true, 10.0f),
       "",
       {},
       {},
       {}},
      {"a current the cloud refuses (4xx)",
       {"fault /update 403 1 -"},
       current(10.0f),
       "API error: Zaptec API returned HTTP 403",
       {"POST …/update"},
       C::current_limit(10.0f),
       {R"({"maxChargeCurrent":10.0})"},
       true},
      {"a current the cloud does not serve (5xx)",
       {"fault /update 503 1 -"},
       current(10.0f),
       "API error: Zaptec API returned HTTP 503",
       {"POST …/update"},
       C::current_limit(10.0f),
       {R"({"maxChargeCurrent":10.0})"}},
      {"current without power reading",
       {"set 513 -"},
       current(10.0f),
       "API error: Zaptec control telemetry is unavailable",
       {},
       C::current_limit(10.0f),
       {}},
      {"resume with 0 A refused",
       {},
       enable(true, 0.0f),
       "API error: Zaptec resume requires a positive current budget",
       {},
       {},
       {},
       true},
      {"enable without current refused",
       {},
       [lp](ZaptecCharger& c, ports::PreparedWrite p) { return lp->run(c.set_enabled(true, p)); },
       "API error: Zaptec resume requires an explicit current budget",
       {},
       {},
       {},
       true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    // Sent before the read so that the adapter's cached state already reflects them. Fault scripts
    // for /update or /sendCommand stay pending through that read, because it doesn't touch those
    // paths.
    for (const auto& cmd : row.sim_setup) sim->command(cmd);
    read();
    // Empties the list of recorded requests, so the expected calls hold just what the write
    // caused. Pending faults survive it, as the rows with a 403 or 503 depend on them.
    sim->command("clear");
    loop.clock->advance(1s);
    auto r = row.write(*charger, permit());
    EXPECT_EQ(r ? std::string() : r.error().to_string(), row.error);
    if (!r) {
      // Callers use this classification to tell a considered refusal from a lost charger. A 403 to
      // the update counts as a refusal, a 503 does not, and neither does an offline charger.
      EXPECT_EQ(refused(r.error()), row.link_stands) << "the refusal is named as one";
    }
    EXPECT_EQ(calls(), row.calls);
    // 32.05 A would round down to 32.0 and pass, so its refusal shows that the range is checked on
    // the value as given, before rounding. 16.37 A is in range and goes out as 16.3.
    EXPECT_EQ(bodies(), row.update_bodies);
    auto cmd = last();
    ASSERT_EQ(cmd.has_value(), row.command.has_value());
    if (!cmd) continue;
    EXPECT_EQ(cmd->command, *row.command);
    if (row.error.empty()) {
      EXPECT_EQ(cmd->state, ChargerCommandState::Accepted);
      EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
    } else {
      EXPECT_EQ(cmd->state, ChargerCommandState::Failed);
      EXPECT_EQ(cmd->error, row.error);
      if (row.link_stands) {
        // Refused on the fresh answer: the readings and the link stand,
        // and the next read asks the cloud for nothing.
        EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
        auto t = read();
        EXPECT_EQ(t.status_code, 1u);
        EXPECT_TRUE(t.coverage(loop.clock->now_monotonic()).currents);
        EXPECT_EQ(calls(), row.calls);
        continue;
      }
      // After a failed write: unhealthy and no readings until a refresh.
      EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Unhealthy);
      auto t = read();
      // A failed write voids the cached readings at once, although they are just a second old.
      // Values from before the failure might no longer describe the charger.
      EXPECT_EQ(t.coverage(loop.clock->now_monotonic()), ports::TelemetryCoverage{});
    }
  }
}

TEST_F(AdapterTest, StoppedWithoutVehicleIsConfirmedByMode1) {
  sim->command("vehicle off");
  read();
  ASSERT_TRUE(loop.run(charger->set_enabled(false, permit())));
  EXPECT_EQ(last()->state, ChargerCommandState::Accepted);
  // The stop itself only reaches Accepted. It is the next read that compares the command with the
  // charger's state and moves it to Confirmed.
  read();
  EXPECT_EQ(last()->state, ChargerCommandState::Confirmed);
}

TEST_F(AdapterTest, AStopWhileTheVehicleDoesNotChargeIsHeldUntilItDoes) {
  read();  // a vehicle connected, not charging
  sim->command("clear");
  ASSERT_TRUE(loop.run(charger->set_enabled(false, permit())));
  EXPECT_EQ(calls(), std::vector<std::string>{"GET …/state"});
  EXPECT_EQ(last()->state, ChargerCommandState::Accepted);
  loop.clock->advance(30s);
  read();
  EXPECT_EQ(last()->state, ChargerCommandState::Confirmed);  // not charging is what was asked for
  // False means that nothing has to be written again. A held stop must not ask for repetition
  // while the vehicle isn't charging, or the driver would keep calling for a stop that sends
  // nothing.
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));
  loop.clock->advance(30s);
  read();
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));

  // The vehicle starts by itself: the stop is due, and now sent.
  sim->command("set 710 3");
  loop.clock->advance(30s);
  EXPECT_EQ(read().status_code, 2u);
  // Mode 3 contradicts the held stop, so the adapter asks to be written to again. It doesn't send
  // 506 on its own: the command goes out with the next write and its permit.
  EXPECT_TRUE(charger->needs_setpoint_refresh({}, 300));
  sim->command("clear");
  ASSERT_TRUE(loop.run(charger->set_enabled_with_current(false, permit(), 0.0f)));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET …/state", "POST …/sendCommand/506"}));
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));

  // A current written ends the hold: charging then is what was asked for.
  sim->command("set 718 0");
  sim->command("set 710 2");
  loop.clock->advance(30s);
  read();
  ASSERT_TRUE(loop.run(charger->set_enabled(false, permit())));
  ASSERT_TRUE(loop.run(charger->set_current(permit(), 10.0f)));
  sim->command("set 710 3");
  loop.clock->advance(30s);
  read();
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));
}

// A difference of 0.005 A in either direction still confirms the setting, while 0.02 A leaves it
// at Accepted. The charger reports text that may not repeat the written number exactly, so a
// comparison for equality would be too strict.
TEST_F(AdapterTest, ConfirmationTolerance) {
  struct Row {
    const char* readback;
    ChargerCommandState state;
  } rows[] = {{"16.0", ChargerCommandState::Confirmed},
              {"16.005", ChargerCommandState::Confirmed},
              {"15.995", ChargerCommandState::Confirmed},
              {"16.02", ChargerCommandState::Accepted}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.readback);
    open();
    read();
    ASSERT_TRUE(loop.run(charger->set_current(permit(), 16.0f)));
    sim->command(std::string("set 510 ") + row.readback);
    // One second is enough for a new state request here, although reads are otherwise 30 s apart:
    // after a write the next read goes to the cloud to look for the confirmation.
    loop.clock->advance(1s);
    read();
    EXPECT_EQ(last()->state, row.state);
  }
}

TEST_F(AdapterTest, AnUnconfirmedSettingFailsOnceStaleAfterHasPassed) {
  read();
  ASSERT_TRUE(loop.run(charger->set_current(permit(), 16.0f)));
  sim->command("set 510 10");
  loop.clock->advance(1s);
  read();
  EXPECT_EQ(last()->state, ChargerCommandState::Accepted);
  loop.clock->advance(88s);  // still inside the window
  read();
  EXPECT_EQ(last()->state, ChargerCommandState::Accepted);
  loop.clock->advance(1s);  // the write + 90 s, served from the cache
  read();
  EXPECT_EQ(last()->state, ChargerCommandState::Failed);
  EXPECT_EQ(last()->error, "Zaptec setting confirmation timed out; physical outcome is unknown");
  // The reads at 1 s and 89 s after the write reach the cloud, the one at 90 s does not. The
  // timeout is therefore judged on each read by the clock, even when the state comes from the
  // cache.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"GET …/state", "POST …/update", "GET …/state", "GET …/state"}));
}

TEST_F(AdapterTest, ResumeIsConfirmedByTheFinalStopEndingAtTheCurrent) {
  sim->command("set 710 3");
  read();
  ASSERT_TRUE(loop.run(charger->set_enabled(false, permit())));  // 506
  loop.clock->advance(1s);
  read();
  EXPECT_EQ(last()->state, ChargerCommandState::Confirmed);
  // A resume needs the final stop together with mode 5, as WriteTable shows with its refusal in
  // mode 2. The 30 s that follow let the next read fetch the changed mode, since the resume is
  // judged on the cached state.
  sim->command("set 710 5");
  loop.clock->advance(30s);
  read();
  ASSERT_TRUE(loop.run(charger->set_enabled_with_current(true, permit(), 12.0f)));
  loop.clock->advance(1s);
  read();
  EXPECT_EQ(last()->state, ChargerCommandState::Confirmed);
  EXPECT_EQ(last()->command, ports::ChargerCommand::enable(true));
}

// Letting go of the charger lifts the final stop this service set, on a
// fresh state answer, with no permit of the driver's; without a final stop
// it only reads.
TEST_F(AdapterTest, HandingBackLiftsAFinalStop) {
  sim->command("set 710 3");
  read();
  // A final stop the owner set is theirs: it stays.
  sim->command("set 718 1");
  sim->command("clear");
  ASSERT_TRUE(loop.run(charger->hand_back_control()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET …/state"}));

  sim->command("set 718 0");
  ASSERT_TRUE(loop.run(charger->set_enabled(false, permit())));  // 506
  // Expires the permits issued so far. The 507 below still goes out, because hand_back_control
  // takes no permit and so works after the driver has lost its right to write.
  revision->store(2);
  sim->command("clear");
  ASSERT_TRUE(loop.run(charger->hand_back_control()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET …/state", "POST …/sendCommand/507"}));
  EXPECT_EQ(last()->command, ports::ChargerCommand::enable(false));  // the driver's last command

  sim->command("clear");
  // The first hand-back gave up the claim to the final stop, so repeating it is harmless: it reads
  // the state and sends nothing more.
  ASSERT_TRUE(loop.run(charger->hand_back_control()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET …/state"}));

  // The vehicle left after a stop of this adapter's: the cloud answers, the
  // final stop stands, and without a session no 507 is taken. That is said.
  sim->command("set 718 0");
  sim->command("set 710 3");
  loop.clock->advance(30s);
  read();
  ASSERT_TRUE(loop.run(charger->set_enabled(false, permit())));  // 506
  sim->command("vehicle off");
  sim->command("clear");
  auto left = loop.run(charger->hand_back_control());
  ASSERT_FALSE(left);
  // The two failures here are told apart for the caller. With the vehicle gone the cloud did
  // answer, so the error counts as refused and carries an explanation for the user. When the
  // charger is offline, the later check expects no_answer instead.
  EXPECT_TRUE(refused(left.error()));
  EXPECT_EQ(
      left.error().message(),
      "No vehicle is connected, and the Zaptec cloud lifts a final stop only during a charging session: "
      "the stop Corvane set stays until charging is resumed in the Zaptec app");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET …/state"}));

  sim->command("set -2 0");  // offline: nothing can be handed back
  auto offline = loop.run(charger->hand_back_control());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().to_string(), "API error: Zaptec charger is offline or online state is unavailable");
  EXPECT_TRUE(no_answer(offline.error()));
}

// Without a vehicle the cloud opens no session and takes no current: a
// positive one waits, sending nothing, with the link and the readings as
// they are, and is written once a vehicle brings a session, with the resume
// the final stop needs.
TEST_F(AdapterTest, ACurrentWaitsForAVehicleAndIsWrittenWhenOneComes) {
  open({"--paused"});  // a final stop from before
  sim->command("vehicle off");
  read();
  sim->command("clear");
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));
  ASSERT_TRUE(loop.run(charger->set_enabled_with_current(true, permit(), 10.0f)));
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_FALSE(last());  // nothing was sent
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  // A waiting current isn't reported as due while no vehicle is there. Otherwise the caller would
  // repeat a write that can't be sent.
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));
  loop.clock->advance(30s);
  EXPECT_EQ(read().status_code, 0u);
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));  // still no vehicle

  sim->command("vehicle on");
  loop.clock->advance(30s);
  EXPECT_EQ(read().status_code, 1u);
  // The waiting current becomes due once a read sees the vehicle. The adapter only signals this,
  // and the caller has to write again with a fresh permit, since the earlier one isn't kept for
  // later use.
  EXPECT_TRUE(charger->needs_setpoint_refresh({}, 300));
  sim->command("clear");
  ASSERT_TRUE(loop.run(charger->set_enabled_with_current(true, permit(), 10.0f)));
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST …/update", "POST …/sendCommand/507"}));
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));

  // A stop ends the wait: nothing is due once the vehicle is back.
  sim->command("vehicle off");
  loop.clock->advance(30s);
  read();
  ASSERT_TRUE(loop.run(charger->set_enabled_with_current(true, permit(), 10.0f)));
  // Replaces the waiting current. Without this, the vehicle's return would call for charging that
  // has since been cancelled.
  ASSERT_TRUE(loop.run(charger->set_enabled(false, permit())));
  sim->command("vehicle on");
  loop.clock->advance(30s);
  read();
  EXPECT_FALSE(charger->needs_setpoint_refresh({}, 300));
}

TEST_F(AdapterTest, ExpiredPermitSendsNothing) {
  read();
  auto p = permit();
  // Makes the permit taken just before expire between its issue and its use. The write must end
  // with the permit's own error and leave no last command, as if it had not been tried.
  revision->store(2);
  auto r = loop.run(charger->set_current(p, 10.0f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), ports::PreparedWrite::expired_error().to_string());
  EXPECT_FALSE(last());
  // Readings older than the write allow: the write permit has lapsed.
  loop.clock->advance(91s);
  sim->command("clear");
  // This permit is new and matches the current revision, so the refusal comes from the age of the
  // readings alone: 91 s is past the 90 s they remain usable. The write doesn't fetch a new state
  // to rescue itself.
  r = loop.run(charger->set_current(permit(), 10.0f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), ports::PreparedWrite::expired_error().to_string());
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// A sign-in the cloud refuses takes the link down and says why, until the
// next sign-in is accepted.
TEST_F(AdapterTest, ASignInTheCloudRefusesMarksTheCredentialsRefused) {
  EXPECT_FALSE(charger->credentials_refused());
  sim->command("fault /oauth/token 400 1 -");
  read();
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Unhealthy);
  EXPECT_TRUE(charger->credentials_refused());
  // The scripted fault covers one answer, so the sign-in made by the next read succeeds. The 30 s
  // are needed because a failed read also holds back the following one.
  loop.clock->advance(30s);
  read();
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  EXPECT_FALSE(charger->credentials_refused());
}

TEST_F(AdapterTest, PhasesAreNeitherReadNorSwitched) {
  EXPECT_EQ(loop.run(charger->read_phases()).value(), std::nullopt);
  auto report = loop.run(charger->set_phases(1, permit()));
  EXPECT_EQ(report.write_error, "Zaptec phase switching is not qualified");
  EXPECT_TRUE(report.write_rejected);
  EXPECT_FALSE(report.write_succeeded || report.verified || report.switch_applied);
  // Not even a login was sent: both phase calls are answered without the cloud. The report marks
  // the write as rejected, which differs from a write that was sent and failed.
  EXPECT_TRUE(sim->requests().empty());
  const auto caps = charger->capabilities();
  EXPECT_EQ(caps.phase_switching, ports::CapabilitySupport::Unsupported);
  EXPECT_EQ(caps.lifetime_energy, ports::CapabilitySupport::Unsupported);
  EXPECT_EQ(caps.phase_readback, ports::CapabilitySupport::Unsupported);
  EXPECT_EQ(caps.current_range, (ports::CurrentRange{6.0f, 32.0f, 0.1f}));
}

// Floats can lie just below the tenth they stand for: 16.3f is about 16.2999992, so ten times
// that, cut to a whole number, would give 162 and thus 16.2. The expected 16.3 rules out such a
// plain cut, while 31.99 must still go down to 31.9.
TEST(ZaptecRounding, DownToATenth) {
  for (auto [in, out] : {std::pair{16.37f, 16.3},
                         {16.3f, 16.3},
                         {6.0f, 6.0},
                         {31.99f, 31.9},
                         {32.0f, 32.0},
                         {6.1f, 6.1},
                         {0.0f, 0.0}}) {
    // The expected values are doubles and compared exactly, so a result merely converted from the
    // float 16.3f would not be equal to 16.3.
    EXPECT_EQ(ZaptecCharger::round_down_tenth(in), out) << in;
  }
}

}  // namespace
}  // namespace corvane::charger_adapters::zaptec
