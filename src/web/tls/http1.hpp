// HTTP/1.1 on an established connection (the listener's own: included by
// the listener's sources only, as it brings Beast): requests one after the
// other, each head read with Beast's tokenizer and limits straight into
// the request the application sees, each answer written byte for byte as
// Beast's serializer would.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "web/tls/connection.hpp"

namespace corvane::web::tls::listener_detail {

// Serves the connection's requests until it ends, then closes it (with a
// TLS close unless a request body was left unread). `buffer` holds what the
// client has sent already.
boost::asio::awaitable<void> serve_http1(const ConnectionContext& c, ConnectionDeadline& deadline,
                                         boost::beast::flat_buffer& buffer);

}  // namespace corvane::web::tls::listener_detail
