// The WARP client, stream and adapter over the shared HTTP/WebSocket client
// against the WARP simulator (tools/warp_sim), which checks Digest itself.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "charger_adapters/warp_http/adapter.hpp"
#include "charger_adapters/warp_http/stream.hpp"
#include "charger_adapters/warp_http/transport.hpp"
#include "runtime/timeout.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"
#include "support/sim_process.hpp"

namespace corvane::charger_adapters::warp {
namespace {

namespace asio = boost::asio;
using corvane::testing::run_sync;
using nlohmann::json;
using namespace std::chrono_literals;

// The WARP simulator with these options.
class WarpSim : public corvane::testing::SimProcess {
 public:
  explicit WarpSim(const std::vector<std::string>& options) : SimProcess(with_program(options)) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The requests' "METHOD PATH nc=NC BODY" lines.
  std::vector<std::string> requests() {
    auto lines = command("requests");
    for (auto& l : lines) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
    }
    return lines;
  }

 private:
  static std::vector<std::string> with_program(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"/usr/bin/python3", CORVANE_WARP_SIM};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
};

// A client of the simulator. The default timeout is a limit for a Python
// simulator on a loaded machine, never a wait: a test of the timeout itself
// gives a short one.
struct SimClient {
  asio::io_context ctx;
  std::shared_ptr<ports::SystemClock> clock = ports::SystemClock::shared();
  std::shared_ptr<WarpClient> client;

  SimClient(const WarpSim& sim, std::string user, std::string password,
            std::chrono::milliseconds timeout = 30s) {
    auto transport = make_net_transport(sim.origin(), timeout, {}, clock);
    client = std::make_shared<WarpClient>(
        WarpClientSettings{sim.origin(), std::move(user), std::move(password), timeout},
        std::move(*transport));
  }
  AppResult<json> get(std::string_view path) {
    return run_sync(ctx, client->request(path, std::nullopt, std::nullopt));
  }
  AppResult<json> post(std::string_view path, json body) {
    return run_sync(ctx, client->request(path, body, std::nullopt));
  }
};

TEST(WarpSimClient, DigestNonceCountsAndStaleNonce) {
  for (std::string qop : {"auth", "auth-int", "auth,auth-int", "none"}) {
    SCOPED_TRACE(qop);
    WarpSim sim({"--username", "admin", "--password", "pw", "--qop", qop});
    SimClient c(sim, "admin", "pw");
    ASSERT_TRUE(c.get("/info/features")) << c.get("/info/features").error().to_string();
    ASSERT_TRUE(c.get("/info/name"));
    ASSERT_TRUE(c.post("/evse/external_current", json{{"current", 0}}));
    sim.command("stale");
    ASSERT_TRUE(c.get("/evse/external_enabled"));
    const std::string nc1 = qop == "none" ? "-" : "00000001";
    const std::string nc2 = qop == "none" ? "-" : "00000002";
    const std::string nc3 = qop == "none" ? "-" : "00000003";
    const std::string nc4 = qop == "none" ? "-" : "00000004";
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{
                                  "GET /info/features nc=-",
                                  "GET /info/features nc=" + nc1,
                                  "GET /info/name nc=" + nc2,
                                  "POST /evse/external_current nc=" + nc3 + " {\"current\":0}",
                                  "GET /evse/external_enabled nc=" + nc4,
                                  "GET /evse/external_enabled nc=" + nc1,
                              }));
  }
}

