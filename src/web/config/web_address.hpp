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
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::config_api {

// The address the web server binds for a configured host text, as
// config::web_listen_host chooses it: the address the text names, else the
// loopback address.
boost::asio::ip::address web_bind_address(const std::string& host);

// The web port a saved configuration takes effect with: a named instance
// keeps its own.
std::uint16_t effective_web_port(const AppState& state, const config::Config& next);

// A TCP socket listening on this device (in this network namespace).
struct TcpListener {
  boost::asio::ip::address address;  // an IPv4-mapped IPv6 address as IPv4
  std::uint16_t port = 0;
  // An IPv6 listener that takes no IPv4 connections. Where the kernel does
  // not say (the /proc tables), false: a listener on :: then counts as one
  // that takes IPv4 as well.
  bool v6only = false;
  std::uint64_t inode = 0;  // the socket's inode, as /proc/<pid>/fd names it
};

// The device's TCP listeners: from the kernel's socket diagnostics, else
// from /proc/net/tcp and /proc/net/tcp6. None when neither can be read.
std::optional<std::vector<TcpListener>> tcp_listeners();
std::optional<std::vector<TcpListener>> tcp_listeners_from_diag();
std::optional<std::vector<TcpListener>> tcp_listeners_from_proc();
// The listeners (state LISTEN) of one /proc/net/tcp or tcp6 text; none when
// a line of it cannot be read.
std::optional<std::vector<TcpListener>> parse_proc_net_tcp(std::string_view text);

// Whether `held` keeps the web server from listening at `address` on the
// listener's port. The web server listens at :: for IPv4 as well.
bool listener_blocks(const TcpListener& held, const boost::asio::ip::address& address);

// Whether the service could listen at `host`:`port` after a restart, tried
// by opening a listener there as the web server does (address reuse, then
// closed at once). A port that a listener of another program holds on an
// address that `host` covers answers AppError::Validation on "web.port"
// naming the port (a port that outgoing connections alone use is free for
// a listener once they end); a port that needs privileges the service
// lacks likewise; an address this device does not have, or a link-local
// one, on "web.host". The service holds `current_port` itself, so on it
// the address is tried on a port the system chooses, and the listeners of
// other programs on that port are looked up instead.
AppResult<void> check_web_listener(const boost::asio::any_io_executor& executor, const std::string& host,
                                   std::uint16_t port, std::uint16_t current_port);

// check_web_listener for the web address that `next` takes effect with,
// when it differs from the one the service listens at now.
AppResult<void> check_web_address(const boost::asio::any_io_executor& executor, const AppState& state,
                                  const config::Config& next);

}  // namespace corvane::web::config_api
