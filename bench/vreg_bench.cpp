// The MQTT/VREG producer: vregget round trips per second through a
// mosquitto on loopback (a requester on our own MQTT client playing the GX,
// the producer answering 0x0100), beside a plain echo through the same
// broker (a second client of ours republishing each request); the
// notification step over 4 and 64 followed ids with every value changed; and
// the heap that one running producer session holds (glibc's in-use bytes
// before and after its start).
#include <malloc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "../tests/mqtt/broker.hpp"
#include "core/rfc3339.hpp"
#include "mqtt/client.hpp"
#include "runtime/task.hpp"
#include "support/fake_clock.hpp"
#include "victron_mqtt/producer.hpp"
#include "victron_mqtt/vreg_notify.hpp"
#include "victron_mqtt/vreg_requests.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using namespace std::chrono_literals;

constexpr std::string_view kDevice = "bench-station";

bool run_until(asio::io_context& ctx, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ctx.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx.run_one_for(10ms);
  }
  return true;
}

driver::DriverSnapshot running_snapshot(const ports::Clock& clock) {
  driver::DriverSnapshot s;
  s.driver_state = "Running";
  s.modbus_connected = true;
  s.status = driver::EvcsStatus::Charging;
  s.timestamp = core::format_rfc3339_with_offset(clock.now_utc(), 0s);
  return s;
}

config::Config producer_config(std::uint16_t port) {
  auto c = config::Config::default_config();
  c.victron_mqtt.enabled = true;
  c.victron_mqtt.broker_host = "127.0.0.1";
  c.victron_mqtt.broker_port = port;
  c.victron_mqtt.client_id = "bench-producer";
  c.victron_mqtt.device_id = std::string(kDevice);
  c.victron_mqtt.management_ip = "127.0.0.1";
  return c;
}

// A client of ours whose loop is polled by a task; `on_publish` sees every
// message it receives.
struct Peer {
  mqtt::Client client;
  runtime::JoinHandle<void> loop;
};

Peer start_peer(asio::io_context& ctx, std::uint16_t port, std::string id, std::vector<std::string> filters,
                std::function<void(mqtt::Client&, const mqtt::Publish&)> on_publish) {
  mqtt::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.client_id = std::move(id);
  auto clock = ports::SystemClock::shared();
  auto [client, loop] = mqtt::make_client(o, 64, clock, clock);
  std::vector<mqtt::SubscribeFilter> subs;
  for (auto& f : filters) subs.push_back({std::move(f), mqtt::QoS::AtMostOnce, false, false, 0});
  (void)client.subscribe(std::move(subs));
  auto task =
      runtime::spawn(ctx.get_executor(),
                     [](mqtt::EventLoop l, mqtt::Client c,
                        std::function<void(mqtt::Client&, const mqtt::Publish&)> f) -> asio::awaitable<void> {
                       for (;;) {
                         auto ev = co_await l.poll();
                         if (!ev) co_return;
                         if (auto* p = std::get_if<mqtt::Publish>(&*ev)) f(c, *p);
                       }
                     }(std::move(loop), client, std::move(on_publish)));
  return Peer{std::move(client), std::move(task)};
}

