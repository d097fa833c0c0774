// WARP discovery (model and configuration checks) and the telemetry task
// that keeps the charger's WebSocket event stream open, applies its messages
// to WarpState and reconnects with a growing pause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "charger_adapters/warp_http/http.hpp"
#include "charger_adapters/warp_http/state.hpp"
#include "core/error.hpp"

namespace corvane::charger_adapters::warp {

inline constexpr std::string_view kWarpStreamTarget = "corvane::charger_adapters::warp_http::stream";
inline constexpr std::chrono::seconds kWarpBackoffFirst{1};
inline constexpr std::chrono::seconds kWarpBackoffMax{30};
// The charger pushes its readings about once a second. After this long
// without a message the stream is asked for a pong, which must come within
// the client's time-out, else the connection counts as dead: a charger that
// went silent without closing is noticed within 10 s plus the time-out.
inline constexpr std::chrono::seconds kWarpQuietBeforePing{10};

// Checks model, phase switching and meter of the charger and, on success,
// resets the readings and records identity and flags.
boost::asio::awaitable<AppResult<void>> discover_warp(WarpClient& client, WarpState& state);

// Waits `backoff`, then doubles it up to 30 s.
boost::asio::awaitable<void> warp_backoff_sleep(ports::Timer& timer, ports::Duration& backoff);

// The JSON values of one text frame, separated only by white space. Fails
// with "Invalid WARP telemetry JSON" when any value does not parse or the
// frame holds none.
AppResult<std::vector<nlohmann::json>> parse_warp_frame(std::string_view text);

// Parses a frame whole, then applies its values in order (arrays element by
// element); the first failing message ends the application.
AppResult<void> apply_warp_frame(WarpState& state, std::string_view text);

// "ws://{authority}/ws" for the charger's "http" origin.
AppResult<std::string> warp_websocket_url(std::string_view base_url);

// The telemetry task's body; runs until it is aborted.
boost::asio::awaitable<void> run_warp_telemetry(std::shared_ptr<WarpClient> client,
                                                std::shared_ptr<WarpState> state, bool discovered);

}  // namespace corvane::charger_adapters::warp
