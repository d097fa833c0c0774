// The management listener and its reverse proxy: requests that the GX's nginx
// forwards from the Control Panel route go on to the service's own HTTPS
// server, which keeps all its authentication. The proxy admits only loopback
// callers and ordinary methods, bounds concurrency (8 exchanges, of which
// bodies still coming in take half at most) and request bodies (100 MiB, at a
// minimum rate), strips hop-by-hop and forwarding headers (all but
// "x-real-ip", which it marks as its own: forwarded_client.hpp), answers "/id"
// and the old "/login.htm" itself, and streams bodies both ways: requests
// frame by frame, responses through a 2-frame channel.
//
//   auto state = std::make_shared<ProxyState>(...);
//   auto failure = co_await serve_management(listener, state);  // ends only on failure
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
// The longest request head.
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;

// The management listener's connections: a request head must arrive within
// kHeadDeadline of its first byte, and the first byte within kIdleDeadline
// (of the accept or of the last answer); each read of a body and each write
// of an answer may wait kIdleDeadline. A connection holds kHeadLimit bytes
// and one read of a request it has not parsed yet at most: a chunk line or
// trailer that never ends is answered 400. At most kMaxConnections are
// open: a new one closes another that is not in an exchange with the
// service, the first of: one draining what its client still sends after
// its answer, the longest idle after a request, the oldest without a
// request (or with its head still coming) for kNewcomerGrace, the request
// body whose next bytes are due soonest (of those not ahead of their
// minimum rate), a body ahead of its rate. A request whose whole body has
// come is in its exchange. A connection newer than kNewcomerGrace is never
// closed for room: while one is open and nothing else can go, the new
// connection waits to be accepted. Only when every connection is in an
// exchange (the permits bound them) is the new one closed itself.
inline constexpr std::chrono::seconds kHeadDeadline{10};
inline constexpr std::chrono::seconds kIdleDeadline{60};
inline constexpr std::size_t kMaxConnections = 32;
// A new connection has this long to send its request before it counts as
// silent.
inline constexpr std::chrono::seconds kNewcomerGrace{1};
// A request body must keep up with kBodyMinRate after kBodyGrace: the
// listener waits for its first n + 1 bytes no longer than kBodyGrace +
// n / kBodyMinRate in all (a sign-in body of some 100 bytes: 10 s), or the
// connection is closed.
inline constexpr std::chrono::seconds kBodyGrace{10};
inline constexpr std::uint64_t kBodyMinRate = 4096;  // bytes a second
// Requests whose body is still coming in (beyond kBodySettle after the head
// for a short body): at most kBodiesPerClient for one client (the address
// nginx saw, else the peer's), and kBodiesAtOnce in all, so that the other
// exchanges keep their permits. A client over its share is answered 503; one
// more when all are taken closes the one whose next bytes are due soonest
// (a body that keeps well ahead of the minimum rate is not the one closed).
inline constexpr std::chrono::milliseconds kBodySettle{250};
inline constexpr std::size_t kBodiesPerClient = 2;
inline constexpr std::size_t kBodiesAtOnce = kPermits / 2;

struct ManagementListenerLimits {
  std::chrono::milliseconds head_deadline = kHeadDeadline;
  std::chrono::milliseconds idle_deadline = kIdleDeadline;
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds newcomer_grace = kNewcomerGrace;
  std::chrono::milliseconds body_grace = kBodyGrace;
  std::uint64_t body_min_rate = kBodyMinRate;
  std::chrono::milliseconds body_settle = kBodySettle;
  std::size_t bodies_per_client = kBodiesPerClient;
  std::size_t bodies_at_once = kBodiesAtOnce;
};

using IdentityQuery = std::function<std::optional<ProducerIdentity>()>;

struct ProxyState {
  std::shared_ptr<net::Client> client;
  std::string upstream_base;  // "https://localhost:<web port>/"
  std::shared_ptr<runtime::Semaphore> permits = std::make_shared<runtime::Semaphore>(kPermits);
  std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(true);
  std::filesystem::path marker_path;
  IdentityQuery identity;
  std::shared_ptr<ports::Timer> timer;
  // Sent with every proxied request (management_proxy_mark of the web
  // server's key); none when empty.
  std::string mark;
  // The most a request body may hold.
  std::uint64_t body_limit = kBodyLimit;
};

// The upstream HTTPS client: `certificate_der` is its only trust anchor, the
// name "localhost" is verified and reaches 127.0.0.1 without the resolver,
// connects within 5 s, follows no redirect, keeps up to kPermits connections
// open between exchanges (each closed after 15 to 30 s idle, or when the web
// server closes it). The error says what was wrong with the certificate.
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

// Where the listener keeps the exchange permit of a request whose body is
// still coming, so that it can give it back the moment it closes that
// request for another's room; the exchange with the service ends with it
// (defined with the listener).
class BodyPermit;

// A request as the management listener received it; its body is read on
// demand, frame by frame.
struct IncomingRequest {
  std::string method;
  std::string target;
  net::Headers headers;
  net::BodySource body;  // null: the request has no body
  // Holds the exchange's permit while the body is sent upstream (none: the
  // exchange keeps its permit itself).
  std::shared_ptr<BodyPermit> body_permit;
};

struct OutgoingResponse {
  int status = 200;
  net::Headers headers;
  std::string body;                        // the proxy's own answers, or a short upstream body
  std::shared_ptr<StreamedBody> streamed;  // or the upstream's body, as it comes
  // The exchange's concurrency permit while a short upstream body held in
  // `body` is passed on (a streamed body's task holds its own).
  std::optional<runtime::SemaphorePermit> permit;
};

// The management listener's reading of a request head: `bytes` parsed as a
// connection parses them (64 KiB header limit, any body length declared);
// none when the head is malformed or not complete.
std::optional<IncomingRequest> parse_management_head(std::string_view bytes);

// The checks of a request's peer, method and target, in the proxy's order:
// the status of the proxy's own answer (403, 405, 400, or 303 to "/" for
// the old login page), or the upstream URL.
std::variant<int, std::string> screen_management_target(std::string_view upstream_base,
                                                        std::string_view method, std::string_view target,
                                                        std::optional<boost::asio::ip::address> peer);

// The headers sent upstream: the forwarding rules, "host" and
// "content-length" removed, "x-real-ip" kept and `mark` added (when not
// empty); and the declared length. None (413) when a content-length is
// over `body_limit`.
struct UpstreamHeaders {
  net::Headers headers;
  std::optional<std::uint64_t> length;
};
std::optional<UpstreamHeaders> prepare_upstream_headers(const net::Headers& headers, std::string_view mark,
                                                        std::uint64_t body_limit = kBodyLimit);

boost::asio::awaitable<OutgoingResponse> proxy_to_management_upstream(
    std::shared_ptr<ProxyState> state, IncomingRequest request, std::optional<boost::asio::ip::address> peer);

// Serves HTTP/1.1 on `listener`, every method and path to the proxy, each
// connection as a task of its own that may outlive the call. Returns the
// failure text when accepting fails.
boost::asio::awaitable<std::string> serve_management(boost::asio::ip::tcp::acceptor& listener,
                                                     std::shared_ptr<ProxyState> state,
                                                     ManagementListenerLimits limits = {});

}  // namespace corvane::gx_management::proxy
