// The peer address of an HTTPS connection, given to every request of that
// connection and made a request value by the client-address layer.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "web/http/message.hpp"

namespace corvane::web::tls {

struct TlsClientAddr {
  boost::asio::ip::tcp::endpoint peer;

  // "TlsClientAddr(192.168.1.5:50321)", an IPv6 address in brackets.
  std::string to_string() const;
};

// "192.168.1.5:50321" or "[::1]:50321".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

// Puts the connection's client address into the request (replacing one
// already there); without connection information the request is unchanged.
void attach_client_addr(const TlsClientAddr* connection, http::Request& request);

}  // namespace corvane::web::tls
