// The runtime kit's hot paths: publishing a snapshot on a watch channel and
// reading it, and a round trip through two unbounded queues.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane::runtime;

struct Snapshot {
  double power_w = 0;
  float current_a = 0;
  int status = 0;
  std::string text = "Charging";
};

void BM_WatchPublishAndBorrow(benchmark::State& state) {
  auto [tx, rx] = watch::channel<Snapshot>(Snapshot{});
  int i = 0;
  for (auto _ : state) {
    Snapshot s;
    s.status = ++i;
    tx.send(std::move(s));
    auto seen = rx.borrow_and_update();
    benchmark::DoNotOptimize(seen->status);
  }
}
BENCHMARK(BM_WatchPublishAndBorrow);

// A waiting receiver woken by every publish: the cost the event stream and
// the GX producers pay per snapshot.
void BM_WatchWakeWaitingReceiver(benchmark::State& state) {
  asio::io_context ctx;
  auto [tx, rx] = watch::channel<Snapshot>(Snapshot{});
  long received = 0;
  asio::co_spawn(
      ctx,
      [&, rx = rx]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto changed = co_await rx.changed();
          if (!changed) break;
          ++received;
        }
      },
      asio::detached);
  ctx.poll();
  for (auto _ : state) {
    tx.send(Snapshot{});
    ctx.restart();
    ctx.poll();
  }
  state.counters["received"] = static_cast<double>(received);
}
BENCHMARK(BM_WatchWakeWaitingReceiver);

// Ping-pong between two coroutines over two queues: one iteration is one
// full round trip (two sends, two wake-ups).
void BM_QueueRoundTrip(benchmark::State& state) {
  asio::io_context ctx;
  auto [ping_tx, ping_rx] = mpsc::unbounded_channel<int>();
  auto [pong_tx, pong_rx] = mpsc::unbounded_channel<int>();
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await ping_rx.recv();
          if (!v) break;
          pong_tx.send(*v + 1);
        }
      },
      asio::detached);
  long got = 0;
  for (auto _ : state) {
    ping_tx.send(1);
    ctx.restart();
    ctx.poll();
    if (auto v = pong_rx.try_recv()) got += *v;
  }
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_QueueRoundTrip);

}  // namespace
