// The outbound HTTP/1.1 client every caller of the service shares: chargers
// on the LAN, vendor clouds, the VRM portal, GX pairing and release feeds.
//
//   net::Client client({.timer = timer, .timeout = 5s});
//   auto r = co_await client.send({.url = "http://192.0.2.7/api/status"});
//   if (!r) ... r.error().text()           // stage, method, URL (no query)
//   auto body = co_await r->read_all();    // capped while it is read
//
// One connection per exchange, closed when the response is read to its end or
// dropped. No proxy, no redirects (a 3xx comes back like any status), no
// headers but the ones given. Time is bounded on the Timer port: a connect
// limit for name resolution, TCP connect and the TLS handshake, and an
// overall limit from the start of the connect to the end of the body.
// Destroying a Response, or cancelling the coroutine that awaits the client,
// closes the socket. A Response is read on the executor (strand) that sent it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "ports/clock.hpp"

namespace corvane::net {

// The largest answer body a charger or cloud may send, checked while reading.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// The largest response head (status line and headers).
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// The most of an answer held unparsed at once: a head, a chunk line or a
// trailer within kMaxHeadBytes, and one read beyond it. A peer whose chunk
// line or trailer never ends fails the exchange there (Stage::Body) instead
// of growing the buffer.
inline constexpr std::size_t kMaxUnparsedBytes = kMaxHeadBytes + 16 * 1024;

// Where an exchange failed. Resolve, Connect and Tls together mean that no
// connection was established; the request was never sent.
enum class Stage { Url, Resolve, Connect, Tls, Send, Head, Body, TooLarge, TimedOut, Status, Decode };

class HttpError {
 public:
  HttpError(Stage stage, std::string text) : stage_(stage), text_(std::move(text)) {}

  Stage stage() const { return stage_; }
  // The whole text: method and URL without its query, the stage and the
  // cause. Never a header or a body.
  const std::string& text() const { return text_; }
  // No connection was made: resolve, connect or TLS handshake failed.
  bool not_established() const {
    return stage_ == Stage::Resolve || stage_ == Stage::Connect || stage_ == Stage::Tls;
  }
  bool timed_out() const { return stage_ == Stage::TimedOut; }
  // Which time limit ended a Stage::TimedOut error.
  enum class Limit : std::uint8_t { None, Overall, Stall, Rate };
  Limit limit() const { return limit_; }
  HttpError& with_limit(Limit l) {
    limit_ = l;
    return *this;
  }
  // The time ran out before a connection was established: the connect
  // limit (a Stage::Connect error) or the exchange's own limit while it was
  // still connecting.
  bool connect_timed_out() const { return connect_timed_out_; }
  HttpError& with_connect_timeout() {
    connect_timed_out_ = true;
    return *this;
  }
  // The HTTP status of a Stage::Status error (0 for any other stage).
  int status() const { return status_; }
  HttpError& with_status(int s) {
    status_ = s;
    return *this;
  }

 private:
  Stage stage_;
  std::string text_;
  int status_ = 0;
  bool connect_timed_out_ = false;
  Limit limit_ = Limit::None;
};

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Trust anchors of TLS connections.
struct TrustAnchors {
  bool system_store = true;      // the system's CA store
  std::vector<std::string> pem;  // further anchors, PEM text (a test CA, a server's own certificate)
};

// Replaces the trust-store check of the server's certificate when set: gets
// the chain as sent by the server (DER, leaf first) and the host of the URL,
// returns whether it is accepted. Host-name checking is then the hook's
// business too.
using CertificateCheck =
    std::function<bool(const std::vector<std::string>& der_chain, std::string_view host)>;

struct ClientOptions {
  std::shared_ptr<ports::Timer> timer;  // required
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // connect to end of body
  Headers default_headers;                    // sent with every request, before its own
  // Host names (as written in URLs, lower case) answered by these addresses
  // instead of name resolution, tried in order with the URL's port.
  std::map<std::string, std::vector<boost::asio::ip::address>> pinned;
  std::size_t body_cap = kMaxAnswerBytes;
  TrustAnchors trust;
  CertificateCheck certificate_check;
};

// A request body read piece by piece while it is sent: the next piece, an
// empty one at its end, or the reason it broke off (the request then fails
// at Stage::Send with that reason).
using BodySource = std::function<boost::asio::awaitable<Result<std::string, std::string>>()>;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://; host name, IPv4 or [IPv6]
  Headers headers;
  std::string body;  // sent with content-length when not empty (or when the method is POST/PUT/PATCH)
  // Replaces `body` when set: streamed with this content-length, or chunked
  // when the length is not known.
  BodySource body_source;
  std::optional<std::uint64_t> body_length;
  std::optional<std::chrono::milliseconds> timeout;  // overrides the client's overall limit
  // Replaces the overall limit when set: it then ends with the response
  // head (connect, the request and its body, the wait for the answer), and
  // the body is read for as long as it lasts.
  std::optional<std::chrono::milliseconds> head_timeout;
  // With head_timeout: the body then ends when no byte of it arrives for
  // this long (a stall), however long the whole body takes.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // With head_timeout: the body also ends when less than `bytes` of it
  // arrive within a window, the windows counted one after another from the
  // head: a trickle that never stalls still ends.
  struct RateFloor {
    std::uint64_t bytes = 0;
    std::chrono::milliseconds window{60'000};
  };
  std::optional<RateFloor> min_rate;
  std::optional<std::chrono::milliseconds> connect_timeout;  // overrides the client's connect limit
  std::optional<std::size_t> body_cap;                       // overrides the client's body cap
};

class Exchange;

// A response whose status and headers have arrived; the body is still on the
// wire. Read it whole, chunk by chunk, or drop it (destroy the Response).
class Response {
 public:
  explicit Response(std::shared_ptr<Exchange> ex);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  std::string_view reason() const;
  // The body length the head announced, if it announced one.
  std::optional<std::uint64_t> content_length() const;
  // The first header of that name (any letter case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  const Headers& headers() const;

  // The rest of the body, at most the cap in total.
  boost::asio::awaitable<Result<std::string, HttpError>> read_all();
  // The next piece of the body, at most kMaxChunkBytes; an empty string at
  // its end. A shorter piece is all that had arrived.
  static constexpr std::size_t kMaxChunkBytes = 16 * 1024;
  boost::asio::awaitable<Result<std::string, HttpError>> read_chunk();
  // Closes the connection at once.
  void drop();

 private:
  std::shared_ptr<Exchange> ex_;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request; returns when the status line and headers are read.
  boost::asio::awaitable<Result<Response, HttpError>> send(Request request);
  // Sends, reads the whole body; statuses 400–599 fail as Stage::Status.
  boost::asio::awaitable<Result<std::pair<int, std::string>, HttpError>> fetch(Request request);

  const ClientOptions& options() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// "{METHOD} {scheme}://{authority}{path}" of a URL, its query and fragment
// left out: how error texts name a request.
std::string describe_request(std::string_view method, std::string_view url);

// The host of an http(s) or ws(s) URL as ClientOptions::pinned keys it (lower
// case, IPv6 literals without brackets); none when the URL cannot be read.
std::optional<std::string> url_host(std::string_view url);

// Where an http(s) URL leads, in one form for every way of writing it:
// scheme, host (lower case), port (the scheme's default written out) and
// path without trailing "/" ("http://H/" and "http://h:80" give the same
// text); none when the URL cannot be read.
std::optional<std::string> url_destination(std::string_view url);

}  // namespace corvane::net
