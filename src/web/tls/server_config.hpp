// The TLS server configuration behind its opaque handle; only the listener's
// translation units include this (it pulls in Asio's SSL support).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "web/tls/identity.hpp"

namespace corvane::web::tls {

class TlsServerConfig {
 public:
  TlsServerConfig() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
};

}  // namespace corvane::web::tls
