/*
 * Answers the update requests: status, check, release list, apply and the dismissal of a rollback
 * notice. Those that ask the updater first load their settings from the configuration in force,
 * move them into a GitUpdater and turn its result into JSON. Applying alone loads them on behalf
 * of the acting request, which may be refused, and has the sign-in decided again before the
 * package is installed. Rollback notices and metrics are handled on the blocking pool, off the
 * worker threads.
 */
#include "web/update/update.hpp"

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "core/unicode_space.hpp"
#include "driver/access.hpp"
#include "product_metrics/product_metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "updater/apply.hpp"
#include "updater/download.hpp"
#include "updater/rollback_notice.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::update {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Compared word for word with an error's message in update_error_response: if the updater's text
// and this one ever differ, a busy updater is answered 500 instead of 409.
constexpr std::string_view kBusy = "An earlier update is still being checked; try again in a few minutes.";

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The body of POST /api/update/apply; other members are ignored.
struct ApplyBody {
  static constexpr std::string_view kBodyName = "ApplyBody";
  std::optional<std::string> version;

  // A body without a version is accepted, and update_apply then takes the latest release.
  static config::ReadResult<ApplyBody> from_json_body(http::JsonFields& f) {
    auto version = f.optional<std::string>("version");
    if (!version) return Err(std::move(version).error());
    return ApplyBody{std::move(*version)};
  }
};

// Moves the source and the token out of `s`, which must not be read for them afterwards; callers
// take include_prereleases before they call this.
updater::GitUpdater make_updater(std::shared_ptr<const updater::UpdaterEnv> env, UpdaterSettings& s) {
  return updater::GitUpdater(std::move(env), std::move(s.source), std::move(s.access_token));
}

// The body of POST /api/update/rollback/dismiss.
struct DismissBody {
  static constexpr std::string_view kBodyName = "DismissBody";
  std::string nonce;

  static config::ReadResult<DismissBody> from_json_body(http::JsonFields& f) {
    auto nonce = f.required<std::string>("nonce");
    if (!nonce) return Err(std::move(nonce).error());
    return DismissBody{std::move(*nonce)};
  }
};

json rollback_json(const std::optional<updater::RolledBackUpdate>& r) {
  if (!r) return nullptr;
  json j = json::object();
  j["failed_release"] = r->failed_release;
  j["failed_version"] = r->failed_version;
  j["nonce"] = r->nonce;
  j["reason"] = r->reason;
  j["restored_version"] = r->restored_version;
  j["time"] = core::format_utc_datetime(std::chrono::time_point_cast<std::chrono::seconds>(r->time));
  return j;
}

