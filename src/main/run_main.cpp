#include "main/run_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "app/standins/instance.hpp"
#include "app/standins/updater.hpp"
#include "config/data_dir.hpp"
#include "config/instance.hpp"
#include "driver/main_loop.hpp"
#include "driver/runtime.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "main/cli.hpp"
#include "main/one_shot.hpp"
#include "runtime/task.hpp"
#include "web/server/run_web_server.hpp"

namespace corvane::app {

namespace {

constexpr const char* kTarget = "corvane";

void write_out(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void report_rolled_back_update() {
  auto dir = standins::executable_dir();
  if (!dir) return;
  const auto path = *dir / standins::kUpdateRollbackFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return;
  logging::log_warn(logging::LogContext{"updater", {}, {}, {}}, rollback_report_text(bytes.str(), path));
}

// The one place where the web server is started.
boost::asio::awaitable<void> web_server(const RuntimeContext& ctx, std::string host, std::uint16_t port) {
  return web::run_web_server(std::move(host), port, ctx.driver, ctx.snapshots, ctx.config_path);
}

boost::asio::awaitable<MainResult<void>> run_service() {
  const auto data_dir = config::resolve_data_dir();
  auto instance = config::read_instance_file(data_dir);
  if (!instance) co_return Err(Failure(instance.error()));
  std::optional<standins::InstanceLock> lock;
  if (*instance) {
    auto taken = standins::lock_instance_dir(data_dir);
    if (!taken) co_return Err(Failure(taken.error()));
    lock.emplace(std::move(*taken));
  }

  auto booted = co_await bootstrap();
  if (!booted) co_return Err(Failure(booted.error().to_string()));
  RuntimeContext ctx = std::move(*booted);

  LOG_INFO(kTarget, "Corvane Driver starting up");
  report_rolled_back_update();

  std::string host;
  std::uint16_t port = 0;
  {
    auto rt = co_await ctx.driver->lock();
    host = rt->config.web.host;
    port = rt->config.web.port;
  }

  if (ctx.setup_required) {
    LOG_INFO(kTarget, "Initial setup required - open the URL in a browser to choose admin credentials",
             logging::text("url", setup_url(host, port)));
    LOG_INFO(kTarget, "First-run setup required; serving wizard-only web surface until completion");
    co_await web_server(ctx, host, port);
    co_return MainResult<void>{};
  }
  if (ctx.recovery) {
    LOG_INFO(
        kTarget,
        "Configuration recovery active; serving web surface only until a valid config is saved and the app "
        "is restarted",
        logging::text("path", ctx.recovery->path), logging::text("stage", ctx.recovery->stage),
        logging::text("reason", ctx.recovery->reason));
    co_await web_server(ctx, host, port);
    co_return MainResult<void>{};
  }

  auto ex = runtime::base_executor(co_await boost::asio::this_coro::executor);
  auto web = runtime::spawn(ex, web_server(ctx, host, port));
  auto result = co_await driver::run_driver(ctx.driver);
  web.abort();
  if (!result) {
    const auto text = result.error().to_string();
    LOG_ERROR(kTarget, fmt::format("Driver failed with error: {}", text));
    co_return Err(Failure(fmt::format("Driver error: {}", text)));
  }
  LOG_INFO(kTarget, "Driver shutdown complete");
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

boost::asio::awaitable<MainResult<void>> run_main(std::vector<std::string> args) {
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
      co_return co_await run_service();
    default:
      break;
  }
  const auto data_dir = config::resolve_data_dir();
  co_return co_await run_one_shot(cmd, data_dir);
}

}  // namespace corvane::app
