// The outbound WebSocket client (ws:// and wss://), on the HTTP client's
// connector: the same pinning, trust anchors, certificate hook and limits.
//
//   auto ws = co_await net::connect_websocket(client, "ws://192.0.2.9/ws", {});
//   while (true) {
//     auto m = co_await ws->read();
//     if (!m || m->kind == net::WsKind::Closed) break;
//   }
//
// TCP_NODELAY is set. Pings are answered with their payload while reading;
// pongs are counted. Reads keep no deadline of their own (callers race them
// against their own limits); the handshake is bounded by the connect limit
// plus the overall limit of the client (or the ones given here).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "net/http_client.hpp"

namespace corvane::net {

// The most a server's answer to the handshake may take (its head, a body of
// a refusal, and what follows in the same reads).
inline constexpr std::size_t kMaxHandshakeBytes = 2 * kMaxHeadBytes;

struct WsOptions {
  Headers headers;                                             // extra handshake headers
  std::size_t message_cap = kMaxAnswerBytes;                   // a longer message ends the connection
  std::size_t frame_cap = kMaxAnswerBytes;                     // a longer single frame ends the connection
  std::optional<std::chrono::milliseconds> connect_timeout;    // overrides the client's connect limit
  std::optional<std::chrono::milliseconds> handshake_timeout;  // overrides the client's overall limit
  bool keep_alive = false;                                     // TCP keep-alive on the socket
};

enum class WsKind { Text, Binary, Closed };

struct WsMessage {
  WsKind kind = WsKind::Closed;
  std::string data;  // for Closed: the close reason, if any
  // For Closed: the peer sent a close frame (else the stream just ended).
  bool close_frame = false;
};

class WebSocketImpl;

class WebSocket {
 public:
  explicit WebSocket(std::unique_ptr<WebSocketImpl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next message; Closed when the peer closed or the stream ended.
  boost::asio::awaitable<Result<WsMessage, HttpError>> read();
  boost::asio::awaitable<Result<void, HttpError>> write_text(std::string_view text);
  boost::asio::awaitable<Result<void, HttpError>> write_binary(std::string_view bytes);
  boost::asio::awaitable<Result<void, HttpError>> ping(std::string_view payload);
  // Sends a close frame (normal closure) and ends the connection.
  boost::asio::awaitable<void> close();
  // Closes the socket at once; a pending read ends with an error.
  void abort();

  // Pongs received so far (answers to our pings or unsolicited).
  std::uint64_t pongs() const;
  std::string last_pong() const;

 private:
  std::unique_ptr<WebSocketImpl> impl_;
};

boost::asio::awaitable<Result<WebSocket, HttpError>> connect_websocket(Client& client, std::string url,
                                                                       WsOptions options = {});

}  // namespace corvane::net