// The package download under way; null when none. `stalled` once nothing
// has arrived for a sixth of the time after which the download ends;
// `min_bytes` the least that must arrive in each `min_bytes_window_seconds`.
json download_json(const std::optional<updater::DownloadProgress>& d) {
  if (!d) return nullptr;
  json j = json::object();
  j["idle_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(d->idle).count();
  j["min_bytes"] = d->min_bytes;
  j["min_bytes_window_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(d->floor_window).count();
  j["received_bytes"] = d->received;
  j["stall_limit_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(d->stall_limit).count();
  // Multiplied rather than divided, and on the durations themselves, not the whole seconds
  // reported above: with a limit of 60 s, 9.9 s idle gives 59.4 and is not stalled, 10 s gives 60
  // and is.
  j["stalled"] = d->idle * 6 >= d->stall_limit;
  j["total_bytes"] = or_null(d->total);
  return j;
}

// The release source the updater asks, for the owner: {"kind": "feed",
// "github" or "gitlab", "name": the repository's host and path (no user
// information), or the feed's address}; null when there is none.
json source_json(const updater::GitUpdater& u) {
  const std::string_view source = core::trim_unicode_space(u.source());
  if (source.empty()) return nullptr;
  json j = json::object();
  // A feed is answered here under its own address; the two repository kinds go on to have host and
  // path taken from the URL.
  switch (u.kind()) {
    case updater::UpdateSourceKind::PublicFeed:
      j["kind"] = "feed";
      j["name"] = std::string(source);
      return j;
    case updater::UpdateSourceKind::GitHub:
      j["kind"] = "github";
      break;
    case updater::UpdateSourceKind::GitLab:
      j["kind"] = "gitlab";
      break;
  }
  if (auto parts = updater::parse_repository_url(source)) {
    std::string_view host = parts->host;
    // The last '@' ends the user information, as a password may hold one too: "user:p@ss@host"
    // gives "host", where the first '@' would leave "ss@host".
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    j["name"] = fmt::format("{}/{}", host, parts->project_path);
  } else {
    // The source as configured is not shown instead, since a text that does not parse may still
    // carry user information.
    j["name"] = nullptr;
  }
  return j;
}

// The status answer with `built_in_feed`: whether this build names a release
// feed, which an empty repository setting stands for (the settings page says
// so only where it is true); `source`: the release source it asks;
// `rollback`: the update the watchdog rolled back, while the owner is told of
// it; `download`: the package download under way.
asio::awaitable<http::Response> status_answer(const updater::UpdateStatus& s, const updater::GitUpdater& u,
                                              const std::shared_ptr<const updater::UpdaterEnv>& env) {
  json j = status_json(s);
  j["built_in_feed"] = !env->sources.feed_base_url.empty();
  j["source"] = source_json(u);
  // Capturing by reference holds because the call is awaited below: `env` belongs to the calling
  // handler's frame, which waits for this one.
  auto notice = [&env] { return updater::rollback_notice(env->installation); };
  j["rollback"] = rollback_json(co_await runtime::spawn_blocking(std::move(notice)));
  j["download"] = download_json(updater::download_progress());
  co_return http::json_status_response(200, j);
}

}  // namespace

namespace {

// Without a configuration the result is what an empty repository setting stands for, with the
// default for prereleases and no token.
UpdaterSettings settings_of(const config::Config* in_force, const updater::ReleaseSources& sources) {
  UpdaterSettings out;
  out.source = updater::effective_repository_url(sources, in_force ? in_force->updates.repository : "");
  if (in_force) {
    out.include_prereleases = in_force->updates.include_prereleases;
    // White space at both ends, as the updater trims it too.
    std::string_view t = core::trim_unicode_space(in_force->updates.access_token);
    // A token of white space alone counts as none, so the updater gets an unset token rather than
    // an empty one.
    if (!t.empty()) out.access_token = std::string(t);
  }
  return out;
}

}  // namespace

// Starts from the settings without a configuration, which stand when there is no driver. The
// callback makes the result while it has the configuration, so nothing here reads the
// configuration after it returns.
asio::awaitable<UpdaterSettings> load_updater_settings(const AppState& state,
                                                       const updater::ReleaseSources& sources) {
  UpdaterSettings out = settings_of(nullptr, sources);
  if (state.driver) {
    co_await driver::read_config(
        state.driver, [&](const config::Config& in_force) { out = settings_of(&in_force, sources); });
  }
  co_return out;
}

// For a request that acts: hold_driver may refuse it, and its response is then the caller's
// answer. What it gives is kept only until the settings are made, not through the download that
// follows. With no driver nothing is held and the request is not asked about.
asio::awaitable<Result<UpdaterSettings, http::Response>> load_updater_settings(
    const AppState& state, const updater::ReleaseSources& sources, const http::Request& acting) {
  if (!state.has_driver()) co_return settings_of(nullptr, sources);
  auto held = co_await usecases::hold_driver(state.driver, acting);
  if (!held) co_return Err(std::move(held).error());
  co_return settings_of(&held->config(), sources);
}

// Null when the error names no kind, and the caller then leaves the member out. A kind the error
// gives itself wins; the text is looked at only when there is none, so an Io error ending in "(os
// error 28)" becomes {"kind": "no_space"}, followed by any figures it carries.
nlohmann::ordered_json failure_json(const AppError& error) {
  std::string kind = error.failure();
  // The operating system's "No space left on device" (ENOSPC), whatever
  // file operation met it.
  if (kind.empty() && error.kind() == AppError::Kind::Io && error.message().ends_with("(os error 28)")) {
    kind = "no_space";
  }
  if (kind.empty()) return nullptr;
  nlohmann::ordered_json j;
  j["kind"] = std::move(kind);
  for (const auto& [name, value] : error.failure_figures()) j[name] = value;
  return j;
}

http::Response update_error_response(const AppError& error) {
  const unsigned status = error.kind() == AppError::Kind::Update && error.message() == kBusy ? 409 : 500;
  nlohmann::ordered_json body;
  body["error"] = error.to_string();
  if (auto failure = failure_json(error); !failure.is_null()) body["failure"] = std::move(failure);
  body["ok"] = false;
  return http::json_status_response(status, body);
}

// An absent value is written as null rather than left out, so a client finds the same members
// whether or not a check has been made.
json status_json(const updater::UpdateStatus& s) {
  json j = json::object();
  j["configured"] = s.configured;
  j["current_version"] = s.current_version;
  j["error"] = or_null(s.error);
  j["last_check"] = or_null(s.last_check);
  j["latest_version"] = or_null(s.latest_version);
  j["message"] = or_null(s.message);
  j["update_available"] = s.update_available;
  return j;
}

json release_json(const updater::ReleaseSummary& r) {
  json j = json::object();
  j["body"] = or_null(r.body);
  j["body_html"] = or_null(r.body_html);
  j["draft"] = r.draft;
  j["name"] = or_null(r.name);
  j["prerelease"] = r.prerelease;
  j["published_at"] = or_null(r.published_at);
  j["tag"] = r.tag;
  return j;
}

asio::awaitable<http::Response> update_status(AppState state,
                                              std::shared_ptr<const updater::UpdaterEnv> env) {
  auto settings = co_await load_updater_settings(state, env->sources);
  const auto u = make_updater(env, settings);
  // status_answer takes the status and `u` by reference; both last in this frame until it is done,
  // so it has to be awaited here and not started on its own.
  co_return co_await status_answer(updater::update_status(u), u, env);
}

asio::awaitable<http::Response> update_check(AppState state, std::shared_ptr<const updater::UpdaterEnv> env) {
  auto settings = co_await load_updater_settings(state, env->sources);
  const bool pre = settings.include_prereleases;
  const auto u = make_updater(env, settings);
  // There is no failure branch: whatever the check finds is answered 200 as a status, with what
  // went wrong in its "error" member.
  auto s = co_await updater::check_for_update(u, pre);
  co_return co_await status_answer(s, u, env);
}

asio::awaitable<http::Response> update_releases(AppState state,
                                                std::shared_ptr<const updater::UpdaterEnv> env) {
  auto settings = co_await load_updater_settings(state, env->sources);
  const bool pre = settings.include_prereleases;
  const auto u = make_updater(env, settings);
  auto list = co_await updater::list_releases(u, pre);
  if (!list) co_return update_error_response(list.error());
  // A json made without a type is null; starting from an array keeps an empty list "[]".
  json arr = json::array();
  for (const auto& r : *list) arr.push_back(release_json(r));
  co_return http::json_status_response(200, arr);
}

// The order matters: a malformed body or a refused request returns before the attempt is counted,
// and the refusal of a sign-in that ended during the download is answered before the outcome is
// counted or looked at.
asio::awaitable<http::Response> update_apply(AppState state, const http::Request& request,
                                             std::shared_ptr<const updater::UpdaterEnv> env) {
  auto body = http::read_json_body<ApplyBody>(request);
  if (!body) co_return body.error().response();
  auto metrics = state.product_metrics;
  auto loaded = co_await load_updater_settings(state, env->sources, request);
  if (!loaded) co_return std::move(loaded).error();
  UpdaterSettings& settings = *loaded;
  const bool pre = settings.include_prereleases;
  const auto u = make_updater(env, settings);
  // The counters are saved to disk: off the worker threads.
  if (metrics) {
    auto attempted = [&metrics] { metrics->record_update(product_metrics::UpdateEvent::Attempted); };
    co_await runtime::spawn_blocking(std::move(attempted));
  }
  // The download may take minutes: the package is installed only while the
  // sign-in that asked for it stands, decided again once it is down.
  std::optional<http::Response> refusal;
  // The updater learns only yes or no, so the response to send on a no is left in `refusal`. The
  // captured references stay good because the apply call is awaited in this frame.
  updater::InstallDecision still_signed_in = [&state, &request, &refusal]() -> asio::awaitable<bool> {
    refusal = co_await usecases::sign_in_after_wait(state.driver, request);
    co_return !refusal;
  };
  AppResult<void> outcome;
  if (body->version) {
    outcome = co_await updater::apply_version(u, std::move(*body->version), pre, std::move(still_signed_in));
  } else {
    outcome = co_await updater::apply_latest(u, pre, std::move(still_signed_in));
  }
  // Must come before the outcome is used: an install declined here is the client's refusal, not a
  // failure of the update, and is not recorded as one.
  if (refusal) co_return std::move(*refusal);
  if (metrics) {
    // Called after success as well as failure; the outcome is handed over for the metrics to
    // judge.
    auto counted = [&metrics, &outcome] { metrics->record_update_failure(outcome); };
    co_await runtime::spawn_blocking(std::move(counted));
  }
  if (!outcome) co_return update_error_response(outcome.error());
  co_return http::json_text_response(200, R"({"ok":true,"restarting":true})");
}

// The nonce is the one rollback_json gives out with the notice, so a dismissal names the notice it
// is about. The application state is not needed, as only the installation is touched.
asio::awaitable<http::Response> update_rollback_dismiss(AppState, const http::Request& request,
                                                        std::shared_ptr<const updater::UpdaterEnv> env) {
  auto body = http::read_json_body<DismissBody>(request);
  if (!body) co_return body.error().response();
  auto dismiss = [&env, &body] { return updater::dismiss_rollback_notice(env->installation, body->nonce); };
  auto done = co_await runtime::spawn_blocking(std::move(dismiss));
  if (!done) {
    // Built here because update_error_response would answer a Validation error with 500.
    const unsigned status = done.error().kind() == AppError::Kind::Validation ? 409 : 500;
    nlohmann::ordered_json answer;
    answer["error"] = done.error().to_string();
    answer["ok"] = false;
    co_return http::json_status_response(status, answer);
  }
  co_return http::json_text_response(200, R"({"ok":true})");
}

// A fixed answer that needs neither driver nor updater: a client that still asks gets 200 and a
// message to show, not an error.
http::Response dbus_status() {
  nlohmann::ordered_json body;
  body["message"] = "D-Bus cache is no longer available. Use Modbus TCP server for GX integration.";
  body["status"] = "deprecated";
  return http::json_status_response(200, body);
}

}  // namespace corvane::web::update
