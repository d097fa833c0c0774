// One go-e status read through the adapter (connect, GET of the filtered
// "/api/status", a 1 KB JSON body, decode) against nginx serving that body
// on loopback, beside curl's time_total for the same URL in the same run.
// nginx runs from a temporary prefix with its own configuration on a free
// 127.0.0.1 port; run the benchmark inside a private network namespace
// (`unshare -rn`, loopback up).
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "../tests/mqtt/broker.hpp"
#include "charger_adapters/goe_http/adapter.hpp"
#include "charger_adapters/goe_http/decode.hpp"
#include "net/form.hpp"
#include "ports/clock.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace goe = corvane::charger_adapters::goe;
using namespace std::chrono_literals;

// A charging go-e (three phases at 16 A) as its status answer shows it: the
// keys the adapter asks for, then further keys of the full status (a charger
// that ignores the filter, or a wider one) up to about 1 KB.
std::string status_body() {
  std::string body =
      R"({"car":2,"err":0,"nrg":[231.4,230.9,232.1,0.3,15.98,16.02,16.01,0.05,3697.8,3698.1,3715.3,0,11111.2,99,99,99],)"
      R"("eto":1234567,"amp":16,"acu":16,"frc":2,"alw":true,"pnp":3,"psm":2,"fwv":"56.8","sse":"012345",)"
      R"("modelStatus":3,"tma":[23.25,24.5],"cbl":32,"wh":5321.75,"rbc":17,"rbt":123456789,"lmo":3,)"
      R"("fna":"go-e-Charger","cdi":{"type":1,"value":4567},"lck":0,"cus":1,"ffna":"go-eCharger_012345",)"
      R"("utc":"2026-12-14T05:30:00.000","loc":"2026-12-14T06:30:00.000 +01:00","rssi":-61,"wst":3,)"
      R"("ccw":{"ssid":"home-net","encryptionType":3,"channel":6,"ip":"192.0.2.7","netmask":"255.255.255.0",)"
      R"("gw":"192.0.2.1","dns0":"192.0.2.1"},"trx":0,"tpa":11105.6,"sbe":false,"ust":0,"upd":false,)"
      R"("cll":{"cableCurrentLimit":32,"grid":null,"installationCurrentLimit":32,"requestedCurrent":16,)"
      R"("temperatureLimit":32,"minimumCurrent":6},"cus2":1,"mmp":11111.2,"cdm":0,"dwo":null,"pha":[false,false,true,true,true,true],)"
      R"("ama":32,"clp":[6,10,12,14,16,20,24,28,32],"bac":true,"ate":20000,"att":21600,"lbp":1765690200,)"
      R"("lccfi":null,"lccfc":1765690100,"lcctc":1765690000,"lse":false,"tds":1,"typ":"go-e Charger Gemini"})";
  return body;
}

// nginx serving `body` at "/api/status" (any query) from a temporary prefix.
class Nginx {
 public:
  explicit Nginx(const std::string& body) : port_(corvane::testing::free_port()) {
    const auto d = dir_.path().string();
    dir_.write("www/status.json", body);
    // One process: a worker could not drop root inside a user namespace.
    const auto conf =
        dir_.write("nginx.conf", fmt::format(R"(daemon off;
master_process off;
{user}pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {d}/www;
    location = /api/status {{ default_type application/json; try_files /status.json =404; }}
  }}
}}
)",
                                             fmt::arg("user", ::geteuid() == 0 ? "user root root;\n" : ""),
                                             fmt::arg("d", d), fmt::arg("port", port_)));
    process_ = std::make_unique<corvane::testing::ChildProcess>(
        std::vector<std::string>{"nginx", "-p", d, "-e", d + "/error.log", "-c", conf.string()}, true);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!corvane::testing::port_accepts(port_)) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("nginx did not start");
      std::this_thread::sleep_for(20ms);
    }
  }

  std::uint16_t port() const { return port_; }

 private:
  corvane::testing::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<corvane::testing::ChildProcess> process_;
};

// curl's time_total for one GET of `url`, in seconds; negative when it fails.
double curl_time_total(const std::string& url) {
  corvane::testing::ChildProcess curl(
      {"curl", "-s", "-f", "-o", "/dev/null", "-w", "%{time_total}\n", "--max-time", "5", url}, true);
  const auto line = curl.read_line(10s);
  if (curl.wait() != 0 || line.empty()) return -1;
  return std::stod(line);
}

constexpr int kCurlRuns = 200;

// Iterations: status reads through the adapter, each on a new connection.
// After them, curl fetches the same URL kCurlRuns times; its mean
// time_total stands beside us_per_read.
void BM_GoeStatusReadNginx(benchmark::State& state) {
  const auto body = status_body();
  std::unique_ptr<Nginx> nginx;
  try {
    nginx = std::make_unique<Nginx>(body);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto origin = "http://127.0.0.1:" + std::to_string(nginx->port());
  asio::io_context ctx;
  auto clock = corvane::ports::SystemClock::shared();
  goe::GoeCharger charger(goe::GoeConfig{origin, 3s, 15s, {}}, clock, clock);
  auto first = corvane::testing::run_sync(ctx, charger.read_telemetry());
  if (charger.link_healthy() != corvane::ports::LinkHealth::Healthy || !first.validity[0]) {
    state.SkipWithError("nginx did not answer the status read");
    return;
  }
  std::int64_t failed = 0;
  for (auto _ : state) {
    auto t = corvane::testing::run_sync(ctx, charger.read_telemetry());
    benchmark::DoNotOptimize(t);
    failed += charger.link_healthy() == corvane::ports::LinkHealth::Healthy ? 0 : 1;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["us_per_read"] =
      benchmark::Counter(iterations * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["failed_reads"] = static_cast<double>(failed);
  state.counters["body_bytes"] = static_cast<double>(body.size());

  const auto url = corvane::net::with_query(origin + "/api/status", {{"filter", goe::kStatusFilter}});
  double total = 0;
  int runs = 0;
  for (int i = 0; i < kCurlRuns; ++i) {
    const double t = curl_time_total(url);
    if (t < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    total += t;
    ++runs;
  }
  state.counters["curl_time_total_us"] = total / runs * 1e6;
}
BENCHMARK(BM_GoeStatusReadNginx)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
