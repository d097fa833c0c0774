// One Peblar telemetry read through the adapter against the Peblar simulator
// on loopback: microseconds and Modbus requests per read (three phases with
// independent relays, so every group is read, the phase setting included).
#include <memory>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "charger_adapters/peblar_modbus/adapter.hpp"
#include "peblar_sim/peblar_simulator.hpp"
#include "ports/clock.hpp"
#include "support/async.hpp"

namespace {

namespace asio = boost::asio;
namespace peblar = corvane::charger_adapters::peblar;

void BM_PeblarTelemetryRead(benchmark::State& state) {
  corvane::tools::PeblarSimulator sim(corvane::tools::PeblarSimulator::Options{.vehicle = true});
  asio::io_context ctx;
  auto clock = corvane::ports::SystemClock::shared();
  peblar::PeblarCharger charger(peblar::PeblarSettings{"127.0.0.1", sim.port(), 255, std::chrono::seconds(3),
                                                       std::chrono::seconds(15)},
                                clock, clock);
  // The first read also learns the wiring and connects.
  auto first = corvane::testing::run_sync(ctx, charger.read_telemetry());
  if (!first.reading_issues.empty()) {
    state.SkipWithError("the simulator did not answer");
    return;
  }
  sim.clear_requests();
  for (auto _ : state) {
    auto t = corvane::testing::run_sync(ctx, charger.read_telemetry());
    benchmark::DoNotOptimize(t);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["requests_per_read"] = static_cast<double>(sim.requests().size()) / iterations;
  state.counters["us_per_read"] =
      benchmark::Counter(iterations * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["connections"] = static_cast<double>(sim.connections_accepted());
}
BENCHMARK(BM_PeblarTelemetryRead)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
