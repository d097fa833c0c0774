// One Bender telemetry cycle against the Bender simulator on loopback: the
// adapter's seven group reads on its kept connection, with the requests it
// costs per read.
#include <chrono>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bender_sim/bender_simulator.hpp"
#include "charger_adapters/bender_modbus/adapter.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void BM_BenderTelemetryRead(benchmark::State& state) {
  corvane::tools::BenderSimulator sim(corvane::tools::BenderSimulator::Options{.vehicle = true});
  auto clock = corvane::ports::SystemClock::shared();
  corvane::charger_adapters::BenderCharger bender(
      corvane::charger_adapters::BenderSettings{asio::ip::make_address("127.0.0.1"), sim.port(), 3000ms,
                                                15000ms},
      clock, clock);
  asio::io_context ctx;
  // Once set it stays set, and the detection read below can set it too: a failure there is
  // reported after the first timed read.
  bool failed = false;
  auto read_once = [&] {
    // A run() that ends because no work is left leaves the context stopped. Without restart() the
    // next run() would return at once and the spawned read would not execute.
    ctx.restart();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto t = co_await bender.read_telemetry();
          if (!t.status_code || !t.reading_issues.empty()) failed = true;
        },
        asio::detached);
    ctx.run();
  };
  read_once();  // detection
  // The detection read's requests leave the log before timing starts, so the counter below covers
  // timed reads only.
  sim.clear_requests();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    read_once();
    if (failed) {
      state.SkipWithError("telemetry read failed");
      break;
    }
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  const auto reads = static_cast<double>(state.iterations());
  // The log is not cleared inside the loop, so its size is the total over all reads: 700 logged
  // requests in 100 reads give 7.
  state.counters["requests_per_read"] = static_cast<double>(sim.requests().size()) / reads;
  state.counters["us_per_read"] = elapsed.count() / reads;
}
BENCHMARK(BM_BenderTelemetryRead)->MinTime(2.0)->UseRealTime();

}  // namespace
