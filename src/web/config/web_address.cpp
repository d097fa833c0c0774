#include "web/config/web_address.hpp"

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "runtime/listen.hpp"

namespace corvane::web::config_api {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kAfterRestart = "so Corvane could not answer there after its next start";

}  // namespace

std::optional<asio::ip::address> web_bind_address(const std::string& host) {
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return asio::ip::address(v4);
  if (host.find('%') == std::string::npos) {
    auto v6 = asio::ip::make_address_v6(host, ec);
    if (!ec) return asio::ip::address(v6);
  }
  return std::nullopt;
}

std::uint16_t effective_web_port(const AppState& state, const config::Config& next) {
  const auto& instance = state.startup->instance;
  return instance ? instance->instance.web_port : next.web.port;
}

AppResult<void> check_web_listener(const asio::any_io_executor& executor, const std::string& host,
                                   std::uint16_t port, std::uint16_t current_port) {
  const auto address = web_bind_address(host).value_or(asio::ip::address_v4::loopback());
  const bool own_port = port == current_port;
  // The listener closes as soon as the result goes.
  auto tried = runtime::bind_listener(executor, asio::ip::tcp::endpoint(address, own_port ? 0 : port));
  if (tried) return {};
  switch (tried.error().value()) {
    case EADDRINUSE:
      return Err(AppError::validation(
          "web.port", fmt::format("Port {} is already in use on this device by another program, {}. "
                                  "Choose another port.",
                                  port, kAfterRestart)));
    case EACCES:
      return Err(AppError::validation(
          "web.port", fmt::format("Port {} is kept for programs with system privileges on this device, {}. "
                                  "Choose a port from 1024 up.",
                                  port, kAfterRestart)));
    case EADDRNOTAVAIL:
      return Err(AppError::validation(
          "web.host", fmt::format("{} is not an address of this device, {}. Choose 0.0.0.0 (every address of "
                                  "this device) or one of its own addresses.",
                                  host, kAfterRestart)));
    default:
      return Err(AppError::validation(
          own_port ? "web.host" : "web.port",
          fmt::format("Corvane cannot listen at {} port {} on this device ({}), {}.", address.to_string(), port,
                      tried.error().message(), kAfterRestart)));
  }
}

AppResult<void> check_web_address(const asio::any_io_executor& executor, const AppState& state,
                                  const config::Config& next) {
  const std::uint16_t port = effective_web_port(state, next);
  if (next.web.host == state.host && port == state.port) return {};
  return check_web_listener(executor, next.web.host, port, state.port);
}

}  // namespace corvane::web::config_api
