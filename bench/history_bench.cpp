// Chart history and schedule preview:
// - GET /api/history over a full day of points (43 200, one every 2 s) with
//   at most 5000 points and with no limit (an answer sent in pieces, each
//   taken at once): time, response bytes and the peak heap the request
//   takes beyond what was live before it;
// - the heap of the chart history per stored point and for a full history
//   (50 000 points);
// - one schedule preview with 10 windows and 288 price slots in
//   Europe/Amsterdam, with the zone looked up once and, for comparison, once
//   per evaluation (the instant overload of evaluate_schedule).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "driver/schedule.hpp"
#include "heap_counter.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "web/history/history.hpp"
#include "web/schedule/preview.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using web::history::ChartHistory;
using web::history::ChartPoint;

constexpr double kT0 = 1714564800.0;  // 2024-05-01T12:00:00Z
constexpr std::size_t kDayPoints = 43'200;

ChartPoint busy_point(std::size_t i) {
  ChartPoint p;
  p.t = kT0 + 2.0 * static_cast<double>(i);
  p.current = 15.7f + 0.01f * static_cast<float>(i % 50);
  p.commanded_current = 16.0f;
  p.commanded_power = 11040.0f;
  p.requested_current = 6.1f;
  p.allowed = 16.0f;
  p.station = 32.0f;
  p.phases = 3;
  p.power = 10833.3f + static_cast<float>(i % 97);
  p.allowed_power = 11040.0f;
  p.station_power = 22080.0f;
  p.mode = 1;
  p.pv_excess_w = 1234.5f + static_cast<float>(i % 13);
  return p;
}

std::shared_ptr<ChartHistory> filled(asio::io_context& ctx, std::size_t n) {
  auto h = std::make_shared<ChartHistory>();
  auto fill = [](std::shared_ptr<ChartHistory> h, std::size_t n) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < n; ++i) co_await h->append(busy_point(i));
  };
  testing::run_sync(ctx, fill(h, n));
  return h;
}

void BM_HistoryFullDay(benchmark::State& state) {
  asio::io_context ctx;
  auto history = filled(ctx, kDayPoints);
  auto clock = std::make_shared<testing::FakeClock>(
      ports::UtcTime(std::chrono::seconds(static_cast<std::int64_t>(kT0) + 2 * (kDayPoints - 1))));
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{driver::DriverSnapshot{}};
  web::AppState app{.snapshots = snapshots.subscribe(), .history = history};
  web::http::Request req;
  req.method = "GET";
  req.target = "/api/history?window=86400&max_points=" + std::to_string(state.range(0));
  std::size_t bytes = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    const auto before = bench::heap_live_bytes();
    bench::reset_heap_peak();
    auto r = testing::run_sync(ctx, web::history::chart_history(app, req, clock));
    bytes = r.body.size();
    // A large answer goes in pieces, each let go once taken, as the
    // listener sends them.
    while (r.stream) {
      auto piece = testing::run_sync(ctx, r.stream->next());
      if (!piece) break;
      bytes += piece->size();
    }
    peak = std::max(peak, bench::heap_peak_bytes() - before);
    benchmark::DoNotOptimize(r);
  }
  state.counters["response_B"] = static_cast<double>(bytes);
  state.counters["peak_alloc_B"] = static_cast<double>(peak);
}
BENCHMARK(BM_HistoryFullDay)->Arg(5000)->Arg(0)->Unit(benchmark::kMillisecond);

// Appending a point to a full history (the trim and the append), and the
// heap a full history holds.
void BM_HistoryMemory(benchmark::State& state) {
  asio::io_context ctx;
  const auto before = bench::heap_live_bytes();
  auto history = filled(ctx, web::history::kPointLimit);
  const auto full = bench::heap_live_bytes() - before;
  std::size_t i = web::history::kPointLimit;
  for (auto _ : state) {
    benchmark::DoNotOptimize(testing::run_sync(ctx, history->append(busy_point(i++))));
  }
  state.counters["full_history_B"] = static_cast<double>(full);
  state.counters["bytes_per_point"] =
      static_cast<double>(full) / static_cast<double>(web::history::kPointLimit);
  state.counters["sizeof_point"] = sizeof(ChartPoint);
}
BENCHMARK(BM_HistoryMemory)->Unit(benchmark::kMicrosecond);

// Ten price-limited windows that prices never meet: every minute of the
// horizon is examined.
web::schedule::PreviewInputs preview_inputs() {
  web::schedule::PreviewInputs in;
  in.now = ports::UtcTime(std::chrono::seconds(static_cast<std::int64_t>(kT0) + 450));
  in.config.timezone = "Europe/Amsterdam";
  in.max_current = 32.0f;
  for (int w = 0; w < 10; ++w) {
    config::ScheduleItem item;
    item.active = true;
    item.days = {static_cast<std::uint8_t>(w % 7)};
    item.start_time = (w < 5 ? "0" : "1") + std::to_string(w % 5 * 2) + ":00";
    item.end_time = (w < 5 ? "0" : "1") + std::to_string(w % 5 * 2 + 1) + ":30";
    item.max_price_per_kwh = 0.05;
    in.config.schedule.items.push_back(item);
  }
  in.rates = driver::VrmRates{};
  in.rates->connected = true;
  const auto first = driver::price_slot_key(in.now);
  for (int s = 0; s < 288; ++s) in.rates->rates[first + 900 * s] = 0.10 + 0.001 * (s % 40);
  return in;
}

void BM_SchedulePreviewZoneOnce(benchmark::State& state) {
  const auto in = preview_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(web::schedule::build_preview(in));
}
BENCHMARK(BM_SchedulePreviewZoneOnce)->Unit(benchmark::kMicrosecond);

// The same evaluations, each looking the zone up again.
void BM_SchedulePreviewZonePerEvaluation(benchmark::State& state) {
  const auto in = preview_inputs();
  for (auto _ : state) {
    std::size_t allowed = 0;
    auto eval = [&](ports::UtcTime t) {
      return driver::evaluate_schedule(t, in.config, in.rates, in.max_current);
    };
    allowed += eval(in.now).allowed;
    const auto horizon = in.now + web::schedule::kHorizon;
    for (auto t = std::chrono::floor<std::chrono::minutes>(in.now) + std::chrono::minutes(1); t < horizon;
         t += std::chrono::minutes(1)) {
      allowed += eval(t).allowed;
    }
    for (const auto& [start, price] : in.rates->rates) {
      allowed += eval(ports::UtcTime(std::chrono::seconds(start))).allowed;
    }
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_SchedulePreviewZonePerEvaluation)->Unit(benchmark::kMicrosecond);

}  // namespace
