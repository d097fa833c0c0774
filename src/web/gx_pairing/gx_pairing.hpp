// GET, POST and DELETE /api/gx/pairing: the GX broker pairing of the saved
// broker settings, pairing and forgetting. The target always comes from the
// configuration in force, never from the request. A change runs as a task of
// its own that finishes, re-application of the runtime settings included,
// even when the client goes away.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::gx_broker {
struct PairingStatus;
class PairingError;
}  // namespace corvane::gx_broker

namespace corvane::web::gx_pairing {

boost::asio::awaitable<http::Response> status(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> pair(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> forget(AppState state, const http::Request& req);

// The compact JSON answers: the status with its members in their fixed
// order, and {"code","error"} for a pairing error.
std::string status_json(const gx_broker::PairingStatus& status);
http::Response error_response(const gx_broker::PairingError& error);

}  // namespace corvane::web::gx_pairing
