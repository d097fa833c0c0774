/*
 * Opens a WebSocket over a link made by the HTTP client's connector, then carries messages, pings
 * and the closing handshake over it. connect_websocket runs the steps in a fixed order: check the
 * URL, prepare, arm the time limit, establish the link, upgrade it, and only then hand out a
 * WebSocket. The public methods forward to one implementation object on the heap, which keeps its
 * address when the WebSocket is moved, because callbacks hold pointers to it. Its `closed` flag is
 * the shared end state: once set, read() answers Closed without touching the stream.
 */
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "net/connector.hpp"

namespace corvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

class WebSocketImpl {
 public:
  WebSocketImpl(const asio::any_io_executor& ex, std::string what) : link(ex), what(std::move(what)) {}
  // The watchdog's callback holds a raw pointer to this object, so it is disarmed before anything
  // is torn down.
  ~WebSocketImpl() {
    handshake_limit.disarm();
    link.abort();
  }

  // Declared before `ws`: members are destroyed in reverse order, so the stream running over this
  // link goes first.
  detail::Link link;
  std::string what;
  detail::Watchdog handshake_limit;
  // Set by the watchdog just before it aborts the link, which lets connect_websocket tell a
  // timeout from a network failure.
  bool handshake_fired = false;
  // Over the link's own stream, plain or TLS, which stays in the link.
  std::optional<websocket::stream<AnyStream>> ws;
  beast::flat_buffer buffer;
  std::uint64_t pongs = 0;
  std::string last_pong;
  bool closed = false;
  bool close_frame = false;  // the peer's close frame arrived

  void abort() { link.abort(); }

