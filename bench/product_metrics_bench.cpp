// Product metrics: the poll observation that runs on the driver loop every
// poll, one reporting tick that rolls a full report into the queue (and
// saves it), and the heap held by the state with a report full of counters.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "driver/snapshot.hpp"
#include "heap_counter.hpp"
#include "product_metrics/product_metrics.hpp"
#include "product_metrics/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace pm = corvane::product_metrics;
namespace testing = corvane::testing;
using namespace std::chrono_literals;

class NullTransport final : public pm::MetricsTransport {
 public:
  boost::asio::awaitable<pm::UploadOutcome> upload(pm::Report) override { co_return pm::UploadOutcome::Sent; }
};

corvane::driver::DriverSnapshot busy_poll() {
  corvane::driver::DriverSnapshot s;
  s.modbus_connected = true;
  s.charger_telemetry.status = s.charger_telemetry.currents = s.charger_telemetry.powers = true;
  s.mode = 1;
  s.gx_control_link = 0;
  s.poll_duration_ms = 240;
  s.product_name = "Eve Single Pro-line";
  s.firmware = "6.1.0";
  s.charger_command =
      corvane::ports::ChargerCommandStatus{{}, 1, corvane::ports::ChargerCommandState::Confirmed, {}};
  return s;
}

std::shared_ptr<pm::ProductMetrics> make(const testing::TempDir& dir,
                                         std::shared_ptr<testing::FakeClock> clock) {
  corvane::config::Config config;
  pm::ProductMetricsSeams seams{pm::Platform{dir / "machine", dir / "version"}, {}};
  return std::make_shared<pm::ProductMetrics>(clock, true, config.charger_integration, std::move(seams));
}

// One observed poll of a charging Auto session: every dimension and about
// a dozen counters touched.
void BM_ObservePoll(benchmark::State& state) {
  testing::TempDir dir;
  auto clock = std::make_shared<testing::FakeClock>();
  auto metrics = make(dir, clock);
  corvane::config::Config config;
  config.product_metrics_enabled = true;
  auto s = busy_poll();
  for (auto _ : state) {
    ++s.total_polls;
    clock->advance(2s);
    metrics->observe_poll(s, config);
  }
  state.counters["polls"] = static_cast<double>(s.total_polls);
}
BENCHMARK(BM_ObservePoll);

// A due tick: the active report rolls into the queue, the state file is
// written, the (null) upload answers and the state is written again.
void BM_TickWithRoll(benchmark::State& state) {
  testing::TempDir dir;
  auto clock = std::make_shared<testing::FakeClock>();
  auto metrics = make(dir, clock);
  metrics->load_state(dir.path());
  corvane::config::Config config;
  config.product_metrics_enabled = true;
  NullTransport transport;
  boost::asio::io_context io;
  auto changes = metrics->subscribe();
  auto s = busy_poll();
  for (auto _ : state) {
    state.PauseTiming();
    ++s.total_polls;
    metrics->observe_poll(s, config);
    clock->advance(std::chrono::hours(26));
    state.ResumeTiming();
    testing::run_sync(io, pm::run_tick(transport, metrics, changes));
  }
}
BENCHMARK(BM_TickWithRoll)->Unit(benchmark::kMicrosecond);

// The heap held by the state: template, a filled active report and a queued
// one of the same size.
void BM_StateMemory(benchmark::State& state) {
  testing::TempDir dir;
  auto clock = std::make_shared<testing::FakeClock>();
  corvane::config::Config config;
  config.product_metrics_enabled = true;
  double bytes = 0;
  for (auto _ : state) {
    const auto before = corvane::bench::heap_live_bytes();
    auto metrics = make(dir, clock);
    auto s = busy_poll();
    for (std::uint64_t i = 1; i <= 3; ++i) {
      s.total_polls = i;
      s.status_reason = corvane::driver::StatusReason{"charger_connection_lost", "", ""};
      metrics->observe_poll(s, config);
    }
    metrics->record_setup({1, 1, 1, 1, 1, 1});
    clock->advance(std::chrono::hours(26));
    (void)metrics->begin_tick();  // queued: now two full reports
    for (std::uint64_t i = 4; i <= 6; ++i) {
      s.total_polls = i;
      metrics->observe_poll(s, config);
    }
    bytes = static_cast<double>(corvane::bench::heap_live_bytes() - before);
    benchmark::DoNotOptimize(metrics);
  }
  state.counters["state_bytes"] = bytes;
}
BENCHMARK(BM_StateMemory)->Iterations(1);

}  // namespace
