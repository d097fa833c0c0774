// PUT /api/setup/configuration: the authenticated re-run of the wizard's
// charger and GX steps on a configured system. Never touches the web
// account; every successful edit ends in an orderly restart.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::setup {

inline constexpr std::string_view kEditRefused = "Finish initial setup or wait for restart";

// 200 {"boot_id","ok":true,"redirect":"/","restart_pending":true}; 409
// {"error":kEditRefused} while setup is required or a restart is pending;
// 400 field errors; the save's own refusals unchanged; the body reader's
// plain-text refusals before the setup lock is taken.
boost::asio::awaitable<http::Response> edit_configuration(AppState state, const http::Request& req);

}  // namespace corvane::web::setup