std::unique_ptr<testing::MosquittoBroker> start_broker(benchmark::State& state) {
  try {
    return std::make_unique<testing::MosquittoBroker>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// The producer against the broker, its start wait passed on a fake clock.
struct RunningProducer {
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{running_snapshot(*clock)};
  std::shared_ptr<driver::PendingCommands> commands = std::make_shared<driver::PendingCommands>();
  std::optional<runtime::JoinHandle<void>> task;

  void start(asio::io_context& ctx, std::uint16_t port) {
    task.emplace(runtime::spawn(
        ctx.get_executor(),
        victron_mqtt::run_vreg_transport(producer_config(port), driver::CommandSender::pending_list(commands),
                                         snapshots.subscribe(), clock, clock)));
    run_until(
        ctx, [] { return false; }, 20ms);
    clock->advance(17s);
    snapshots.send(running_snapshot(*clock));
  }
  ~RunningProducer() {
    if (task) task->abort();
  }
};

// Round trips of one request topic to one reply topic, a request sent when
// the previous answer has come.
void round_trips(benchmark::State& state, asio::io_context& ctx, mqtt::Client& requester,
                 const std::string& to, const std::string& payload, int& answers) {
  // Until the answering side is subscribed.
  if (!run_until(ctx, [&] {
        (void)requester.publish(to, payload, mqtt::QoS::AtMostOnce, std::string("warm-up"));
        return run_until(
            ctx, [&] { return answers > 0; }, 50ms);
      })) {
    state.SkipWithError("no answer");
    return;
  }
  run_until(
      ctx, [] { return false; }, 100ms);
  for (auto _ : state) {
    const int before = answers;
    (void)requester.publish(to, payload, mqtt::QoS::AtMostOnce, std::string("bench"));
    if (!run_until(ctx, [&] { return answers > before; })) {
      state.SkipWithError("an answer did not come");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VregGetRoundTripThroughMosquitto(benchmark::State& state) {
  auto broker = start_broker(state);
  if (!broker) return;
  asio::io_context ctx;
  RunningProducer producer;
  producer.start(ctx, broker->port());
  int answers = 0;
  const auto reply = fmt::format("I/local/in/evcharger/{}/vregget", kDevice);
  auto gx = start_peer(ctx, broker->port(), "bench-gx", {reply},
                       [&](mqtt::Client&, const mqtt::Publish& p) { answers += p.payload.size() == 4; });
  round_trips(state, ctx, gx.client, fmt::format("I/local/out/evcharger/{}/vregget", kDevice),
              std::string("\x01\x00", 2), answers);
  gx.loop.abort();
}
BENCHMARK(BM_VregGetRoundTripThroughMosquitto)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainEchoRoundTripThroughMosquitto(benchmark::State& state) {
  auto broker = start_broker(state);
  if (!broker) return;
  asio::io_context ctx;
  int answers = 0;
  auto echo = start_peer(
      ctx, broker->port(), "bench-echo", {"bench/ping"}, [](mqtt::Client& c, const mqtt::Publish& p) {
        (void)c.publish("bench/pong", p.payload, mqtt::QoS::AtMostOnce, p.correlation_data);
      });
  auto gx = start_peer(ctx, broker->port(), "bench-gx", {"bench/pong"},
                       [&](mqtt::Client&, const mqtt::Publish&) { ++answers; });
  round_trips(state, ctx, gx.client, "bench/ping", std::string("\x01\x00", 2), answers);
  gx.loop.abort();
  echo.loop.abort();
}
BENCHMARK(BM_PlainEchoRoundTripThroughMosquitto)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The heap of one producer session: glibc's in-use bytes once the session
// answers, less those before the producer was started (the requester runs
// already).
void BM_VregProducerHeap(benchmark::State& state) {
  auto broker = start_broker(state);
  if (!broker) return;
  for (auto _ : state) {
    asio::io_context ctx;
    int answers = 0;
    const auto reply = fmt::format("I/local/in/evcharger/{}/vregget", kDevice);
    auto gx = start_peer(ctx, broker->port(), "bench-gx", {reply},
                         [&](mqtt::Client&, const mqtt::Publish&) { ++answers; });
    run_until(
        ctx, [] { return false; }, 50ms);
    const auto before = mallinfo2().uordblks;
    {
      RunningProducer producer;
      producer.start(ctx, broker->port());
      const bool answered = run_until(ctx, [&] {
        (void)gx.client.publish(fmt::format("I/local/out/evcharger/{}/vregget", kDevice),
                                std::string("\x01\x00", 2), mqtt::QoS::AtMostOnce, std::string("heap"));
        return run_until(
            ctx, [&] { return answers > 0; }, 50ms);
      });
      if (!answered) state.SkipWithError("no answer");
      state.counters["heap_bytes"] = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
    }
    gx.loop.abort();
  }
}
BENCHMARK(BM_VregProducerHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