  HttpError error(Stage stage, const boost::system::error_code& ec) const {
    const char* name = stage == Stage::Send   ? "sending failed"
                       : stage == Stage::Head ? "handshake failed"
                                              : "reading failed";
    // An oversized message becomes Stage::TooLarge whatever stage the caller passed in.
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return HttpError(Stage::TooLarge, fmt::format("{}: message is larger than the limit", what));
    }
    return HttpError(stage, fmt::format("{}: {}: {}", what, name, ec.message()));
  }

  void configure(websocket::stream<AnyStream>& ws, const WsOptions& o) {
    ws.read_message_max(o.message_cap);
    // Each message goes out as a single frame.
    ws.auto_fragment(false);
    // Beast runs this callback only from within a read, so pongs are counted and a close frame is
    // noticed only while somebody is reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        ++pongs;
        last_pong = std::string(payload);
      } else if (kind == websocket::frame_type::close) {
        close_frame = true;
      }
    });
    ws.set_option(websocket::stream_base::decorator([headers = o.headers](websocket::request_type& req) {
      // set() replaces, so of two headers with the same name only the last is sent.
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
  }

  asio::awaitable<Result<WsMessage, HttpError>> read_from(websocket::stream<AnyStream>& ws) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A close frame ends the read with "closed", or with the error of the
    // closing that follows it when the peer drops the connection first.
    if (ec == websocket::error::closed || (ec && close_frame)) {
      closed = true;
      co_return WsMessage{WsKind::Closed, std::string(ws.reason().reason.c_str()), true};
    }
    // The connection ended without a close frame: this too is an end and not an error, but there
    // is no reason to pass on. The test comes after the one above, which would otherwise lose the
    // peer's reason when a drop follows its close frame.
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout) {
      closed = true;
      co_return WsMessage{WsKind::Closed, {}};
    }
    // Any other failure is reported once as an error; since `closed` is set, the next read()
    // answers Closed.
    if (ec) {
      closed = true;
      abort();
      co_return Err(error(Stage::Body, ec));
    }
    WsMessage m;
    m.kind = ws.got_text() ? WsKind::Text : WsKind::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  // `data` is not copied, so its bytes must live until the write completes. Beast allows one write
  // at a time on a stream, so callers must await one before starting the next.
  asio::awaitable<Result<void, HttpError>> write_to(websocket::stream<AnyStream>& ws, std::string_view data,
                                                    bool text) {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err(error(Stage::Send, ec));
    co_return Result<void, HttpError>{};
  }

  asio::awaitable<Result<void, HttpError>> ping_to(websocket::stream<AnyStream>& ws,
                                                   std::string_view payload) {
    // A control frame carries at most 125 bytes of payload: a 200-byte ping is cut to its first
    // 125.
    const auto cut = payload.substr(0, std::min<std::size_t>(payload.size(), 125));
    websocket::ping_data pd(cut.data(), cut.size());
    auto [ec] = co_await ws.async_ping(pd, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(error(Stage::Send, ec));
    co_return Result<void, HttpError>{};
  }

  asio::awaitable<void> close_on(websocket::stream<AnyStream>& ws) {
    // The closing handshake is skipped when a read has already seen the end or abort() was called.
    // Its result does not matter, as the link is aborted either way.
    if (!closed && ws.is_open()) {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    closed = true;
    abort();
  }
};

WebSocket::WebSocket(std::unique_ptr<WebSocketImpl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete WebSocketImpl.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<Result<WsMessage, HttpError>> WebSocket::read() {
  if (impl_->closed) co_return WsMessage{WsKind::Closed, {}};
  co_return co_await impl_->read_from(*impl_->ws);
}

asio::awaitable<Result<void, HttpError>> WebSocket::write_text(std::string_view text) {
  co_return co_await impl_->write_to(*impl_->ws, text, true);
}

asio::awaitable<Result<void, HttpError>> WebSocket::write_binary(std::string_view bytes) {
  co_return co_await impl_->write_to(*impl_->ws, bytes, false);
}

asio::awaitable<Result<void, HttpError>> WebSocket::ping(std::string_view payload) {
  co_return co_await impl_->ping_to(*impl_->ws, payload);
}

asio::awaitable<void> WebSocket::close() {
  if (impl_->ws) co_await impl_->close_on(*impl_->ws);
}

void WebSocket::abort() {
  // Marked first, so a later read() answers Closed and a later close() sends no close frame.
  impl_->closed = true;
  impl_->abort();
}

std::uint64_t WebSocket::pongs() const {
  return impl_->pongs;
}
std::string WebSocket::last_pong() const {
  return impl_->last_pong;
}

asio::awaitable<Result<WebSocket, HttpError>> connect_websocket(Client& client, std::string url_text,
                                                                WsOptions options) {
  auto exec = co_await asio::this_coro::executor;
  auto& impl = client.impl();
  const auto& o = impl.options;
  const std::string what = describe_request("GET", url_text);
  auto url = detail::parse_url(url_text, true);
  if (!url) co_return Err(HttpError(Stage::Url, fmt::format("{}: invalid URL: {}", what, url.error())));

  // The trust store is read (once) before the handshake's time limit starts.
  if (auto ready = co_await impl.prepare(*url, what); !ready) co_return Err(std::move(ready).error());
  auto ws = std::make_unique<WebSocketImpl>(exec, what);
  WebSocketImpl* raw = ws.get();
  // One limit spans connecting and the upgrade, with a shorter one for connecting inside it. With
  // the client's defaults, a connect that takes 8 s of its 10 s leaves 22 s of the 30 s for the
  // upgrade.
  ws->handshake_limit.arm(exec, o.timer, options.handshake_timeout.value_or(o.timeout), [raw] {
    raw->handshake_fired = true;
    raw->abort();
  });
  auto est = co_await impl.establish(
      ws->link, *url, what, options.connect_timeout.value_or(o.connect_timeout), ws->handshake_fired);
  // On this and every later early return, destroying `ws` disarms the watchdog and aborts the
  // link.
  if (!est) co_return Err(std::move(est).error());
  boost::system::error_code ignored;
  // The error code overload keeps a refused option from throwing; the connection goes on without
  // it.
  if (options.keep_alive) ws->link.socket().set_option(asio::socket_base::keep_alive(true), ignored);

  ws->ws.emplace(ws->link.stream());
  // Must precede the handshake, since the decorator adds its headers to the upgrade request.
  ws->configure(*ws->ws, options);
  // The handshake's answer is read into a buffer of Beast's own that grows
  // with it: its size is bounded here.
  ws->ws->next_layer().limit_reads(kMaxHandshakeBytes);
  auto [ec] =
      co_await ws->ws->async_handshake(url->host_header, url->target, asio::as_tuple(asio::use_awaitable));
  ws->handshake_limit.disarm();
  // The two specific causes are tested before `ec`, because each also makes the handshake fail and
  // would otherwise be reported as a plain Stage::Head error.
  if (ws->handshake_fired)
    co_return Err(HttpError(Stage::TimedOut, fmt::format("{}: handshake timed out", what)));
  if (ws->ws->next_layer().read_limit_reached()) {
    co_return Err(HttpError(Stage::TooLarge, fmt::format("{}: handshake answer is larger than {} bytes", what,
                                                         kMaxHandshakeBytes)));
  }
  if (ec) co_return Err(ws->error(Stage::Head, ec));
  // The read limit was meant for the handshake alone; from here message_cap bounds each message.
  ws->ws->next_layer().limit_reads(std::nullopt);
  co_return WebSocket(std::move(ws));
}

}  // namespace corvane::net
