// Inside gx_broker: TLS client connections to the GX with a certificate pin
// as the only server-certificate check. Brings in Asio's SSL: included only
// by the module's own sources and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/result.hpp"
#include "gx_broker/pin.hpp"
#include "ports/clock.hpp"

namespace corvane::gx_broker {

// A TLS client configuration (TLS 1.2 and 1.3, no client certificate) whose
// only server-certificate check is `pin`; it keeps the pin alive.
struct PinnedContext {
  std::shared_ptr<CertificatePin> pin;
  boost::asio::ssl::context ssl;
  explicit PinnedContext(std::shared_ptr<CertificatePin> p);
};

// None and the OpenSSL error text when the configuration cannot be built.
Result<std::shared_ptr<PinnedContext>, std::string> pinned_client_config(std::shared_ptr<CertificatePin> pin);

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct TlsConnectFailure {
  enum class Stage { InvalidHost, Connect, Handshake };
  Stage stage;
  std::string text;
  bool timed_out = false;  // "connection timed out", "TLS handshake timed out", the system's or TLS text
};

struct TlsConnection {
  std::shared_ptr<PinnedContext> context;  // outlives the stream
  std::unique_ptr<TlsStream> stream;
};

// Connects to (host, port) and shakes hands, `host` as reachable_host gives
// it (no brackets). The TCP connection, resolving a name if needed, within
// `connect_limit`; the handshake within a further `handshake_limit`, both
// on `timer`. No SNI for an IP literal. Runs on a strand.
boost::asio::awaitable<Result<TlsConnection, TlsConnectFailure>> connect_pinned(
    std::string host, std::uint16_t port, std::shared_ptr<PinnedContext> context,
    std::shared_ptr<ports::Timer> timer, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds handshake_limit);

}  // namespace corvane::gx_broker
