/*
 * Reads and changes the runtime log level over HTTP, with both answers built by the same JSON
 * function so that they agree in shape. A change runs in a fixed order: the query is read, the
 * name parsed, an expiry worked out, the level stored, and only then a revert started from what
 * the store returned. A bad query or name returns before the level is touched.
 */
#include "web/logs/web_level.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/rfc3339.hpp"
#include "logging/level.hpp"
#include "runtime/task.hpp"
#include "web/http/json_response.hpp"
#include "web/http/query.hpp"

namespace corvane::web::logs {

namespace {

struct LevelQuery {
  std::string level;

  static Result<LevelQuery, std::string> from_query(http::QueryFields& q) {
    auto level = q.required<std::string>("level");
    if (!level) return Err(std::move(level).error());
    return LevelQuery{std::move(level).value()};
  }
};

}  // namespace

nlohmann::json web_log_level_json(const logging::WebLogLevelState& state) {
  nlohmann::json out = nlohmann::json::object();
  out["level"] = logging::level_name(state.level);
  // Written with a zero offset, so the time reads as UTC; the key stays, as null, when no expiry
  // is set.
  out["temporary_until"] =
      state.temporary_until
          ? nlohmann::json(core::format_rfc3339_with_offset(*state.temporary_until, std::chrono::seconds(0)))
          : nlohmann::json(nullptr);
  return out;
}

http::Response get_web_log_level() {
  return http::json_response(web_log_level_json(logging::web_log_level_state()));
}

boost::asio::awaitable<http::Response> set_web_log_level(const AppState& state, const http::Request& req,
                                                         std::shared_ptr<const ports::Clock> clock,
                                                         std::shared_ptr<ports::Timer> timer) {
  auto query = http::read_query<LevelQuery>(req);
  if (!query) co_return query.error().response();
  auto level = logging::parse_log_level(query->level);
  if (!level) {
    co_return http::json_status_response(400,
                                         nlohmann::json{{"error", level.error().to_string()}, {"ok", false}});
  }
  std::optional<ports::UtcTime> expiry;
  // The expiry stays empty for a level that is not verbose.
  if (logging::is_verbose(*level)) expiry = clock->now_utc() + logging::kTemporaryLogLevelDuration;
  const auto written = logging::set_runtime_log_level(*level, expiry);
  // Decided by the state as stored, not by `expiry`; the generation ties the revert to this write.
  if (written.temporary_until) {
    // The revert outlives the request: on the worker pool.
    runtime::spawn_detached(state.workers_or(co_await boost::asio::this_coro::executor),
                            logging::revert_temporary_log_level(written.generation, std::move(timer)));
  }
  auto body = web_log_level_json(written);
  body["ok"] = true;
  co_return http::json_response(body);
}

}  // namespace corvane::web::logs
