// The authentication layer in front of the router: lets a request through
// for preflights, the public and (while first-run setup is pending) setup
// paths, when authentication is off, with a live session cookie or with
// valid HTTP Basic credentials; refuses everything else with a redirect to
// the sign-in page (page loads) or a 401.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::auth {

inline constexpr std::string_view kBasicChallenge = "Basic realm=\"Corvane\"";

// Whether the latest driver snapshot's state is "SetupRequired".
bool setup_required(const AppState& state);

bool is_public_path(std::string_view path);
bool is_setup_path(std::string_view path);

// One request through the layer.
boost::asio::awaitable<http::Response> require_auth(AppState state, http::Request request,
                                                    const http::Handler& next);

// The layer over `inner`, given a copy of the shared state.
http::Handler require_auth_layer(AppState state, http::Handler inner);

// 429 {"error":"too many login attempts","retry_after_secs":n} with
// "retry-after: n"; shared with sign-in.
http::Response too_many_attempts_response(std::uint64_t seconds);

// A compact JSON answer (members sorted by name) with content type
// "application/json".
http::Response json_answer(unsigned status, std::string body);

}  // namespace corvane::web::auth
