// The GX site data: one store followed by one snapshot of the shared state
// (the reader's and the driver's side of every value), and one whole Modbus
// poll cycle (five block reads and a store) against the GX simulator on
// loopback; the CPU time shown is the poller thread's.
//
// The local-MQTT reader: value messages per second through the session logic
// (already decoded PUBLISH events) and end to end through a mosquitto on
// loopback with a publisher on our own MQTT client; and the heap one running
// reader holds: the bytes allocated through operator new and not yet freed
// (counted by this binary's replacement of the global operator new/delete,
// bench/heap_counter.cpp)
// before and after starting N readers against mosquitto, beside glibc's
// in-use bytes over the same span.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/mqtt/broker.hpp"
#include "gx_sim/gx_simulator.hpp"
#include "heap_counter.hpp"
#include "mqtt/client.hpp"
#include "runtime/task.hpp"
#include "victron_gx/modbus_poller.hpp"
#include "victron_gx/mqtt_reader.hpp"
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
    run([&]() -> asio::awaitable<void> {
      auto polled = co_await link.poll();
      ok = static_cast<bool>(polled) && ok;
    }());
  }
  if (!ok) state.SkipWithError("a cycle failed");
}
BENCHMARK(BM_GxModbusPollCycle)->Unit(benchmark::kMicrosecond);

constexpr std::string_view kPortal = "0123456789ab";

// The 29 value topics the reader subscribes to, each with a numeric payload.
std::vector<mqtt::Event> value_events() {
  static constexpr std::string_view kSystem[] = {"Ac/PvOnOutput/L1/Power",
                                                 "Ac/PvOnOutput/L2/Power",
                                                 "Ac/PvOnOutput/L3/Power",
                                                 "Ac/PvOnGrid/L1/Power",
                                                 "Ac/PvOnGrid/L2/Power",
                                                 "Ac/PvOnGrid/L3/Power",
                                                 "Ac/Consumption/L1/Power",
                                                 "Ac/Consumption/L2/Power",
                                                 "Ac/Consumption/L3/Power",
                                                 "Ac/Grid/L1/Power",
                                                 "Ac/Grid/L2/Power",
                                                 "Ac/Grid/L3/Power",
                                                 "Ac/ActiveIn/Source",
                                                 "Dc/Battery/Voltage",
                                                 "Dc/Battery/Current",
                                                 "Dc/Battery/Power",
                                                 "Dc/Battery/Soc",
                                                 "Dc/Battery/State",
                                                 "Dc/Battery/ConsumedAmphours",
                                                 "Dc/Battery/TimeToGo",
                                                 "Dc/Battery/Temperature",
                                                 "SystemState/State",
                                                 "Dc/Pv/Power"};
  static constexpr std::string_view kInverter[] = {"Ac/ActiveIn/CurrentLimit", "Alarms/HighTemperature",
                                                   "Alarms/Overload"};
  std::vector<mqtt::Event> out;
  auto add = [&](std::string topic, std::string payload) {
    mqtt::Publish p;
    p.topic = std::move(topic);
    p.payload = std::move(payload);
    out.emplace_back(std::move(p));
  };
  int n = 0;
  for (auto path : kSystem)
    add(fmt::format("N/{}/system/0/{}", kPortal, path), fmt::format(R"({{"value":{}}})", ++n));
  for (auto path : kInverter) add(fmt::format("N/{}/vebus/276/{}", kPortal, path), R"({"value":1})");
  for (auto path : {"Ac/In/1/CurrentLimit", "Alarms/HighTemperature", "Alarms/Overload"}) {
    add(fmt::format("N/{}/multi/0/{}", kPortal, path), R"({"value":0})");
  }
  return out;
}

