// The handshake of one accepted connection (the listener's own: included by
// the listener's sources only, as it brings the TLS stream): the first
// byte decides between the plain-HTTP answer and the TLS handshake, all of
// it under one deadline. Every arrival of the client's bytes is reported,
// so that the handshake that has waited longest for its next byte can give
// its place up to a new connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ports/clock.hpp"
#include "web/tls/tls_stream.hpp"

namespace corvane::web::tls {

inline constexpr std::string_view kListenerTarget = "corvane::web::tls";

// DEBUG "rejected web connection" with the address and the error.
void reject(const boost::asio::ip::tcp::endpoint& peer, const std::string& error);

// Lets the connection limits close a connection from any thread, in its
// handshake or once established: the close runs on the connection's strand,
// and only while the connection is there. A close asked for before the
// connection has attached happens as it attaches.
class Closer : public std::enable_shared_from_this<Closer> {
 public:
  // On the connection's strand; false when a close was already asked for.
  bool attach(boost::asio::any_io_executor strand, boost::asio::ip::tcp::socket* socket);
  // On the connection's strand: the socket has moved (into a TLS stream).
  void retarget(boost::asio::ip::tcp::socket* socket);
  // On the connection's strand, before the socket goes.
  void detach();
  // From any thread.
  void request();
  bool requested() const;

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::optional<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // used on the strand only
};

// Runs the handshake of the accepted `socket` under the handshake deadline:
// true when it is established, false when the connection was answered as
// plain HTTP, refused, closed by the peer, given up for another (`closer`)
// or timed out. The TLS stream goes into `stream` (the socket with it) once
// the client's first bytes call for a TLS handshake; `progress` is called
// each time the client's bytes arrive.
boost::asio::awaitable<bool> run_handshake(boost::asio::ip::tcp::socket& socket, std::unique_ptr<TlsStream>& stream,
                                           boost::asio::ssl::context& tls,
                                           const boost::asio::ip::tcp::endpoint& peer, ports::Timer& timer,
                                           Closer& closer, const std::function<void()>& progress);

}  // namespace corvane::web::tls
