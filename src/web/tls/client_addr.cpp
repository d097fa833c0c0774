/*
 * Formats a connection's peer endpoint as text and copies its address and port into requests.
 */
#include "web/tls/client_addr.hpp"

#include <fmt/format.h>

namespace corvane::web::tls {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string TlsClientAddr::to_string() const {
  return fmt::format("TlsClientAddr({})", endpoint_text(peer));
}

void attach_client_addr(const TlsClientAddr* connection, http::Request& request) {
  if (!connection) return;
  auto a = connection->peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  request.client_ip = a.to_string();
  request.client_port = connection->peer.port();
}

}  // namespace corvane::web::tls
