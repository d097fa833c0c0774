// The WARP client, stream and adapter over the shared HTTP/WebSocket client
// against the WARP simulator (tools/warp_sim), which checks Digest itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "charger_adapters/warp_http/adapter.hpp"
#include "charger_adapters/warp_http/stream.hpp"
#include "charger_adapters/warp_http/transport.hpp"
#include "runtime/timeout.hpp"
#include "support/async.hpp"

namespace corvane::charger_adapters::warp {
namespace {

namespace asio = boost::asio;
using corvane::testing::run_sync;
using nlohmann::json;
using namespace std::chrono_literals;

// The simulator as a child process, driven through its command lines.
class WarpSim {
 public:
  explicit WarpSim(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(CORVANE_WARP_SIM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    const auto first = line();
    if (first.rfind("listening ", 0) != 0) throw std::runtime_error("warp_sim did not start: " + first);
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(10)));
  }
  ~WarpSim() {
    std::fputs("quit\n", to_);
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> command(const std::string& text) {
    std::fputs((text + "\n").c_str(), to_);
    std::fflush(to_);
    std::vector<std::string> out;
    for (auto l = line(); l != "ok"; l = line()) {
      if (l.empty() || l.rfind("error", 0) == 0) throw std::runtime_error(text + ": " + l);
      out.push_back(l);
    }
    return out;
  }
  // The requests' "METHOD PATH nc=NC BODY" lines.
  std::vector<std::string> requests() {
    auto lines = command("requests");
    for (auto& l : lines) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
    }
    return lines;
  }

 private:
  std::string line() {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::uint16_t port_ = 0;
};

struct SimClient {
  asio::io_context ctx;
  std::shared_ptr<ports::SystemClock> clock = ports::SystemClock::shared();
  std::shared_ptr<WarpClient> client;

  SimClient(const WarpSim& sim, std::string user, std::string password,
            std::chrono::milliseconds timeout = 2000ms) {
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
  SimClient c(sim, "admin", "pw", 500ms);
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"fault /info/name 500", "API error: WARP returned HTTP 500"},
      {"fault /info/name 403", "API error: WARP returned HTTP 403"},
      {"nonjson /info/name", "API error: Invalid WARP JSON response"},
      {"huge /info/name", "API error: Invalid WARP JSON response"},
      {"hang /info/name", "API error: WARP did not answer or timed out. Check its address."},
  };
  for (const auto& k : cases) {
    sim.command(k.command);
    auto r = c.get("/info/name");
    ASSERT_FALSE(r) << k.command;
    EXPECT_EQ(r.error().to_string(), k.error) << k.command;
  }
  EXPECT_EQ(c.get("/nothing").error().to_string(),
            "API error: WARP returned HTTP 404. Check that the address is a WARP2 Pro or WARP3 Pro charger.");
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

  // A binary frame ends the connection; the stream comes back by itself.
  sim.command("binary");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool went_down = false;
  while (std::chrono::steady_clock::now() < deadline) {
    ctx.restart();
    ctx.run_for(50ms);
    if (charger->link_healthy() == ports::LinkHealth::Unhealthy) went_down = true;
    if (went_down && charger->link_healthy() == ports::LinkHealth::Healthy) break;
  }
  EXPECT_TRUE(went_down);
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  charger.reset();
  ctx.restart();
  ctx.run_for(100ms);
}

}  // namespace
}  // namespace corvane::charger_adapters::warp
