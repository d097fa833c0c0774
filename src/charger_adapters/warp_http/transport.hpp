// The WARP transport over the shared outbound HTTP/WebSocket client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "charger_adapters/warp_http/http.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters::warp {

// Requests and the stream bounded by `timeout` (connect to end of answer;
// the WebSocket upgrade too). With `pinned` not empty the origin's host is
// reached at those addresses only. Fails with "Invalid WARP address" when
// pinning is asked for an origin that does not parse.
AppResult<std::shared_ptr<WarpTransport>> make_net_transport(const std::string& base_url,
                                                             std::chrono::milliseconds timeout,
                                                             std::vector<boost::asio::ip::address> pinned,
                                                             std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::charger_adapters::warp
