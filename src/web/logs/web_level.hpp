// GET and POST /api/logs/web_level: the level of the live log, made verbose
// (TRACE or DEBUG) for fifteen minutes at a time from the web interface.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "logging/runtime_level.hpp"
#include "ports/clock.hpp"
#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::logs {

// {"level": "DEBUG", "temporary_until": "2026-03-14T10:15:00+00:00" or null}.
nlohmann::json web_log_level_json(const logging::WebLogLevelState& state);

// 200 with the current level.
http::Response get_web_log_level();

// Reads "level" from the query string alone. A verbose level expires 900 s
// after `clock`'s now and starts a revert task on `timer`, on the state's
// worker pool; the answer is the new state with "ok": true. A refused name
// is 400 {"error": "Configuration error: Invalid log level: …", "ok": false}.
boost::asio::awaitable<http::Response> set_web_log_level(const AppState& state, const http::Request& req,
                                                         std::shared_ptr<const ports::Clock> clock,
                                                         std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::web::logs
