// Inside the outbound client: URL parsing, the time-limit watchdog and the
// connection set-up shared by HTTP exchanges and WebSockets. Included only by
// the client's own sources (it brings in Beast and Asio's SSL).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/result.hpp"
#include "net/any_stream.hpp"
#include "net/http_client.hpp"

namespace corvane::net::detail {

struct Url {
  bool tls = false;
  std::string host;  // without brackets; lower case for names
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query, "/" at least
};

Result<Url, std::string> parse_url(std::string_view url, bool websocket);

// Calls `on_fire` once after `d` on the Timer unless disarmed first. Runs on
// the executor (strand) it was armed on; disarm there too.
class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { disarm(); }

  void arm(const boost::asio::any_io_executor& ex, std::shared_ptr<ports::Timer> timer,
           std::chrono::milliseconds d, std::function<void()> on_fire);
  void disarm();
  bool fired() const { return state_ ? state_->fired : fired_copy_; }

  struct State {
    boost::asio::cancellation_signal signal;
    std::function<void()> on_fire;
    bool fired = false;
    bool done = false;
  };

 private:
  std::shared_ptr<State> state_;
  bool fired_copy_ = false;
};

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// One connection: being set up, then established as plain or TLS stream.
struct Link {
  explicit Link(const boost::asio::any_io_executor& ex) : resolver(ex), raw(ex) {}
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::ip::tcp::socket raw;
  std::optional<PlainStream> plain;
  std::optional<TlsStream> tls;
  std::string host;  // for the certificate hook
  const CertificateCheck* check = nullptr;

  // Stops whatever is in progress and closes the socket.
  void abort();
  boost::asio::ip::tcp::socket& socket();
  // The established stream, plain or TLS, for reads and writes.
  AnyStream stream() { return tls ? AnyStream(*tls) : AnyStream(*plain); }
};

}  // namespace corvane::net::detail

namespace corvane::net {

class ConnectionPool;

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  ClientOptions options;
  std::shared_ptr<ConnectionPool> pool;  // null: one connection per exchange
  std::shared_ptr<boost::asio::ssl::context> tls_context;  // made on first use

  // The TLS context with the trust anchors, made on the first TLS connection.
  // Reading the system trust store parses every certificate in it: CPU work
  // of tens to hundreds of milliseconds (seconds on a loaded machine), so it
  // runs on the blocking pool and before a connection's time limits start,
  // which bound the peer and the network, not this device.
  boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>, std::string>> context();
  // Makes the TLS context ready for a connection to `url` (nothing for a
  // plain one): called before an exchange arms its time limits.
  boost::asio::awaitable<Result<void, HttpError>> prepare(const detail::Url& url, std::string_view what);

  // Resolves (or takes the pinned addresses), connects to each address in
  // turn and, for TLS, shakes hands; bounded by `connect_limit` (the caller's
  // overall watchdog runs meanwhile and may abort the link).
  boost::asio::awaitable<Result<void, HttpError>> establish(detail::Link& link, const detail::Url& url,
                                                            std::string_view what,
                                                            std::chrono::milliseconds connect_limit,
                                                            const bool& overall_fired);
};

}  // namespace corvane::net
