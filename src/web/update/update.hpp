// The update routes: GET /api/update/status, POST /api/update/check, GET
// /api/update/releases, POST /api/update/apply and the retired GET /api/dbus;
// and the mapping of updater errors to HTTP answers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "updater/git_impl.hpp"
#include "updater/repo.hpp"
#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::update {

// The `updates` values one request works with, copied under the driver lock.
struct UpdaterSettings {
  std::string source;                       // never empty
  std::optional<std::string> access_token;  // trimmed; none when empty
  bool include_prereleases = false;
};

boost::asio::awaitable<UpdaterSettings> load_updater_settings(const AppState& state,
                                                              const updater::ReleaseSources& sources);
// The same for a request that acts on them (an update's apply): read under
// the driver lock as every request that acts takes it, its sign-in decided
// again there, else its refusal.
boost::asio::awaitable<Result<UpdaterSettings, http::Response>> load_updater_settings(
    const AppState& state, const updater::ReleaseSources& sources, const http::Request& acting);

// 409 for the busy sentence of an earlier update, else 500; the body
// {"error": display text, "failure": failure_json where it is not null,
// "ok": false}.
http::Response update_error_response(const AppError& error);

// What kind of failure an update's error is, for the page to say in the
// owner's words: {"kind": word, and the figures it ran into, such as
// "limit_bytes", "limit_seconds", "window_seconds" or "status"}; null for an
// error of no kind the updater names. The kinds: "busy", "not_a_bundle",
// "other_platform", "no_package", "incomplete_release", "too_large",
// "not_newer", "untrusted", "damaged", "stalled", "too_slow",
// "http_status" and "no_space" (the device's storage is full).
nlohmann::ordered_json failure_json(const AppError& error);

nlohmann::json status_json(const updater::UpdateStatus& s);
nlohmann::json release_json(const updater::ReleaseSummary& r);

boost::asio::awaitable<http::Response> update_status(AppState state,
                                                     std::shared_ptr<const updater::UpdaterEnv> env);
boost::asio::awaitable<http::Response> update_check(AppState state,
                                                    std::shared_ptr<const updater::UpdaterEnv> env);
boost::asio::awaitable<http::Response> update_releases(AppState state,
                                                       std::shared_ptr<const updater::UpdaterEnv> env);
// Body {"version": optional text}; a refused body counts nothing. Counts the
// attempt and its outcome, then answers {"ok":true,"restarting":true} or the
// error answer.
boost::asio::awaitable<http::Response> update_apply(AppState state, const http::Request& request,
                                                    std::shared_ptr<const updater::UpdaterEnv> env);
// Body {"nonce": the rollback's nonce}: the owner has read the notice of that
// rollback; 409 when the record names another (or none).
boost::asio::awaitable<http::Response> update_rollback_dismiss(
    AppState state, const http::Request& request, std::shared_ptr<const updater::UpdaterEnv> env);
http::Response dbus_status();

}  // namespace corvane::web::update
