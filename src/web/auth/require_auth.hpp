// The authentication layer in front of the router: lets a request through
// for preflights, the public and (while first-run setup is pending) setup
// paths, when authentication is off, with a live session cookie or with
// valid HTTP Basic credentials; refuses everything else with a redirect to
// the sign-in page (page loads) or a 401.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "web/events/sse.hpp"
#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::auth {

inline constexpr std::string_view kBasicChallenge = "Basic realm=\"Corvane\"";

// Whether the latest driver snapshot's state is "SetupRequired".
bool setup_required(const AppState& state);

bool is_public_path(std::string_view path);
// The paths open without a session: the sign-in page with exactly the assets
// it loads, sign-in itself, health and readiness.
std::span<const std::string_view> public_paths();
bool is_setup_path(std::string_view path);

// The layer's decision from the request's head alone (its body is never
// looked at): none to let it through, else the refusal to answer (a
// redirect to sign-in, 401, or 429 while the client is locked out). The web
// server takes it before any of the body is read. Known at once where what
// is at hand decides (the public paths, setup, a session live in the
// published view, missing or unusable credentials); the session store or
// the password check decides the rest after a wait. `client` is the address
// that failed Basic checks count against, when it is not the request's own
// (a request that came through the Control Panel's proxy). `state` and
// `request` must outlive the wait.
using Decision = std::optional<http::Response>;
http::Soon<Decision> authenticate(const AppState& state, const http::Request& request,
                                  std::optional<std::string> client = std::nullopt);

// A name of the session that signs the request in now (a digest of its
// cookie's token), while that session is live and signing in is on; none
// otherwise (no cookie, a session that ended, Basic credentials alone).
// What every request of one signed-in browser has in common, whatever its
// connection and address.
std::optional<std::string> signed_in_session(const AppState& state, const http::Request& request);

// For an event stream that the layer let through: what ends it when the
// sign-in it stands on ends (null without an authentication state), or
// the layer's refusal when that sign-in has ended since.
boost::asio::awaitable<std::variant<std::shared_ptr<StreamEnd>, http::Response>> stream_end(
    const AppState& state, const http::Request& request, std::shared_ptr<ports::Timer> timer);

// One request through the layer: authenticate, then `next` when let through.
boost::asio::awaitable<http::Response> require_auth(AppState state, http::Request request,
                                                    const http::Handler& next);

// 429 {"error":"too many login attempts","retry_after_secs":n} with
// "retry-after: n"; shared with sign-in.
http::Response too_many_attempts_response(std::uint64_t seconds);

// A compact JSON answer (members sorted by name) with content type
// "application/json".
http::Response json_answer(unsigned status, std::string body);

}  // namespace corvane::web::auth
