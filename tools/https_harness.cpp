// Runs the real web server (run_web_server with the HTTPS listener, the
// outer layers, sign-in and sign-out) over the real charging driver with
// the demo charger, on a given data directory and port, for black-box tests
// and the HTTPS benchmark. Its router is a small stand-in: POST /api/login
// and /api/logout, GET /api/health (a body of the real answer's size), a
// protected GET /api/status and a streamed GET /api/stream. A line "restart" on standard input replaces the
// process through the service's restart.
//
//   corvane_https_harness --data-dir DIR --port PORT [--host HOST]
//       [--username U] [--password P] [--auth-off] [--log-level LEVEL] [--workers N]
//       [--real-router]   (the service's own router instead of the stand-in)
//       [--cors-origin ORIGIN ...]   (web.cors_allowed_origins)
//       [--history-day]   (the chart history starts full: a day of points
//                          2 s apart up to the start, as the default poll
//                          leaves it; for measurements of GET /api/history)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "config/model.hpp"
#include "core/data_dir.hpp"
#include "driver/construction.hpp"
#include "driver/main_loop.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "web/auth/login.hpp"
#include "web/history/history.hpp"
#include "web/restart/restart.hpp"
#include "web/server/run_web_server.hpp"

using namespace corvane;

namespace {

class DemoFactory final : public driver::AdapterFactoryPort {
 public:
  DemoFactory(std::filesystem::path data_dir, std::shared_ptr<ports::Timer> timer)
      : data_dir_(std::move(data_dir)), factory_(std::move(timer)) {}
  ports::ChargerCapabilities capabilities_for(const config::Config& config) const override {
    return factory_.capabilities_for(config);
  }
  AppResult<ports::SharedChargerPort> build(const config::Config& config,
                                            std::shared_ptr<const ports::Clock> clock) override {
    return charger_adapters::create_charger_adapter(factory_, config, std::move(clock), data_dir_);
  }

