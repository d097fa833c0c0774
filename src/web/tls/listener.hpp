// The HTTPS listener: accepts TCP connections, runs each connection's
// handshake (or plain-HTTP redirect) in a task of its own with at most 64 in
// flight, and serves HTTP/1.1 over every established TLS connection with the
// application handler. Beast and SSL stay inside the listener's sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ports/clock.hpp"
#include "web/http/message.hpp"
#include "web/tls/identity.hpp"

namespace corvane::web::tls {

inline constexpr std::size_t kMaxPendingHandshakes = 64;
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

struct ListenerOptions {
  std::shared_ptr<ports::Timer> timer;  // null: the system timers
  std::size_t max_pending_handshakes = kMaxPendingHandshakes;
  // How long an established connection may take to send a request head
  // (and, between requests, stay idle) before it is closed.
  std::chrono::seconds idle_timeout{60};
  // The largest request body the listener reads (the largest route limit);
  // each route applies its own smaller limit.
  std::size_t max_body = 104'857'600;
  // The largest body read for a request path (null: max_body for all), so
  // that a client cannot make the service hold a large body for a path
  // that never takes one, before authentication has even run.
  std::function<std::size_t(std::string_view path)> body_limit_for;
};

// Serves until cancelled. `app` receives every request with the client
// address attached (the client-address layer is applied per connection).
boost::asio::awaitable<void> serve_https(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<TlsServerConfig> tls, http::Handler app,
                                         ListenerOptions options = {});

}  // namespace corvane::web::tls