// The session logic alone: one value PUBLISH (already decoded) taken in,
// parsed and stored per iteration, cycling through the 29 topics.
void BM_GxMqttSessionValueMessage(benchmark::State& state) {
  auto clock = ports::SystemClock::shared();
  victron_gx::GxSiteState site(clock);
  victron_gx::GxMqttReaderState reader;
  victron_gx::GxMqttSession session(reader, site, clock->now_monotonic());
  mqtt::Publish serial;
  serial.topic = fmt::format("N/{}/system/0/Serial", kPortal);
  serial.payload = fmt::format(R"({{"value":"{}"}})", kPortal);
  session.on_event(mqtt::ConnAck{}, clock->now_monotonic());
  session.on_event(serial, clock->now_monotonic());
  session.take_requests();
  const auto events = value_events();
  const auto now = clock->now_monotonic();
  std::size_t i = 0;
  for (auto _ : state) {
    auto end = session.on_event(events[i], now);
    benchmark::DoNotOptimize(end);
    if (++i == events.size()) i = 0;
  }
  if (!session.stored_a_value()) state.SkipWithError("no value stored");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GxMqttSessionValueMessage);

// A publisher on our own MQTT client: its loop is polled by a task that
// drops every event.
struct Publisher {
  mqtt::Client client;
  runtime::JoinHandle<void> loop;
};

Publisher start_publisher(asio::io_context& ctx, std::uint16_t port, std::size_t queue) {
  mqtt::Options options;
  options.host = "127.0.0.1";
  options.port = port;
  options.client_id = "bench-gx";
  auto clock = ports::SystemClock::shared();
  auto [client, loop] = mqtt::make_client(options, queue, clock, clock);
  auto task = runtime::spawn(ctx.get_executor(), [](mqtt::EventLoop l) -> asio::awaitable<void> {
    for (;;) {
      if (auto polled = co_await l.poll(); !polled) co_return;
    }
  }(std::move(loop)));
  return Publisher{std::move(client), std::move(task)};
}

bool run_until(asio::io_context& ctx, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ctx.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx.run_for(std::chrono::milliseconds(1));
  }
  return true;
}

void run_for(asio::io_context& ctx, std::chrono::milliseconds span) {
  run_until(
      ctx, [] { return false; }, span);
}

std::shared_ptr<victron_gx::GxSiteState> site_state() {
  return std::make_shared<victron_gx::GxSiteState>(ports::SystemClock::shared());
}

runtime::JoinHandle<void> start_reader(asio::io_context& ctx, std::uint16_t port, std::string client_id,
                                       std::shared_ptr<victron_gx::GxSiteState> site) {
  config::VictronMqttConfig settings;
  settings.enabled = true;
  settings.broker_port = port;
  settings.client_id = std::move(client_id);
  auto clock = ports::SystemClock::shared();
  logging::LogContext log_context{"victron_gx"};
  return runtime::spawn(ctx.get_executor(), victron_gx::run_gx_mqtt_session(settings, std::move(site), clock,
                                                                            clock, std::move(log_context)));
}

// Announces the GX until every reader has subscribed to its values.
bool announce_gx(asio::io_context& ctx, mqtt::Client& publisher,
                 const std::vector<std::shared_ptr<victron_gx::GxSiteState>>& sites) {
  const auto topic = fmt::format("N/{}/system/0/Serial", kPortal);
  const auto payload = fmt::format(R"({{"value":"{}"}})", kPortal);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (const auto& s : sites) all = all && s->snapshot().source_connected;
    if (all) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    (void)publisher.publish(topic, payload, mqtt::QoS::AtMostOnce);
    run_for(ctx, std::chrono::milliseconds(20));
  }
}

