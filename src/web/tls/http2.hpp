// HTTP/2 on an established connection (the listener's own: included by the
// listener's sources only): the framing (http2_session.hpp) over the TLS
// stream, each stream's request served in a task of its own through the one
// request path (exchange.hpp), while one reader takes the client's bytes and
// one writer sends what is due.
//
// Time bounds: with no stream open (or a header block begun and not ended)
// the connection ends after the idle timeout without a byte from the
// client; a stream's body may wait that long for each of its pieces (and,
// for a request without sign-in, the whole body its own deadline); a stream
// whose answer the client takes nothing of for that long is reset; a write
// that makes no progress for that long ends the connection.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/tls/connection.hpp"

namespace corvane::web::tls::listener_detail {

// Serves the connection until it ends, then closes it. `received` holds
// what the client has sent already (its connection preface first).
boost::asio::awaitable<void> serve_http2(const ConnectionContext& c, ConnectionDeadline& deadline,
                                         std::string_view received);

}  // namespace corvane::web::tls::listener_detail
