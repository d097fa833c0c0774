// The management listener and its reverse proxy: requests that the GX's nginx
// forwards from the Control Panel route go on to the service's own HTTPS
// server, which keeps all its authentication. The proxy admits only loopback
// callers and ordinary methods, bounds concurrency (8 exchanges) and request
// bodies (100 MiB), strips hop-by-hop and forwarding headers, answers "/id"
// and the old "/login.htm" itself, and streams bodies both ways: requests
// frame by frame, responses through a 2-frame channel.
//
//   auto state = std::make_shared<ProxyState>(...);
//   auto failure = co_await serve_management(listener, state);  // ends only on failure
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "gx_management/service_slot.hpp"
#include "net/http_client.hpp"
#include "ports/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"

namespace corvane::gx_management::proxy {

// The same as nginx's client_max_body_size 100m.
inline constexpr std::uint64_t kBodyLimit = 104'857'600;
inline constexpr std::size_t kPermits = 8;

using IdentityQuery = std::function<std::optional<ProducerIdentity>()>;

struct ProxyState {
  std::shared_ptr<net::Client> client;
  std::string upstream_base;  // "https://localhost:<web port>/"
  std::shared_ptr<runtime::Semaphore> permits = std::make_shared<runtime::Semaphore>(kPermits);
  std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(true);
  std::filesystem::path marker_path;
  IdentityQuery identity;
  std::shared_ptr<ports::Timer> timer;
};

// The upstream HTTPS client: `certificate_der` is its only trust anchor, the
// name "localhost" is verified and reaches 127.0.0.1 without the resolver,
// connects within 5 s, follows no redirect. The error says what was wrong
// with the certificate.
Result<std::shared_ptr<net::Client>, std::string> make_upstream_client(std::string_view certificate_der,
                                                                       std::shared_ptr<ports::Timer> timer);

// Removes the headers named in "connection" and the fixed hop-by-hop set.
void strip_hop_by_hop_headers(net::Headers& headers);
// strip_hop_by_hop_headers, then "x-forwarded-*" and "forwarded".
void strip_forwarding_headers(net::Headers& headers);

// One response frame or the end of the body (an empty frame), or the error
// that ended it.
struct BodyFrame {
  std::string data;
  std::optional<std::string> error;
  std::optional<runtime::SemaphorePermit> slot;  // the channel's room, freed with the frame
};

// The client-facing end of a streamed response body.
struct StreamedBody {
  runtime::mpsc::UnboundedReceiver<BodyFrame> frames;
};

// A request as the management listener received it; its body is read on
// demand, frame by frame.
struct IncomingRequest {
  std::string method;
  std::string target;
  net::Headers headers;
  net::BodySource body;  // null: the request has no body
};

struct OutgoingResponse {
  int status = 200;
  net::Headers headers;
  std::string body;                        // the proxy's own answers
  std::shared_ptr<StreamedBody> streamed;  // or the upstream's body
};

boost::asio::awaitable<OutgoingResponse> proxy_to_management_upstream(
    std::shared_ptr<ProxyState> state, IncomingRequest request, std::optional<boost::asio::ip::address> peer);

// Serves HTTP/1.1 on `listener`, every method and path to the proxy, each
// connection as a task of its own that may outlive the call. Returns the
// failure text when accepting fails.
boost::asio::awaitable<std::string> serve_management(boost::asio::ip::tcp::acceptor& listener,
                                                     std::shared_ptr<ProxyState> state);

}  // namespace corvane::gx_management::proxy
