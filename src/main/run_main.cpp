#include "main/run_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <csignal>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "config/instance.hpp"
#include "config/web_account_copy.hpp"
#include "core/data_dir.hpp"
#include "core/private_file.hpp"
#include "driver/access.hpp"
#include "driver/main_loop.hpp"
#include "gx_instances/named_instance.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "logging/subscriber.hpp"
#include "main/cli.hpp"
#include "main/one_shot.hpp"
#include "persistence/stop_save.hpp"
#include "ports/clock.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/worker_count.hpp"
#include "updater/installation.hpp"
#include "updater/leftovers.hpp"
#include "updater/rollback_notice.hpp"
#include "web/server/run_web_server.hpp"

namespace corvane::app {

namespace {

constexpr const char* kTarget = "corvane";

void write_out(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void report_rolled_back_update() {
  auto dir = updater::executable_dir(updater::process_installation());
  if (!dir) return;
  const auto path = *dir / updater::kRollbackRecordFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return;
  // Once for each rollback: its notice stays on the Update view.
  const auto installation = updater::process_installation();
  auto rollback = updater::read_rolled_back_update(installation);
  if (rollback && !updater::first_report_of(installation, *rollback)) return;
  logging::log_warn(logging::LogContext{"updater", {}, {}, {}}, rollback_report_text(bytes.str(), path));
}

// An update cut short by a kill or a power cut left its extraction or
// download directory (the size of a package) and perhaps the new binary
// beside the program, or an uploaded bundle's verified package in TMPDIR;
// nothing else ever removes them. No update runs yet: the web server and
// the automatic cycle start after this.
boost::asio::awaitable<void> remove_interrupted_update() {
  struct Removed {
    std::vector<std::string> beside_program;
    std::vector<std::string> temporaries;
  };
  auto sweep = [] {
    const auto installation = updater::process_installation();
    return Removed{updater::remove_interrupted_update_files(installation),
                   updater::remove_interrupted_update_temporaries(installation)};
  };
  const auto removed = co_await runtime::spawn_blocking(std::move(sweep));
  const auto report = [](const std::vector<std::string>& names, std::string_view where) {
    if (names.empty()) return;
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    logging::log_info(logging::LogContext{"updater", {}, {}, {}},
                      fmt::format("Removed what an interrupted update left {}: {}", where, list));
  };
  report(removed.beside_program, "beside the program");
  report(removed.temporaries, "in the temporary directory");
}

// The one place where the web server is started. Its status reads the
// vehicle observer's feed.
boost::asio::awaitable<void> web_server(const RuntimeContext& ctx, config::WebConfig web) {
  web::WebServerOptions options;
  if (ctx.services) {
    options.router = [feed = std::shared_ptr<const vehicle::VehicleFeed>(ctx.services->vehicle),
                      outside = ctx.outside, stop_save = ctx.stop_save](const web::AppState& state) {
      web::RouterDeps deps;
      deps.vehicle = feed;
      deps.outside = outside;
      deps.stop_save = stop_save;
      return web::build_router(state, std::move(deps));
    };
    options.control_panel = ctx.services->control_panel_plan;
  }
  options.product_metrics = ctx.product_metrics;
  options.startup = ctx.startup;
  // The web connections run on threads of their own, as many as the
  // workers (the count was checked when the runtime was built).
  const auto workers = runtime::worker_count(runtime::worker_threads_env());
  options.listener.connection_threads = workers ? *workers : 1;
  auto host = web.host;
  const auto port = web.port;
  options.web = std::move(web);
  return web::run_web_server(std::move(host), port, ctx.driver, ctx.snapshots, ctx.config_path,
                             std::move(options));
}

// SIGTERM (the supervisor's stop) and SIGINT end the service in order: the
// driver stops and "state.json" is written with the lifetime energy the GX
// read last. A signal that comes during start-up is kept until the service
// waits for it.
class TerminationSignals {
 public:
  explicit TerminationSignals(const boost::asio::any_io_executor& ex)
      : signals_(ex, SIGTERM, SIGINT), received_(std::make_shared<runtime::Notify>()) {
    signals_.async_wait([received = received_](const boost::system::error_code& ec, int) {
      if (!ec) received->notify_one();
    });
  }

  // Completes once a signal has come.
  boost::asio::awaitable<void> wait() {
    auto received = received_;
    co_await received->notified();
    received->notify_one();  // for the next waiter
  }

 private:
  boost::asio::signal_set signals_;
  std::shared_ptr<runtime::Notify> received_;
};

// How long a stop waits for the driver's orderly shutdown.
constexpr auto kDriverStopLimit = std::chrono::seconds(2);

// Writes "state.json" with what the driver serves now; the driver has
// stopped (or never ran).
boost::asio::awaitable<void> save_state_at_stop(const RuntimeContext& ctx) {
  if (!ctx.stop_save) co_return;
  auto save = [stop_save = ctx.stop_save] { return stop_save->save(persistence::kStopSaveLimit); };
  if (const bool saved = co_await runtime::spawn_blocking(std::move(save)); !saved) {
    LOG_WARN(kTarget, "Stopping without the lifetime energy saved to the state file");
  }
}

boost::asio::awaitable<MainResult<void>> run_service(core::OutsideEndpoints outside) {
  auto main_ex = co_await boost::asio::this_coro::executor;
  TerminationSignals signals(main_ex);
  // The start-up reads files and may warn about them before the
  // configuration says where the log goes: those events wait for the
  // logging set-up.
  logging::hold_early_events();
  const auto data_dir = core::resolve_data_dir();
  auto instance = config::read_instance_file(data_dir);
  if (!instance) co_return Err(Failure(instance.error()));
  std::optional<gx_instances::InstanceLock> lock;
  if (*instance) {
    auto taken = gx_instances::lock_instance_dir(data_dir);
    if (!taken) co_return Err(Failure(taken.error()));
    lock.emplace(std::move(*taken));
  }
  // A save cut short by a kill or a power cut left its temporary file; the
  // file it replaces is whole.
  (void)remove_stale_temporaries(data_dir);

  BootstrapSeams seams;
  seams.outside = std::move(outside);
  auto booted = co_await bootstrap(std::move(seams));
  if (!booted) co_return Err(Failure(booted.error().to_string()));
  RuntimeContext ctx = std::move(*booted);

  LOG_INFO(kTarget, "Corvane Driver starting up");
  report_rolled_back_update();
  co_await remove_interrupted_update();

  // The web section as the web server needs it, copied before the driver
  // loop can hold the lock while it sets up the charger.
  config::WebConfig web_config;
  co_await driver::read_config(ctx.driver,
                               [&web_config](const config::Config& in_force) { web_config = in_force.web; });
  const std::string host = web_config.host;
  const std::uint16_t port = web_config.port;

  auto ex = runtime::base_executor(co_await boost::asio::this_coro::executor);
  // The web server binds its listener first; the slow steps that need no
  // answer before it (saving the built-in configuration, which hashes its
  // password; the account copy; the password check) come after its start,
  // on the blocking pool.
  auto web = runtime::spawn(ex, web_server(ctx, std::move(web_config)));
  if (ctx.unsaved_defaults) {
    auto save = [config = std::move(*ctx.unsaved_defaults), path = ctx.config_path] {
      persist_default_config(config, *path);
    };
    ctx.unsaved_defaults.reset();
    co_await runtime::spawn_blocking(std::move(save));
  }
  if (ctx.default_web_password && !*ctx.default_web_password) {
    runtime::BlockingPool::shared().execute(
        [web = ctx.web_account, path = ctx.config_path] { keep_web_account_copy(*path, web, false); });
  }

  if (!ctx.setup_required && !ctx.recovery) {
    // Normal start. While the password of a loaded file still needs its
    // hash checked, the driver runs provisionally: the built-in password
    // stops it and turns the start into first-run setup.
    std::optional<AppResult<void>> raced;
    auto clock = ports::SystemClock::shared();
    if (ctx.default_web_password) {
      raced.emplace(co_await driver::run_driver_until(ctx.driver, ctx.endpoints.shutdown, signals.wait(),
                                                      clock, kDriverStopLimit));
    } else {
      auto check = [&ctx]() -> boost::asio::awaitable<void> {
        auto job = [web = ctx.web_account, path = ctx.config_path] {
          const bool uses_default = config::uses_default_web_password(web);
          keep_web_account_copy(*path, web, uses_default);
          return uses_default;
        };
        const bool uses_default = co_await runtime::spawn_blocking(std::move(job));
        if (uses_default) co_return;  // ends the race: the driver stops
        co_await settle_web_password_check(ctx, false);
        runtime::Notify never;
        co_await never.notified();
      };
      // The check's end wins over a driver that ends with a value while it
      // is being cancelled.
      auto driven = co_await runtime::timeout(
          check(), driver::run_driver_until(ctx.driver, ctx.endpoints.shutdown, signals.wait(), clock,
                                            kDriverStopLimit));
      if (driven) {
        raced.emplace(std::move(*driven));
      } else {
        co_await settle_web_password_check(ctx, true);
      }
    }
    if (raced) {
      auto result = std::move(*raced);
      web.abort();
      co_await save_state_at_stop(ctx);
      if (!result && result.error().kind() == AppError::Kind::Timeout) {
        LOG_WARN(kTarget, fmt::format("Stopping without the driver's orderly shutdown: {}", result.error()));
        co_return MainResult<void>{};
      }
      if (!result) {
        const auto text = result.error().to_string();
        LOG_ERROR(kTarget, fmt::format("Driver failed with error: {}", text));
        co_return Err(Failure(fmt::format("Driver error: {}", text)));
      }
      LOG_INFO(kTarget, "Driver shutdown complete");
      co_return MainResult<void>{};
    }
  }

  // The web-only modes.
  if (ctx.setup_required) {
    LOG_INFO(kTarget, "Initial setup required - open the URL in a browser to choose admin credentials",
             logging::text("url", setup_url(host, port)));
    LOG_INFO(kTarget, "First-run setup required; serving wizard-only web surface until completion");
  } else {
    LOG_INFO(
        kTarget,
        "Configuration recovery active; serving web surface only until a valid config is saved and the app "
        "is restarted",
        logging::text("path", ctx.recovery->path), logging::text("stage", ctx.recovery->stage),
        logging::text("reason", ctx.recovery->reason));
  }
  if (auto served = co_await runtime::race(signals.wait(), web.join()); !served) {
    LOG_INFO(kTarget, "Shutdown signal received");
    web.abort();
  }
  co_await save_state_at_stop(ctx);
  co_return MainResult<void>{};
}

}  // namespace

std::string setup_url(const std::string& host, std::uint16_t port) {
  const std::string shown = host.empty() || host == "0.0.0.0" ? std::string("<this-host>") : host;
  return fmt::format("https://{}:{}/", shown, port);
}

std::string rollback_report_text(std::string_view bytes, const std::filesystem::path& path) {
  auto doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  auto member = [&](const char* key) -> std::string {
    if (!doc.is_object()) return "unknown";
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return "unknown";
    return it->get<std::string>();
  };
  return fmt::format(
      "The update to version {} did not start ({}) and was rolled back to version {}. Details are in {}.",
      member("failed_version"), member("reason"), member("restored_version"), path.string());
}

boost::asio::awaitable<MainResult<void>> run_main(std::vector<std::string> args,
                                                  core::OutsideEndpoints outside) {
  auto parsed = parse_command_line(args);
  if (!parsed) {
    write_out(stderr, command_line_error_text(parsed.error()));
    std::_Exit(2);
  }
  const auto& cmd = *parsed;
  switch (cmd.kind) {
    case CliCommand::Kind::Done:
      write_out(stdout, cmd.output);
      co_return MainResult<void>{};
    case CliCommand::Kind::Run:
      co_return co_await run_service(std::move(outside));
    default:
      break;
  }
  const auto data_dir = core::resolve_data_dir();
  co_return co_await run_one_shot(cmd, data_dir);
}

}  // namespace corvane::app
