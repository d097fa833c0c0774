// The WARP charger: decoding one 20-message stream frame into the state
// record, and the memory an idle adapter with its open event stream holds
// (against the WARP simulator on loopback).
#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "charger_adapters/warp_http/adapter.hpp"
#include "charger_adapters/warp_http/stream.hpp"
#include "ports/clock.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace warp = corvane::charger_adapters::warp;
using namespace std::chrono_literals;

// Twenty messages as a WARP2 Pro sends them after connecting: state, current
// slots, user settings and the legacy meter with its 85 values.
std::string twenty_message_frame() {
  std::string all_values = "[230.1,229.8,231.0,15.98,16.02,16.01";
  for (int i = 6; i < 85; ++i) {
    all_values += ',';
    all_values += std::to_string(i);
    all_values += ".25";
  }
  all_values += "]";
  const std::string messages[] = {
      R"({"topic":"evse/state","payload":{"iec61851_state":2,"charger_state":3,"contactor_state":3,"contactor_error":0,"allowed_charging_current":16000,"error_state":0,"lock_state":0,"dc_fault_current_state":0}})",
      R"({"topic":"evse/external_current","payload":{"current":16000}})",
      R"({"topic":"evse/external_enabled","payload":{"enabled":true}})",
      R"({"topic":"evse/user_enabled","payload":{"enabled":false}})",
      R"({"topic":"evse/user_current","payload":{"current":32000}})",
      R"({"topic":"meter/values","payload":{"power":11040.5,"energy_rel":12.25,"energy_abs":1234.567}})",
      R"({"topic":"meter/all_values","payload":)" + all_values + "}",
      R"({"topic":"evse/slots","payload":[{"max_current":32000,"active":true,"clear_on_disconnect":false}]})",
      R"({"topic":"evse/low_level_state","payload":{"led_state":1,"cp_pwm_duty_cycle":266,"adc_values":[1,2,3,4,5,6,7]}})",
      R"({"topic":"info/keep_alive","payload":{"uptime":123456}})",
  };
  std::string frame;
  for (int i = 0; i < 20; ++i) {
    if (!frame.empty()) frame += "\n";
    frame += messages[i % 10];
  }
  return frame;
}

void BM_WarpFrameDecode(benchmark::State& state) {
  auto clock = corvane::ports::SystemClock::shared();
  warp::WarpState warp_state(clock, clock, 0);
  const std::string frame = twenty_message_frame();
  for (auto _ : state) {
    auto r = warp::apply_warp_frame(warp_state, frame);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WarpFrameDecode)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// One adapter, discovered, its stream open and receiving a frame a second,
// left idle for 3 s: what it added to the process. A first adapter is made
// and dropped before, so that process-wide one-time set-up (OpenSSL's
// digests and random generator, Asio's services) is not counted.
void BM_WarpIdleAdapterMemory(benchmark::State& state) {
  for (auto _ : state) {
    corvane::testing::SimProcess sim(
        {"/usr/bin/python3", CORVANE_WARP_SIM, "--username", "admin", "--password", "pw"});
    asio::io_context ctx;
    auto clock = corvane::ports::SystemClock::shared();
    auto strand = asio::make_strand(ctx);
    corvane::config::integration::WarpHttp w;
    w.url = "http://127.0.0.1:" + std::to_string(sim.port());
    w.username = "admin";
    w.password = "pw";
    auto start = [&]() -> std::shared_ptr<warp::WarpCharger> {
      auto charger = warp::WarpCharger::create(corvane::config::ChargerIntegration(w), clock, clock).value();
      auto read =
          corvane::testing::run_sync(ctx, corvane::runtime::spawn(strand, charger->read_telemetry()).join());
      const bool up = read && charger->link_healthy() == corvane::ports::LinkHealth::Healthy;
      return up ? charger : nullptr;
    };
    auto first = start();
    if (!first) {
      state.SkipWithError("the simulator's stream did not open");
      return;
    }
    first.reset();
    ctx.restart();
    ctx.run_for(200ms);
    const long rss_before = rss_kb();
    const auto heap_before = mallinfo2().uordblks;
    auto charger = start();
    if (!charger) {
      state.SkipWithError("the simulator's stream did not open");
      return;
    }
    ctx.restart();
    ctx.run_for(3s);
    state.counters["rss_kb_added"] = static_cast<double>(rss_kb() - rss_before);
    state.counters["heap_bytes_added"] = static_cast<double>(mallinfo2().uordblks - heap_before);
    charger.reset();
    ctx.restart();
    ctx.run_for(100ms);
  }
}
BENCHMARK(BM_WarpIdleAdapterMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
