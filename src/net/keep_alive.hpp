// Kept connections for a client that talks to one server often (the
// management proxy to the service's own web server): instead of one
// connection per exchange, a connection whose answer was read to its end
// (and that neither side asked to close) serves the next exchange with the
// same scheme, host and port. An idle connection is closed when the server
// closes it or sends anything unasked, and after `idle_time` to twice that.
// A request without a streamed body and of an idempotent method is sent once
// more, on a new connection, when a kept connection fails before any byte of
// the answer (the server closed it just then).
#pragma once

#include <chrono>
#include <cstddef>

#include "net/http_client.hpp"

namespace corvane::net {

struct KeepAlive {
  std::size_t max_idle = 0;  // idle connections kept at most; 0: none
  std::chrono::milliseconds idle_time{15'000};
};

// Makes `client` keep connections; call it before the first exchange.
void keep_connections(Client& client, KeepAlive settings);

}  // namespace corvane::net
