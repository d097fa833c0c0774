// The web application: GET /api/status through the whole router (its layers
// included) in process, the status document alone, and 100 open event
// streams receiving one snapshot change each (delivery time, and the heap
// each open stream holds, reported as the counter "heap_per_client_B"); and
// the heap a 2 MiB JSON request body takes while it is read (its peak,
// "peak_heap_bytes"), as an array of numbers and as an object of members.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "heap_counter.hpp"
#include "ports/clock.hpp"
#include "support/async.hpp"
#include "web/http/json_body.hpp"
#include "web/rate_limit/rate_limit.hpp"
#include "web/router.hpp"
#include "web/status/document.hpp"

namespace {

namespace asio = boost::asio;
namespace web = corvane::web;
namespace driver = corvane::driver;

driver::DriverSnapshot busy_snapshot(std::uint64_t polls) {
  driver::DriverSnapshot s;
  s.timestamp = "2024-05-01T12:00:00.123+00:00";
  s.driver_state = "Running";
  s.status_reason = driver::StatusReason{"charging", "Charging", "The vehicle is charging at 16 A."};
  s.mode = 1;
  s.start_stop = 1;
  s.set_current = 16.0f;
  s.applied_current = 16.0f;
  s.max_set_current = 32.0f;
  s.station_max_current = 32.0f;
  s.status = driver::EvcsStatus::Charging;
  s.product_name = "ALF_1000";
  s.serial = "ACE0000001";
  s.firmware = "6.4.0";
  s.modbus_connected = true;
  s.ac_power = 11040.0;
  s.ac_current = 16.0;
  s.l1_voltage = s.l2_voltage = s.l3_voltage = 230.0;
  s.l1_current = s.l2_current = s.l3_current = 16.0;
  s.l1_power = s.l2_power = s.l3_power = 3680.0;
  s.total_energy_kwh = 12345.678;
  s.session.charging_time_s = 1200;
  s.poll_steps_ms = driver::PollStepTimings{};
  s.poll_steps_ms->read_voltages_ms = 4;
  s.total_polls = polls;
  s.poll_interval_ms = 2000;
  s.gx_connected = true;
  s.gx_values.pv_w = 6000.0;
  s.gx_values.grid_w = -200.0;
  s.gx_values.battery_soc = 81.5;
  s.gx_data = driver::GxDataView{};
  s.auto_view = driver::AutoView{};
  return s;
}

web::http::Request status_request() {
  web::http::Request r;
  r.method = "GET";
  r.target = "/api/status";
  r.headers.add("host", "127.0.0.1:8443");
  r.headers.add("accept-encoding", "gzip");
  r.client_ip = "127.0.0.1";
  return r;
}

void BM_StatusDocument(benchmark::State& state) {
  const auto snapshot = busy_snapshot(1);
  const web::status::VehicleSnapshot vehicle;
  for (auto _ : state) {
    auto doc = web::status::write_status_snapshot(snapshot, vehicle, 1'714'564'800);
    benchmark::DoNotOptimize(doc.dump());
  }
}
BENCHMARK(BM_StatusDocument);

// One GET /api/status through every router layer (the answer is gzip-encoded).
void BM_RouterGetStatus(benchmark::State& state) {
  asio::io_context io;
  corvane::runtime::watch::Sender<driver::DriverSnapshot> tx(busy_snapshot(1));
  auto origins = std::make_shared<web::AllowedOrigins>();
  web::AppState app{.snapshots = tx.subscribe(), .cors_origins = origins};
  web::RouterDeps deps;
  deps.rate_limits = std::make_shared<web::rate_limit::RateLimitTable>();
  const auto router = web::build_router(app, deps).handle;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto req = status_request();
    auto res = corvane::testing::run_sync(io, router(req));
    bytes += res.body.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["body_B"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RouterGetStatus);

// 100 clients hold GET /api/events open; each iteration publishes one
// snapshot and runs until every client has its event.
void BM_EventStreams100(benchmark::State& state) {
  constexpr int kClients = 100;
  asio::io_context io;
  corvane::runtime::watch::Sender<driver::DriverSnapshot> tx(busy_snapshot(1));
  web::AppState app{.snapshots = tx.subscribe(), .cors_origins = std::make_shared<web::AllowedOrigins>()};
  web::RouterDeps deps;
  deps.rate_limits = std::make_shared<web::rate_limit::RateLimitTable>();
  const auto router = web::build_router(app, deps).handle;

  const auto heap_before = mallinfo2().uordblks;
  std::vector<std::shared_ptr<web::http::BodyStream>> streams;
  std::size_t received = 0;
  web::http::Request req;
  req.method = "GET";
  req.target = "/api/events";
  for (int i = 0; i < kClients; ++i) {
    auto res = corvane::testing::run_sync(io, router(req));
    auto stream = res.stream;
    asio::co_spawn(
        io,
        [stream, &received]() -> asio::awaitable<void> {
          for (;;) {
            auto piece = co_await stream->next();
            if (!piece) break;
            ++received;
          }
        },
        asio::detached);
    streams.push_back(std::move(stream));
  }
  io.restart();
  while (received < static_cast<std::size_t>(kClients)) io.run_one();
  const auto heap_open = mallinfo2().uordblks;

  std::uint64_t polls = 1;
  for (auto _ : state) {
    const auto target = received + kClients;
    tx.send(busy_snapshot(++polls));
    while (received < target) io.run_one();
  }
  state.counters["heap_per_client_B"] =
      static_cast<double>(heap_open - heap_before) / static_cast<double>(kClients);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClients);
  streams.clear();
  // Closing the channel ends every stream.
  { auto gone = std::move(tx); }
  io.restart();
  io.poll();
}
BENCHMARK(BM_EventStreams100)->Unit(benchmark::kMicrosecond);

// The body fills 2 MiB, the most a JSON route takes, with `piece` after
// `open`, and is read as the handlers read theirs.
void json_body_peak(benchmark::State& state, std::string_view open, std::string_view piece,
                    std::string_view close) {
  constexpr std::size_t kBody = 2u << 20;
  std::string body(open);
  while (body.size() + piece.size() + close.size() <= kBody) body += piece;
  body += close;
  web::http::Request req;
  req.method = "POST";
  req.target = "/api/x";
  req.headers.set("content-type", "application/json");
  req.body = std::move(body);
  req.body_limit = kBody;
  std::int64_t peak = 0;
  bool refused = false;
  for (auto _ : state) {
    corvane::bench::reset_heap_peak();
    const auto before = corvane::bench::heap_live_bytes();
    auto doc = web::http::read_json_document(req);
    refused = !doc;
    benchmark::DoNotOptimize(&doc);
    peak = corvane::bench::heap_peak_bytes() - before;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["refused"] = refused ? 1 : 0;
}

void BM_JsonBody2MiBArray(benchmark::State& state) {
  json_body_peak(state, "[0", ",0", "]");
}
BENCHMARK(BM_JsonBody2MiBArray)->Unit(benchmark::kMillisecond);

void BM_JsonBody2MiBObject(benchmark::State& state) {
  json_body_peak(state, R"({"":0)", R"(,"":0)", "}");
}
BENCHMARK(BM_JsonBody2MiBObject)->Unit(benchmark::kMillisecond);

}  // namespace
