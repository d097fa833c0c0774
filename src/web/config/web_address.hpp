// Whether the web server could listen where a saved configuration moves it.
// A web port that another program holds (nginx holds 80 and 443 on a GX),
// or a bind address that is not one of this device's, would leave the
// service without a web surface after its next start; the owner would need
// a shell to get back in. The saves refuse such an address while the
// service still answers at its current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::config_api {

// The address the web server binds for a configured host text: an IPv4
// literal, else an IPv6 literal (without brackets); none for anything else
// (the server then falls back to 127.0.0.1).
std::optional<boost::asio::ip::address> web_bind_address(const std::string& host);

// The web port a saved configuration takes effect with: a named instance
// keeps its own.
std::uint16_t effective_web_port(const AppState& state, const config::Config& next);

// Whether the service could listen at `host`:`port` after a restart, tried
// by opening a listener there as the web server does (address reuse, then
// closed at once). A port in use answers AppError::Validation on "web.port"
// naming the port; a port that needs privileges the service lacks likewise;
// an address this device does not have, on "web.host". Only a port other
// than `current_port` is tried: the service holds that one itself, so on it
// only the address is tried (on a port the system chooses).
AppResult<void> check_web_listener(const boost::asio::any_io_executor& executor, const std::string& host,
                                   std::uint16_t port, std::uint16_t current_port);

// check_web_listener for the web address that `next` takes effect with,
// when it differs from the one the service listens at now.
AppResult<void> check_web_address(const boost::asio::any_io_executor& executor, const AppState& state,
                                  const config::Config& next);

}  // namespace corvane::web::config_api
