// The GX site data: one store followed by one snapshot of the shared state
// (the reader's and the driver's side of every value), and one whole Modbus
// poll cycle (five block reads and a store) against the GX simulator on
// loopback; the CPU time shown is the poller thread's.
#include <memory>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gx_sim/gx_simulator.hpp"
#include "victron_gx/modbus_poller.hpp"
#include "victron_gx/site_state.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;

void BM_GxSiteStoreAndSnapshot(benchmark::State& state) {
  victron_gx::GxSiteState site(ports::SystemClock::shared());
  victron_gx::GxSiteValues values;
  values.active_input_source = 1;
  values.inverter_unit_id = 227;
  std::int32_t grid = 0;
  for (auto _ : state) {
    values.grid_w = ++grid;
    site.store(values);
    auto s = site.snapshot();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GxSiteStoreAndSnapshot);

void BM_GxModbusPollCycle(benchmark::State& state) {
  tools::GxSimulator sim;
  asio::io_context ctx;
  auto clock = ports::SystemClock::shared();
  auto site = std::make_shared<victron_gx::GxSiteState>(clock);
  victron_gx::GxModbusLink link("127.0.0.1", sim.port(), 100, site, clock, clock, {});
  auto run = [&](asio::awaitable<void> aw) {
    bool done = false;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr) { done = true; });
    ctx.restart();
    while (!done) ctx.run_one();
  };
  bool ok = true;
  run([&]() -> asio::awaitable<void> { ok = static_cast<bool>(co_await link.connect()); }());
  if (!ok) {
    state.SkipWithError("no connection to the GX simulator");
    return;
  }
  for (auto _ : state) {
    run([&]() -> asio::awaitable<void> { ok = static_cast<bool>(co_await link.poll()) && ok; }());
  }
  if (!ok) state.SkipWithError("a cycle failed");
}
BENCHMARK(BM_GxModbusPollCycle)->Unit(benchmark::kMicrosecond);

}  // namespace
