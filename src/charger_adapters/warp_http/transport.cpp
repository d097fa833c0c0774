/*
 * Carries WARP requests and the event stream over the shared network client. make_net_transport
 * turns time-out, body cap and pinned addresses into client options and hands them to a
 * NetTransport, which owns the client. Its exchange reduces a response to the parts a
 * WarpHttpAnswer holds, and connect_stream opens a WebSocket through the same client and wraps it
 * in a NetStream. Network errors are flattened on the way: no answer becomes nullopt, and a failed
 * read becomes a message of kind Failed.
 */
#include "charger_adapters/warp_http/transport.hpp"

#include <boost/url/parse.hpp>

#include "core/ascii_text.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"

namespace corvane::charger_adapters::warp {
namespace {

namespace asio = boost::asio;

class NetStream final : public WarpStreamConnection {
 public:
  explicit NetStream(net::WebSocket ws) : ws_(std::move(ws)) {}

  asio::awaitable<WarpStreamMessage> next() override {
    auto m = co_await ws_.read();
    // A read error is handed on as a message, so the reader handles it in the same switch as text
    // and close.
    if (!m) co_return WarpStreamMessage{WarpStreamMessage::Kind::Failed, {}};
    switch (m->kind) {
      case net::WsKind::Text:
        co_return WarpStreamMessage{WarpStreamMessage::Kind::Text, std::move(m->data)};
      case net::WsKind::Binary:
        co_return WarpStreamMessage{WarpStreamMessage::Kind::Binary, {}};
      case net::WsKind::Closed:
        break;
    }
    co_return WarpStreamMessage{WarpStreamMessage::Kind::Closed, {}};
  }

  // True says only that the ping was sent; its answer shows as a change in pongs().
  asio::awaitable<bool> ping() override { co_return static_cast<bool>(co_await ws_.ping("corvane")); }
  std::uint64_t pongs() const override { return ws_.pongs(); }

 private:
  net::WebSocket ws_;
};

class NetTransport final : public WarpTransport {
 public:
  NetTransport(net::ClientOptions options, std::chrono::milliseconds timeout)
      : client_(std::move(options)), timeout_(timeout) {}

  // Empty only when no response came at all; an error status such as 401 is still an answer, with
  // its www-authenticate header kept.
  asio::awaitable<std::optional<WarpHttpAnswer>> exchange(const WarpHttpRequest& request,
                                                          bool read_body) override {
    net::Request r;
    r.method = std::string(request.method);
    r.url = request.url;
    if (request.body) {
      r.headers.emplace_back("content-type", "application/json");
      r.body = *request.body;
    }
    if (request.authorization) r.headers.emplace_back("authorization", *request.authorization);
    auto response = co_await client_.send(std::move(r));
    if (!response) co_return std::nullopt;
    WarpHttpAnswer answer;
    answer.status = static_cast<unsigned>(response->status());
    if (auto h = response->header("www-authenticate")) answer.www_authenticate = std::string(*h);
    // The body is read only if wanted and the status is 200 to 299. When that read fails, the
    // answer still goes back with its status and no body text.
    if (read_body && answer.status >= 200 && answer.status <= 299) {
      auto body = co_await response->read_all();
      if (body) answer.body = std::move(*body);
    } else {
      response->drop();
    }
    co_return answer;
  }

  asio::awaitable<AppResult<std::unique_ptr<WarpStreamConnection>>> connect_stream(
      const std::string& ws_url, const std::optional<std::string>& authorization) override {
    net::WsOptions options;
    if (authorization) options.headers.emplace_back("authorization", *authorization);
    // Both caps are equal, so a message of the full permitted size may also arrive as a single
    // frame.
    options.message_cap = kWarpBodyCap;
    options.frame_cap = kWarpBodyCap;
    options.connect_timeout = timeout_;
    options.handshake_timeout = timeout_;
    options.keep_alive = true;
    auto ws = co_await net::connect_websocket(client_, ws_url, std::move(options));
    if (!ws) {
      // Timed out only when no connection was made in time; a handshake
      // that fails, however, is a failed connection.
      co_return Err(AppError::api(ws.error().connect_timed_out() ? "WARP WebSocket connection timed out"
                                                                 : "WARP WebSocket connection failed"));
    }
    co_return std::unique_ptr<WarpStreamConnection>(std::make_unique<NetStream>(std::move(*ws)));
  }

 private:
  net::Client client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

AppResult<std::shared_ptr<WarpTransport>> make_net_transport(const std::string& base_url,
                                                             std::chrono::milliseconds timeout,
                                                             std::vector<asio::ip::address> pinned,
                                                             std::shared_ptr<ports::Timer> timer) {
  net::ClientOptions options;
  options.timer = std::move(timer);
  options.connect_timeout = timeout;
  options.timeout = timeout;
  options.body_cap = kWarpBodyCap;
  // The origin is parsed only when there is something to pin; without pins a malformed `base_url`
  // is not noticed here.
  if (!pinned.empty()) {
    auto url = boost::urls::parse_absolute_uri(base_url);
    if (!url || !url->has_authority() || url->host().empty())
      return Err(AppError::api("Invalid WARP address").refusal());
    // Host names ignore case, so the key is stored in lower case. host_address() also leaves off
    // the brackets of an IPv6 literal.
    std::string host = ascii_lower(url->host_address());
    options.pinned.emplace(std::move(host), std::move(pinned));
  }
  return std::shared_ptr<WarpTransport>(std::make_shared<NetTransport>(std::move(options), timeout));
}

}  // namespace corvane::charger_adapters::warp
