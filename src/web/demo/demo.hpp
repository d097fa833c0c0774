// The demo charger's controls: GET and PUT /api/dummy/state read and set
// the simulated vehicle state in "demo-state.json", and the demo probe guard
// keeps the physical-charger probes (every path starting
// "/api/config/test_") from running while the demo charger is configured or
// a restart is under way.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::demo {

inline constexpr std::string_view kNotDummyText =
    "Select the dummy adapter and finish restarting before changing its state";
// The refusals of a charger test, where the owner who asked reads them (a
// test of a charger typed in over the demo charger, in Settings or Change
// charger): what holds it back, and what lets it run.
inline constexpr std::string_view kDemoModeMessage =
    "The demo charger is running, so Corvane tests no real charger. Save this charger; once Corvane has "
    "restarted with it, test it again.";
inline constexpr std::string_view kRestartingMessage =
    "Corvane is restarting to apply saved settings. Test the charger once it is back.";

// GET /api/dummy/state: {"enabled":bool,"state":name or null}.
boost::asio::awaitable<http::Response> state(AppState state, const http::Request& req);
// PUT /api/dummy/state: body "ready" or {"ready":null}.
boost::asio::awaitable<http::Response> set_state(AppState state, const http::Request& req);

// Whether the guard looks at a request of this path (query aside).
bool is_guarded_probe_path(std::string_view path);

// The guard's answer to a request of such a path: 409 while the demo
// charger is configured or a restart is under way, else none. It waits for
// the driver lock (usecases::hold_driver), behind a password change too:
// a probe whose sign-in ended meanwhile gets that sign-in's refusal, and
// contacts nothing. `req` must outlive the wait.
boost::asio::awaitable<std::optional<http::Response>> probe_refusal(const driver::DriverHandle& driver,
                                                                    const http::Request& req);

}  // namespace corvane::web::demo
