// POST /api/setup/complete: the last step of the first-run wizard. Builds the
// new configuration with the account, saves it, counts the wizard's outcome
// for usage reports, consumes the setup reset marker and prepares the
// restart; the browser then signs in on "/login.html".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"
#include "web/setup/body.hpp"

namespace corvane::web::setup {

inline constexpr std::string_view kSetupResetMarker = "allow-setup";

// The marker beside the configuration file.
std::filesystem::path setup_reset_marker_path(const std::filesystem::path& config_path);

// The 403 message naming the marker's path.
std::string local_reset_message(const std::filesystem::path& marker);

// 200 {"boot_id","ok":true,"redirect":"/login.html","restart_pending":true,
// "restart_required":true}; 400 field errors; 403 local_reset_required; 409
// {"error":"setup_already_completed","ok":false}; the save's own refusals
// unchanged; the body reader's plain-text refusals.
boost::asio::awaitable<http::Response> setup_complete(AppState state, const http::Request& req);

}  // namespace corvane::web::setup