 private:
  std::filesystem::path data_dir_;
  charger_adapters::ChargerAdapterFactory factory_;
};

// A body written piece by piece (as server-sent events are).
class Pieces final : public web::http::BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (at_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[at_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

web::http::Response json(unsigned status, std::string body) {
  web::http::Response res;
  res.status = status;
  res.headers.set("content-type", "application/json");
  res.body = std::move(body);
  return res;
}

web::http::Handler stand_in_handler(const web::AppState& state) {
  return [state](web::http::Request req) -> boost::asio::awaitable<web::http::Response> {
    const auto path = req.path();
    if (req.method == "POST" && path == "/api/login")
      co_return co_await web::auth::login(state, std::move(req));
    if (req.method == "POST" && path == "/api/logout")
      co_return co_await web::auth::logout(state, std::move(req));
    if ((req.method == "GET" || req.method == "HEAD") && path == "/api/health") {
      auto snap = state.snapshots.borrow();
      co_return json(200,
                     fmt::format(R"({{"config_recovery_stage":null,"driver_state":"{}","gx_connected":null,)"
                                 R"("gx_control_link":null,"live":true,"modbus_connected":true,)"
                                 R"("poll_interval_ms":1000,"ready":true,"snapshot_age_ms":412,)"
                                 R"("stale_after_ms":10000,"status":"ok"}})",
                                 snap->driver_state));
    }
    if (req.method == "GET" && path == "/api/status") co_return json(200, R"({"ok":true})");
    if (req.method == "GET" && path == "/api/stream") {
      web::http::Response res;
      res.headers.set("content-type", "text/event-stream");
      res.stream = std::make_shared<Pieces>(std::vector<std::string>{"data: a\n\n", "", "data: b\n\n"});
      co_return res;
    }
    if (req.method == "GET" && path == "/index.html") {
      web::http::Response res;
      res.headers.set("content-type", "text/html; charset=utf-8");
      res.body = "<!doctype html><title>corvane</title>";
      co_return res;
    }
    co_return json(404, R"({"error":"not found"})");
  };
}

// A day of chart points 2 s apart up to `now`, each with every value a
// charging session gives it.
std::shared_ptr<web::history::ChartHistory> day_of_history(ports::UtcTime now) {
  auto history = std::make_shared<web::history::ChartHistory>();
  const auto end =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  auto fill = [](std::shared_ptr<web::history::ChartHistory> h, double last) -> boost::asio::awaitable<void> {
    constexpr int kPoints = 43'200;
    for (int i = 0; i < kPoints; ++i) {
      web::history::ChartPoint p;
      p.t = last - 2.0 * (kPoints - 1 - i);
      p.current = 15.873f + static_cast<float>(i % 7) * 0.013f;
      p.commanded_current = 16.0f;
      p.commanded_power = 11040.0f;
      p.requested_current = 16.0f;
      p.allowed = 16.0f;
      p.station = 32.0f;
      p.phases = 3;
      p.power = 10952.37f + static_cast<float>(i % 11) * 0.7f;
      p.allowed_power = 11040.0f;
      p.station_power = 22080.0f;
      p.mode = 1;
      p.pv_excess_w = 11234.567f;
      co_await h->append(p);
    }
  };
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, fill(history, end), boost::asio::detached);
  ctx.run();
  return history;
}

web::Router stand_in_router(const web::AppState& state) {
  return {.answer = web::http::responder_of(stand_in_handler(state)), .body_limit = nullptr};
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string username = "admin";
  std::string password = std::string(config::DEFAULT_WEB_PASSWORD);
  bool auth = true;
  std::string level = "INFO";
  int workers = 2;
  bool real_router = false;
  bool history_day = false;
  std::vector<std::string> cors_origins;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--data-dir")
      data_dir = next();
    else if (a == "--host")
      host = next();
    else if (a == "--port")
      port = std::stoi(next());
    else if (a == "--username")
      username = next();
    else if (a == "--password")
      password = next();
    else if (a == "--auth-off")
      auth = false;
    else if (a == "--real-router")
      real_router = true;
    else if (a == "--history-day")
      history_day = true;
    else if (a == "--cors-origin")
      cors_origins.push_back(next());
    else if (a == "--log-level")
      level = next();
    else if (a == "--workers")
      workers = std::stoi(next());
    else if (a.starts_with("--arg"))
      continue;  // carried through a restart unchanged
    else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  if (data_dir.empty() || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: corvane_https_harness --data-dir DIR --port PORT\n");
    return 2;
  }
  if (auto made = core::create_private_dir(data_dir); !made) {
    std::fprintf(stderr, "%s\n", made.error().to_string().c_str());
    return 1;
  }
  // The log file goes to the data directory, as the service's does.
  ::setenv("CORVANE_DATA_DIR", data_dir.c_str(), 1);
  logging::LogSettings logging_config;
  logging_config.level = level;
  logging::run_logging_init(logging_config);

  config::Config cfg;
  cfg.charger_integration = config::ChargerIntegration{config::integration::Dummy{}};
  cfg.web.host = host;
  cfg.web.port = static_cast<std::uint16_t>(port);
  cfg.web.username = username;
  cfg.web.password = password;
  cfg.web.auth_enabled = auth;
  cfg.web.cors_allowed_origins = cors_origins;

  auto clock = ports::SystemClock::shared();
  driver::DriverPorts ports;
  ports.clock = clock;
  ports.timer = clock;
  ports.adapter_factory = std::make_shared<DemoFactory>(data_dir, clock);
  ports.restart_port = std::make_shared<web::restart::ProcessRestart>();
  auto built = driver::make_driver(cfg, driver::DriverSeed{}, std::move(ports));

  // "restart" on standard input: the service's process restart.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "restart") web::restart::restart_process();
    }
  }).detach();

  auto rt = runtime::Runtime::build(static_cast<std::size_t>(workers > 0 ? workers : 1));
  if (!rt) return 1;
  auto config_path =
      std::make_shared<const std::filesystem::path>(std::filesystem::path(data_dir) / "config.yaml");
  web::WebServerOptions options;
  if (!real_router) options.router = stand_in_router;
  if (history_day) options.history = day_of_history(clock->now_utc());
  auto ex = (*rt)->executor();
  auto driver_task = runtime::spawn(ex, driver::run_driver(built.handle));
  (*rt)->block_on(web::run_web_server(host, static_cast<std::uint16_t>(port), built.handle,
                                      built.endpoints.snapshots, config_path, std::move(options)));
  return 1;  // the web server ended: its start-up failed
}
