// GET /api/pricing/vrm, POST /api/pricing/vrm/connect and POST
// /api/pricing/vrm/disconnect: the VRM pricing connection as the operator
// sees it. The handlers read the request, pick the GX broker over which the
// service may discover the Portal ID, call the VRM pricing service and answer
// with fixed statuses and messages; the service does every check and keeps
// every state. A connect runs inside its request and is dropped with it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "vrm/discovery.hpp"
#include "vrm/errors.hpp"
#include "vrm/service.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::pricing {

boost::asio::awaitable<http::Response> status(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> connect(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> disconnect(AppState state, const http::Request& req);

inline constexpr std::string_view kVrmUnavailable =
    "VRM pricing is unavailable. Check Corvane's data directory and restart.";

// The GX broker discovery may use: the MQTT broker with the pairing in
// effect while the GX MQTT integration is on, else the GX's address on port
// 1883 without credentials.
vrm::GxBrokerSettings discovery_endpoint(const config::Config& config);

// The compact status JSON, members in their fixed order; a rate that is not
// a finite number is null.
std::string status_json(const vrm::VrmStatus& status);

// The error kind's status with {"error","portal_id_required"}.
http::Response error_response(vrm::VrmError error);

}  // namespace corvane::web::pricing
