#include "web/setup/completion/completion.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver/access.hpp"
#include "logging/log.hpp"
#include "product_metrics/product_metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "web/config/save.hpp"
#include "web/http/json_response.hpp"
#include "web/response/boot_id.hpp"
#include "web/setup/status.hpp"
#include "web/setup/validation.hpp"

namespace corvane::web::setup {

namespace {

constexpr std::string_view kTarget = "corvane::web::setup::completion";

http::Response already_completed() {
  return http::json_status_response(409, nlohmann::json{{"error", "setup_already_completed"}, {"ok", false}});
}

// Whether configuration recovery runs on a device that was set up before
// (an account copy or login sessions were found), so that only the marker
// reopens setup.
bool local_reset_required(const AppState& state) {
  const auto& recovery = state.startup->config_recovery;
  return recovery && recovery->local_reset_required;
}

bool marker_present(const std::filesystem::path& marker) {
  std::error_code ec;
  return std::filesystem::is_regular_file(marker, ec);
}

// Removes the marker; a marker that is not there is fine. Only a file is
// removed, never a directory of that name.
void remove_marker(const std::filesystem::path& marker) {
  if (::unlink(marker.c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  LOG_WARN(kTarget, "Could not remove the setup reset file",
           logging::text("error", fmt::format("{} (os error {})", std::strerror(err), err)));
}

// Counts the wizard's outcome into product metrics and saves their state
// (file work: on the blocking pool).
boost::asio::awaitable<void> record_counters(const AppState& state, const SetupMetrics& counts) {
  if (!state.product_metrics) co_return;
  auto job = [metrics = state.product_metrics, counts] { metrics->record_setup(counts); };
  co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace

std::filesystem::path setup_reset_marker_path(const std::filesystem::path& config_path) {
  return config_path.parent_path() / kSetupResetMarker;
}

std::string local_reset_message(const std::filesystem::path& marker) {
  return fmt::format(
      "Corvane was set up before on this device, and its administrator account could not be read from the "
      "saved settings. To create a new account, sign in to the GX over SSH, run: touch {}, then finish setup "
      "again.",
      marker.string());
}

boost::asio::awaitable<http::Response> setup_complete(AppState state, const http::Request& req) {
  auto body = read_setup_complete_body(req);
  if (!body) co_return body.error().response();

  auto setup_guard = co_await state.setup_lock->lock();
  if (!is_setup_required(state)) co_return already_completed();

  const std::filesystem::path marker = setup_reset_marker_path(*state.config_path);
  if (local_reset_required(state) && !marker_present(marker)) {
    co_return http::json_status_response(
        403, nlohmann::json{
                 {"code", "local_reset_required"}, {"error", local_reset_message(marker)}, {"ok", false}});
  }

  const SetupMetrics counts = body->setup_metrics;
  auto next = co_await validate_setup_body(std::move(body).value(), /*account_required=*/true, state);
  if (!next) co_return field_error_response(next.error());

  auto saved = co_await config_api::save_config_change(state, req, std::move(next).value(), std::nullopt);
  if (!saved) co_return saved.error().response();

  // The save has applied the new usage-sharing choice by now.
  co_await record_counters(state, counts);
  remove_marker(marker);
  co_await driver::restart_driver(state.driver);
  co_return http::json_status_response(200, nlohmann::json{{"boot_id", boot_id()},
                                                           {"ok", true},
                                                           {"redirect", "/login.html"},
                                                           {"restart_pending", true},
                                                           {"restart_required", true}});
}

}  // namespace corvane::web::setup