TEST(WarpSimClient, FailuresNameWarpAndNeverTheSecret) {
  WarpSim sim({"--username", "admin", "--password", "pw"});
  {
    SimClient wrong(sim, "admin", "not-the-password");
    auto r = wrong.get("/info/name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "API error: WARP authentication rejected");
  }
  // The answers come whenever the simulator gets to them (a 2 MiB one takes
  // a while on a loaded machine); only the one that never comes meets a
  // short timeout.
  SimClient c(sim, "admin", "pw");
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"fault /info/name 500", "API error: WARP returned HTTP 500"},
      {"fault /info/name 403", "API error: WARP returned HTTP 403"},
      {"nonjson /info/name", "API error: Invalid WARP JSON response"},
      {"huge /info/name", "API error: Invalid WARP JSON response"},
  };
  for (const auto& k : cases) {
    sim.command(k.command);
    auto r = c.get("/info/name");
    ASSERT_FALSE(r) << k.command;
    EXPECT_EQ(r.error().to_string(), k.error) << k.command;
  }
  EXPECT_EQ(c.get("/nothing").error().to_string(),
            "API error: WARP returned HTTP 404. Check that the address is a WARP2 Pro or WARP3 Pro charger.");
  // Last: the simulator, like the charger, keeps one nonce, which this
  // client's first request renews.
  SimClient quick(sim, "admin", "pw", 500ms);
  sim.command("hang /info/name");
  auto r = quick.get("/info/name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "API error: WARP did not answer or timed out. Check its address.");
}

TEST(WarpSimAdapter, DiscoveryStreamAndResumeWrites) {
  WarpSim sim({"--username", "admin", "--password", "pw"});
  asio::io_context ctx;
  auto clock = ports::SystemClock::shared();
  config::integration::WarpHttp w;
  w.url = sim.origin() + "/";
  w.username = "admin";
  w.password = "pw";
  auto charger = WarpCharger::create(config::ChargerIntegration(w), clock, clock).value();
  auto strand = asio::make_strand(ctx);
  auto on_strand = [&](auto aw) { return run_sync(ctx, runtime::spawn(strand, std::move(aw)).join()); };
  ASSERT_TRUE(on_strand(charger->initialize()).value());
  // The first read waits for the stream's first frame.
  auto t = on_strand(charger->read_telemetry()).value();
  ASSERT_EQ(t.status_code, 1u);
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  EXPECT_EQ(charger->capabilities().current_limit, ports::CapabilitySupport::Supported);
  auto identity = on_strand(charger->read_identity()).value();
  EXPECT_EQ(identity.model, "WARP2 Charger Pro");
  EXPECT_EQ(identity.serial, "X8Vz");

  auto revision = std::make_shared<ports::RevisionCounter>(1);
  auto permit = ports::PreparedWrite::bind(clock, revision);
  ASSERT_TRUE(on_strand(charger->set_enabled_with_current(true, permit, 16.0f)).value());
  ASSERT_TRUE(on_strand(charger->set_enabled_with_current(true, permit, 10.0f)).value());
  std::vector<std::string> posts;
  for (const auto& r : sim.requests()) {
    if (r.rfind("POST", 0) == 0) posts.push_back(r.substr(r.find('{')));
  }
  EXPECT_EQ(posts, (std::vector<std::string>{R"({"current":16000})", R"({"current":16000})",
                                             R"({"current":10000})"}));

  // A binary frame, and a message over 1 MiB, end the connection; the
  // stream comes back by itself.
  for (const char* fault : {"binary", "bigframe 1048577"}) {
    sim.command(fault);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool went_down = false;
    while (std::chrono::steady_clock::now() < deadline) {
      ctx.restart();
      ctx.run_for(20ms);
      if (charger->link_healthy() == ports::LinkHealth::Unhealthy) went_down = true;
      if (went_down && charger->link_healthy() == ports::LinkHealth::Healthy) break;
    }
    EXPECT_TRUE(went_down) << fault;
    EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy) << fault;
  }
  // Just under the cap is one more frame.
  sim.command("bigframe 1048000");
  ctx.restart();
  ctx.run_for(500ms);
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  charger.reset();
  ctx.restart();
  ctx.run_for(100ms);
}

