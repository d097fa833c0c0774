// The charging controls of the JSON API: mode, start/stop, autostart, set
// current and phases. Every POST reads its body, takes the driver lock for
// its request (its sign-in decided again under it, src/web/usecases), runs
// the readiness guard, checks its values, then applies the driver's own
// operation under that lock and answers what was asked and what took
// effect.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "driver/access.hpp"
#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::control {

// The driver lock for a control command of `req`, once its sign-in was
// decided again under it (else its 401) and the readiness guard lets
// controls be used (else the 409 answer).
boost::asio::awaitable<Result<driver::HeldDriver, http::Response>> hold_for_control(const AppState& state,
                                                                                    const http::Request& req);

// 400 {"error":"invalid_control_request","field":...,"message":...,"ok":false}.
http::Response control_error_response(std::string_view field, std::string_view message);

// POST /api/mode, /api/startstop, /api/autostart, /api/set_current, /api/phases.
boost::asio::awaitable<http::Response> set_mode(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> set_startstop(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> set_autostart(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> set_current(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> set_phases(AppState state, const http::Request& req);
// GET /api/autostart: {"value":0|1}, no guard.
boost::asio::awaitable<http::Response> get_autostart(AppState state, const http::Request& req);

// Answer texts.
inline constexpr std::string_view kSetupRequiredMessage =
    "Complete the setup and restart Corvane before using charging controls";
inline constexpr std::string_view kConfigRecoveryMessage =
    "Repair the configuration and restart before using charging controls";
inline constexpr std::string_view kRestartRequiredMessage =
    "Restart Corvane so that it verifies the configuration before charging controls are used";
inline constexpr std::string_view kOverloadMessage =
    "Overload protection is holding charging. It starts again by itself once the overload has passed";
inline constexpr std::string_view kReleaseWriteFailedMessage =
    "The charger did not accept the write; Corvane writes it again on its next poll";

}  // namespace corvane::web::control
