#include "web/config/save.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "config/file_paths.hpp"
#include "config/io/revisions.hpp"
#include "core/text.hpp"
#include "driver/access.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "product_metrics/product_metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "web/auth/auth_state.hpp"
#include "web/config/restart/restart_save.hpp"
#include "web/config/web_address.hpp"
#include "web/http/json_response.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::config_api {

namespace {

constexpr const char* kTarget = "corvane::web::config";

bool is_demo(const config::Config& config) {
  return std::holds_alternative<config::integration::Dummy>(config.charger_integration.as_variant());
}

SaveRefusal error_body(unsigned status, std::string text) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(text);
  return SaveRefusal{status, std::move(body)};
}

boost::asio::awaitable<SaveResult> runtime_save(const AppState& state, driver::HeldDriver& rt,
                                                config::Config next, const config::Config& previous,
                                                bool recovery) {
  const auto& applier = state.startup->settings_applier;
  if (!applier) {
    co_return Err(internal_error_response(
        AppError::web("Settings cannot be applied to the running service").to_string()));
  }
  auto applied = co_await rt.apply_settings(*applier, std::move(next));
  if (!applied) {
    // The applier may stop on its way (a producer restarted, an adapter not
    // rebuilt): the configuration in force goes back as it was.
    (void)co_await rollback_runtime_config(state, rt, previous, previous);
    co_return Err(internal_error_response(applied.error().to_string()));
  }
  std::vector<std::string> fields = std::move(applied).value();
  const config::Config saved = rt.config();

  if (auto refreshed = co_await state.auth->refresh_credentials(saved.web); !refreshed) {
    (void)co_await rollback_runtime_config(state, rt, previous, saved);
    co_return Err(internal_error_response(refreshed.error().to_string()));
  }

  const auto& path = *state.config_path;
  if (auto written = co_await rt.write_config(saved, path); !written) {
    const std::string text = written.error().to_string();
    LOG_WARN(kTarget, "Failed to persist configuration to YAML", logging::text("error", text));
    (void)co_await rollback_runtime_config(state, rt, previous, saved);
    co_return Err(internal_error_response("Failed to persist configuration: " + text));
  }

  update_cors_origins(*state.cors_origins, saved.web.cors_allowed_origins);
  if (state.product_metrics) state.product_metrics->apply_settings(saved);

  if (saved.web.host != state.host) fields.emplace_back("web.host");
  if (saved.web.port != state.port) fields.emplace_back("web.port");
  if (recovery && std::find(fields.begin(), fields.end(), "config_recovery") == fields.end()) {
    fields.emplace_back("config_recovery");
  }
  state.startup->migration_report->clear(path);
  config::forward_mqtt_identity(state.startup->mqtt_identity.get(), saved);
  // Kept by the driver until the process is replaced, so that every page,
  // in whichever browser, shows what waits for the restart.
  rt.note_restart_required(fields, state.startup->on_gx);
  co_return ConfigSaveResponse::saved_config(std::move(fields), saved);
}

}  // namespace

http::Response SaveRefusal::response() const {
  if (answer) return *answer;
  return http::json_status_response(status, body);
}

bool restarts_at_once(const AppState& state, const config::Config& next, const config::Config& in_force) {
  return state.startup->config_recovery.has_value() || is_demo(next) != is_demo(in_force);
}

SaveRefusal internal_error_response(std::string text) {
  return error_body(500, std::move(text));
}

AppResult<std::filesystem::path> config_data_dir(const std::filesystem::path& config_path) {
  if (!config_path.has_parent_path()) return Err(AppError::web("Config path has no parent data directory"));
  return config_path.parent_path();
}

void update_cors_origins(AllowedOrigins& list, const std::vector<std::string>& origins) {
  std::unique_lock lock(list.lock);
  list.origins = origins;
}

boost::asio::awaitable<bool> rollback_runtime_config(const AppState& state, driver::HeldDriver& driver,
                                                     const config::Config& previous,
                                                     const config::Config& saved) {
  bool rolled_back = false;
  if (const auto& applier = state.startup->settings_applier) {
    auto applied = co_await driver.apply_settings(*applier, previous);
    rolled_back = applied.has_value();
  }
  const config::WebConfig& web = rolled_back ? previous.web : saved.web;
  (void)co_await state.auth->refresh_credentials(web);
  co_return rolled_back;
}