// A charger that goes quiet is asked for a pong after 10 s. One that answers
// keeps its stream; one that answers nothing while its connection stays
// open is taken as gone (link down, readings dropped) and the stream comes
// back once it talks again.
TEST(WarpSimStream, QuietChargerIsPingedAndASilentOneIsDropped) {
  corvane::testing::LogRecorder log;
  WarpSim sim({"--username", "admin", "--password", "pw"});
  asio::io_context ctx;
  auto clock = std::make_shared<corvane::testing::FakeClock>();
  auto transport = make_net_transport(sim.origin(), 2000ms, {}, ports::SystemClock::shared());
  auto client = std::make_shared<WarpClient>(WarpClientSettings{sim.origin(), "admin", "pw", 2000ms},
                                             std::move(*transport));
  auto state = std::make_shared<WarpState>(clock, clock, 0);
  auto task = runtime::spawn(asio::make_strand(ctx), run_warp_telemetry(client, state, false));
  using corvane::testing::run_until;
  auto pings = [&] {
    auto r = sim.requests();
    return std::count(r.begin(), r.end(), "PING /ws");
  };
  auto pause = [&] { run_until(ctx, [] { return false; }, 200ms); };
  ASSERT_TRUE(run_until(ctx, [&] { return state->link_up.load(); }));

  sim.command("quiet on");
  pause();  // a frame already on its way
  clock->advance(kWarpQuietBeforePing);
  ASSERT_TRUE(run_until(ctx, [&] { return pings() == 1; }));
  pause();  // the pong comes back
  clock->advance(2000ms);
  pause();
  EXPECT_TRUE(state->link_up);

  sim.command("silent on");
  clock->advance(kWarpQuietBeforePing);
  ASSERT_TRUE(run_until(ctx, [&] { return pings() == 2; }));
  pause();
  clock->advance(2000ms);
  ASSERT_TRUE(run_until(ctx, [&] { return !state->link_up; }));
  EXPECT_EQ(log.count({"WARN", "WARP telemetry unavailable", "WARP WebSocket went silent"}), 1u);

  sim.command("silent off");
  sim.command("quiet off");
  ASSERT_TRUE(run_until(ctx, [&] { return clock->sleepers() == 1; }));  // the back-off
  clock->advance(kWarpBackoffFirst);
  ASSERT_TRUE(run_until(ctx, [&] { return state->link_up.load(); }));
  task.abort();
  run_until(ctx, [&] { return task.is_finished(); });
}

asio::awaitable<void> connect_into(std::shared_ptr<WarpTransport> transport, std::string url,
                                   std::optional<AppResult<std::unique_ptr<WarpStreamConnection>>>* out) {
  *out = co_await transport->connect_stream(url, std::nullopt);
}

// The stream's connection within the client's timeout: no TCP connection in
// that time is a time-out; a connection whose upgrade gets no answer in
// that time failed.
TEST(WarpTransport, ConnectTimeOutAndUnansweredUpgrade) {
  using asio::ip::tcp;
  asio::io_context ctx;
  auto clock = std::make_shared<corvane::testing::FakeClock>();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // A listener whose backlog is full drops further connection attempts.
  tcp::acceptor full(ctx, tcp::endpoint(loopback, 0));
  full.listen(0);
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(ctx));
    fillers.back()->async_connect(full.local_endpoint(), [](boost::system::error_code) {});
  }
  corvane::testing::run_until(
      ctx, [] { return false; }, 100ms);
  // One that takes connections and never answers.
  tcp::acceptor quiet(ctx, tcp::endpoint(loopback, 0));
  quiet.listen();

  struct Row {
    const tcp::acceptor* peer;
    std::string error;
  };
  const Row rows[] = {{&full, "API error: WARP WebSocket connection timed out"},
                      {&quiet, "API error: WARP WebSocket connection failed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const std::string port = std::to_string(row.peer->local_endpoint().port());
    auto transport = make_net_transport("http://127.0.0.1:" + port, 1000ms, {}, clock);
    ASSERT_TRUE(transport);
    std::optional<AppResult<std::unique_ptr<WarpStreamConnection>>> result;
    asio::co_spawn(ctx, connect_into(*transport, "ws://127.0.0.1:" + port + "/ws", &result), asio::detached);
    ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return clock->sleepers() >= 1; }));
    corvane::testing::run_until(
        ctx, [] { return false; }, 200ms);  // connected, or not, by now
    ASSERT_FALSE(result.has_value());
    clock->advance(1000ms);
    ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), row.error);
  }
}

}  // namespace
}  // namespace corvane::charger_adapters::warp
