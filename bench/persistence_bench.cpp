// "state.json" under a burst of driver changes: 1000 change events sent at
// once must lead to a bounded number of file writes, however far the
// persistence subscriber falls behind. Real clock, real files, the real
// broadcast channel; the `writes` counter is the figure (per burst).
//
//   paced:  the driver gives way after every event (the subscriber keeps up)
//   flood:  the driver gives way after every 200 events (the subscriber
//           lags by 72 each time and forces a save each time)
//   tight:  all 1000 events are sent before the subscriber runs once (it
//           lags by 872 and is told so)

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "persistence/state_store.hpp"
#include "persistence/subscriber.hpp"
#include "ports/clock.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;

constexpr int kBurst = 1000;

// The real store with its successful saves counted.
class CountingStore final : public persistence::StateStore {
 public:
  CountingStore(std::string path, int& writes) : inner_(std::move(path)), writes_(writes) {}
  AppResult<void> load() override { return inner_.load(); }
  AppResult<void> save() override {
    auto r = inner_.save();
    if (r) ++writes_;
    return r;
  }
  void set_mode(std::uint32_t v) override { inner_.set_mode(v); }
  void set_start_stop(std::uint32_t v) override { inner_.set_start_stop(v); }
  void set_auto_start(std::uint32_t v) override { inner_.set_auto_start(v); }
  void set_position(std::uint32_t v) override { inner_.set_position(v); }
  void set_set_current(float v) override { inner_.set_set_current(v); }
  std::optional<std::uint32_t> get_u32(std::string_view n) const override { return inner_.get_u32(n); }
  std::optional<float> get_f32(std::string_view n) const override { return inner_.get_f32(n); }
  std::optional<nlohmann::json> get_json(std::string_view n) const override { return inner_.get_json(n); }
  AppResult<void> set_json(std::string_view n, nlohmann::json v) override {
    return inner_.set_json(n, std::move(v));
  }

 private:
  persistence::DataStore inner_;
  int& writes_;
};

// One burst, the driver giving way after every `per_turn` events; gives the
// number of file writes until the subscriber ended.
int burst(const std::filesystem::path& dir, int per_turn) {
  int writes = 0;
  asio::io_context ctx;
  auto clock = ports::SystemClock::shared();
  auto tx = std::make_shared<std::optional<runtime::broadcast::Sender<persistence::DriverEvent>>>(
      std::in_place, persistence::kDriverEventCapacity);
  logging::LogContext log_context{"persistence_subscriber"};
  auto subscriber = runtime::spawn(ctx.get_executor(),
                                   persistence::run_persistence_subscriber(
                                       std::make_unique<CountingStore>((dir / "state.json").string(), writes),
                                       (**tx).subscribe(), std::move(log_context), clock, clock));
  auto driver = runtime::spawn(ctx.get_executor(), [tx, clock, per_turn]() -> asio::awaitable<void> {
    for (int i = 1; i <= kBurst; ++i) {
      (**tx).send(persistence::event::SetCurrent{6.0f + static_cast<float>(i % 26)});
      if (i % per_turn == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // Long enough for the debounced save, then the driver goes away.
    co_await clock->sleep(std::chrono::milliseconds(1500));
    tx->reset();
  });
  ctx.run();
  return writes;
}

void BM_StateWritesPerBurst(benchmark::State& state) {
  const int per_turn = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(pattern);
  int writes = 0;
  for (auto _ : state) writes = burst(dir, per_turn);
  std::filesystem::remove_all(dir);
  state.counters["events"] = kBurst;
  state.counters["writes"] = writes;
  state.SetLabel(per_turn == 1 ? "paced" : per_turn < kBurst ? "flood" : "tight");
}
BENCHMARK(BM_StateWritesPerBurst)
    ->ArgName("events_per_turn")
    ->Arg(1)
    ->Arg(200)
    ->Arg(kBurst)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