std::optional<std::string> expected_config_revision(const http::Request& req) {
  return config::expected_revision(req.headers.get(config::kExpectedConfigRevisionHeader));
}

const config::Config& settings_shown(const AppState& state, const config::Config& in_force) {
  const auto& recovery = state.startup->config_recovery;
  if (recovery && recovery->kept) return *recovery->kept;
  return in_force;
}

boost::asio::awaitable<config::Config> settings_shown_now(const AppState& state) {
  const config::Config in_force = co_await driver::config_in_force(state.driver);
  co_return settings_shown(state, in_force);
}

boost::asio::awaitable<SaveResult> save_config_change(const AppState& state, const http::Request& req,
                                                      config::Config next,
                                                      std::optional<std::string> expected_revision,
                                                      SaveStep under_lock,
                                                      std::optional<std::string> expected_config_revision) {
  // A password change holds this lock until its sessions have ended: a save
  // whose sign-in that change ended is refused under it, and none can put
  // the old password back.
  auto held = co_await usecases::hold_driver(state.driver, req);
  if (!held) {
    const unsigned status = held.error().status;
    co_return Err(SaveRefusal{status, nlohmann::json::object(), std::move(held).error()});
  }
  driver::HeldDriver& rt = *held;
  if (rt.restart_pending()) co_return Err(error_body(409, std::string(kRestartingText)));
  const config::Config& shown = settings_shown(state, rt.config());
  if (expected_revision && *expected_revision != config::schedule_revision(shown.schedule.items)) {
    auto refusal = error_body(409, std::string(kScheduleChangedText));
    refusal.body["reason"] = std::string(config::kScheduleChangedReason);
    co_return Err(std::move(refusal));
  }
  // A page that read other settings than these would put back what was
  // changed since, the charger included.
  if (expected_config_revision && *expected_config_revision != config::config_revision(shown)) {
    auto refusal = error_body(409, std::string(config::kConfigChangedError));
    refusal.body["reason"] = std::string(config::kConfigChangedReason);
    co_return Err(std::move(refusal));
  }
  const config::Config previous = rt.config();
  if (under_lock) under_lock(next, previous);
  // A let-go that no save of the web caused is no concern of this answer.
  (void)rt.take_charger_release();

  const auto& path = *state.config_path;
  const std::filesystem::path data_dir = path.has_parent_path() ? path.parent_path() : ".";
  if (auto paths = config::validate_config_file_paths(next, &previous, data_dir); !paths) {
    co_return Err(error_body(400, paths.error().to_string()));
  }
  // A web address the service could not listen at would leave it without a
  // web surface from its next start on: refused under its field while the
  // owner can still change it here.
  const auto executor = co_await boost::asio::this_coro::executor;
  if (auto listener = check_web_address(executor, state, next); !listener) {
    auto refusal = error_body(400, listener.error().field() + ": " + listener.error().message());
    refusal.body["field"] = listener.error().field();
    co_return Err(std::move(refusal));
  }
  const bool recovery = state.startup->config_recovery.has_value();

  // Leaving settings recovery needs a fresh start just as switching the demo
  // charger does: the recovery surface runs no driver, so a valid
  // configuration written now only takes effect in a new process. Restarting
  // here is what lets an owner without a shell leave recovery from the page.
  const bool restart = restarts_at_once(state, next, previous);
  std::optional<SaveResult> saved;
  if (restart) {
    saved = co_await restart_save(state, rt, std::move(next), previous, recovery);
  } else {
    saved = co_await runtime_save(state, rt, std::move(next), previous, recovery);
  }
  // What this save's let-go did to the charger and its session, for the
  // owner's message. A save refused after letting go says nothing of it:
  // the refusal is what the owner needs to read.
  auto released = rt.take_charger_release();
  if (*saved && released) {
    (*saved)->charger_released =
        ChargerReleased{released->session_ended, released->handed_back, std::move(released->charger),
                        std::string(driver::to_text(released->outcome)), std::move(released->refusal)};
  }
  co_return std::move(*saved);
}

}  // namespace corvane::web::config_api
