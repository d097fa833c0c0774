// One telemetry read of a Modbus charger adapter against its simulator on
// loopback, over the adapter's own transport: the KEBA P40 beside the Alfen.
// The time column is microseconds per read (real time); the counter gives the
// Modbus requests of one read.
#include <memory>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "alfen_sim/alfen_simulator.hpp"
#include "charger_adapters/alfen/adapter.hpp"
#include "charger_adapters/alfen/transport.hpp"
#include "charger_adapters/keba_modbus/adapter.hpp"
#include "keba_sim/keba_simulator.hpp"
#include "modbus/connection.hpp"
#include "support/async.hpp"

namespace {

namespace asio = boost::asio;
using corvane::testing::run_sync;

// Reads telemetry through `port` until the benchmark ends; counts the
// requests the simulator saw for one read.
void read_loop(benchmark::State& state, corvane::tools::ModbusSimulator& sim,
               corvane::ports::ChargerPort& port, asio::io_context& ctx) {
  if (!run_sync(ctx, port.initialize())) {
    state.SkipWithError("initialization failed");
    return;
  }
  run_sync(ctx, port.read_telemetry());
  sim.clear_requests();
  auto first = run_sync(ctx, port.read_telemetry());
  if (!first.reading_issues.empty()) {
    state.SkipWithError("telemetry read failed");
    return;
  }
  const auto requests = sim.requests().size();
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_sync(ctx, port.read_telemetry()));
    if (++n % 1000 == 0) sim.clear_requests();  // the log is not what is measured
  }
  state.counters["requests_per_read"] = static_cast<double>(requests);
}

void BM_KebaTelemetryRead(benchmark::State& state) {
  corvane::tools::KebaSimulator sim;
  asio::io_context ctx;
  auto clock = corvane::ports::SystemClock::shared();
  corvane::charger_adapters::keba::KebaCharger port(
      {asio::ip::make_address("127.0.0.1"), sim.port(), std::chrono::milliseconds(3000),
       std::chrono::milliseconds(30000)},
      clock, clock);
  read_loop(state, sim, port, ctx);
}
BENCHMARK(BM_KebaTelemetryRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AlfenTelemetryRead(benchmark::State& state) {
  using namespace corvane::charger_adapters;
  corvane::tools::AlfenSimulator sim;
  asio::io_context ctx;
  auto clock = corvane::ports::SystemClock::shared();
  auto profile = load_charger_definition(corvane::config::ModbusConfig{}, "/nonexistent/alfen-eve.yaml");
  if (!profile) {
    state.SkipWithError("no Alfen profile");
    return;
  }
  auto transport =
      std::make_shared<AlfenTransport>(corvane::modbus::join_host_port("127.0.0.1", sim.port()), clock);
  auto port = AlfenCharger::create(std::make_shared<SharedRegisterTransport>(transport, kLinkClosed),
                                   std::move(*profile), clock, clock);
  read_loop(state, sim, *port, ctx);
}
BENCHMARK(BM_AlfenTelemetryRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