// A mosquitto on loopback; without one the benchmark is skipped.
std::unique_ptr<testing::MosquittoBroker> start_broker(benchmark::State& state) {
  try {
    return std::make_unique<testing::MosquittoBroker>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// End to end through mosquitto: batches of value messages (QoS 0) from our
// publisher; a batch counts once the reader has stored its last value.
void BM_GxMqttReaderThroughMosquitto(benchmark::State& state) {
  constexpr int kBatch = 200;
  auto started = start_broker(state);
  if (!started) return;
  auto& broker = *started;
  asio::io_context ctx;
  auto site = site_state();
  auto reader = start_reader(ctx, broker.port(), "bench-reader", site);
  auto publisher = start_publisher(ctx, broker.port(), 2 * kBatch);
  if (!announce_gx(ctx, publisher.client, {site})) {
    state.SkipWithError("the reader did not find the GX");
    return;
  }
  const auto topic = fmt::format("N/{}/system/0/Ac/Grid/L1/Power", kPortal);
  std::int32_t value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!publisher.client.publish(topic, fmt::format(R"({{"value":{}}})", ++value),
                                    mqtt::QoS::AtMostOnce)) {
        state.SkipWithError("the publish queue is full");
        return;
      }
    }
    if (!run_until(
            ctx, [&] { return site->snapshot().values.grid_l1_w == value; }, std::chrono::seconds(5))) {
      state.SkipWithError("a batch did not arrive");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  reader.abort();
  publisher.loop.abort();
  run_for(ctx, std::chrono::milliseconds(20));
}
BENCHMARK(BM_GxMqttReaderThroughMosquitto)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t new_bytes_live() {
  return bench::heap_live_bytes();
}

std::size_t heap_in_use() {
  malloc_trim(0);
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Heap per running reader: N readers (each with its own site state), all
// connected to mosquitto, subscribed and holding every value; the live bytes
// of operator new before and after, divided by N (glibc's in-use bytes of
// this thread's arena as a cross-check; its thread cache counts as in use).
void BM_GxMqttReaderHeap(benchmark::State& state) {
  const auto readers = static_cast<std::size_t>(state.range(0));
  auto started = start_broker(state);
  if (!started) return;
  auto& broker = *started;
  asio::io_context ctx;
  auto publisher = start_publisher(ctx, broker.port(), 64);
  run_for(ctx, std::chrono::milliseconds(50));
  const auto events = value_events();
  for (auto _ : state) {
    std::vector<std::shared_ptr<victron_gx::GxSiteState>> sites;
    std::vector<runtime::JoinHandle<void>> tasks;
    sites.reserve(readers);
    tasks.reserve(readers);
    const auto state_before = new_bytes_live();
    auto probe = site_state();
    const auto state_bytes = new_bytes_live() - state_before;
    probe.reset();
    const auto before = heap_in_use();
    const auto new_before = new_bytes_live();
    for (std::size_t i = 0; i < readers; ++i) {
      sites.push_back(site_state());
      tasks.push_back(start_reader(ctx, broker.port(), fmt::format("bench-reader-{}", i), sites.back()));
    }
    if (!announce_gx(ctx, publisher.client, sites)) {
      state.SkipWithError("the readers did not find the GX");
      return;
    }
    for (const auto& e : events) {
      const auto& p = std::get<mqtt::Publish>(e);
      (void)publisher.client.publish(p.topic, p.payload, mqtt::QoS::AtMostOnce);
    }
    // The last message of the list is the multi's overload alarm; wait for the
    // system values on every reader.
    if (!run_until(
            ctx,
            [&] {
              for (const auto& s : sites) {
                if (s->snapshot().values.grid_l1_w != 10) return false;
              }
              return true;
            },
            std::chrono::seconds(10))) {
      state.SkipWithError("the readers did not take the values");
      return;
    }
    run_for(ctx, std::chrono::milliseconds(100));
    const auto new_after = new_bytes_live();
    const auto after = heap_in_use();
    const auto n = static_cast<double>(readers);
    state.counters["new_bytes_per_reader"] = static_cast<double>(new_after - new_before) / n;
    state.counters["malloc_bytes_per_reader"] =
        (static_cast<double>(after) - static_cast<double>(before)) / n;
    state.counters["site_state_bytes"] = static_cast<double>(state_bytes);
    for (auto& t : tasks) t.abort();
    run_for(ctx, std::chrono::milliseconds(50));
  }
  publisher.loop.abort();
  run_for(ctx, std::chrono::milliseconds(20));
}
BENCHMARK(BM_GxMqttReaderHeap)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
