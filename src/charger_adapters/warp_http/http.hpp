// The WARP charger's HTTP JSON API with Digest authentication. WarpClient is
// the only sender of HTTP requests to the charger; the adapter and its
// telemetry task share it. One request per charger is in flight at a time:
// the cached challenge's lock is held for each whole request.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "charger_adapters/warp_http/digest.hpp"
#include "core/error.hpp"
#include "ports/charger.hpp"
#include "runtime/mutex.hpp"

namespace corvane::charger_adapters::warp {

// The largest answer body read from the charger.
inline constexpr std::size_t kWarpBodyCap = 1024 * 1024;

struct WarpHttpRequest {
  std::string_view method;                     // "GET" or "POST"
  std::string url;                             // origin followed by the path
  const std::string* body = nullptr;           // POST only, sent as application/json
  const std::string* authorization = nullptr;  // the Digest answer, when computed
};

struct WarpHttpAnswer {
  unsigned status = 0;
  // The "www-authenticate" header; none when missing.
  std::optional<std::string> www_authenticate;
  // The body when it was asked for and read whole within the cap.
  std::optional<std::string> body;
};

// One message of the telemetry stream. Pings are answered by the transport.
struct WarpStreamMessage {
  enum class Kind : std::uint8_t { Text, Binary, Closed, Failed };
  Kind kind = Kind::Closed;
  std::string text;
};

class WarpStreamConnection {
 public:
  virtual ~WarpStreamConnection() = default;
  // The next message, without a time limit.
  virtual boost::asio::awaitable<WarpStreamMessage> next() = 0;
  // Sends a ping, also while `next` waits; false when it could not be sent.
  virtual boost::asio::awaitable<bool> ping() { co_return true; }
  // The pongs received so far (counted while `next` waits).
  virtual std::uint64_t pongs() const { return 0; }
};

// How the client reaches the charger. The production transport is the
// shared outbound HTTP/WebSocket client; tests put their own in its place.
class WarpTransport {
 public:
  virtual ~WarpTransport() = default;
  // One exchange; none when no status line arrived in time. The body is read
  // only when `read_body` is set.
  virtual boost::asio::awaitable<std::optional<WarpHttpAnswer>> exchange(const WarpHttpRequest& request,
                                                                         bool read_body) = 0;
  // Opens the WebSocket at `ws_url` ("ws://host[:port]/ws"); the errors are
  // the stream's own texts ("WARP WebSocket connection timed out", "WARP
  // WebSocket connection failed", ...).
  virtual boost::asio::awaitable<AppResult<std::unique_ptr<WarpStreamConnection>>> connect_stream(
      const std::string& ws_url, const std::optional<std::string>& authorization) = 0;
};

struct WarpClientSettings {
  std::string base_url;  // without trailing "/"
  std::string username;
  std::string password;
  std::chrono::milliseconds timeout{3000};
};

class WarpClient {
 public:
  WarpClient(WarpClientSettings settings, std::shared_ptr<WarpTransport> transport);

  // GET without a body, POST with `body` as compact JSON. Gives the parsed
  // body of a GET and null for a POST (whose answer body is not read).
  boost::asio::awaitable<AppResult<nlohmann::json>> request(
      std::string_view path, const std::optional<nlohmann::json>& body,
      const std::optional<ports::PreparedWrite>& permit);

  // The authorization for GET "/ws" from the cached challenge; none when no
  // challenge is cached.
  boost::asio::awaitable<AppResult<std::optional<std::string>>> websocket_authorization();

  // Empties the cached challenge.
  boost::asio::awaitable<void> forget_challenge();

  // Whether the charger's latest answer was a refusal of the user name and
  // password (HTTP 401 to a request that answered its challenge, or that
  // the settings give no user name for); cleared by an accepted request.
  bool credentials_refused() const { return credentials_refused_.load(); }

  const std::string& base_url() const { return settings_.base_url; }
  std::chrono::milliseconds timeout() const { return settings_.timeout; }
  WarpTransport& transport() { return *transport_; }

 private:
  AppResult<std::string> authorize(DigestChallenge& challenge, std::string_view method, std::string_view path,
                                   std::string_view body) const;

  WarpClientSettings settings_;
  std::shared_ptr<WarpTransport> transport_;
  runtime::Mutex<std::optional<DigestChallenge>> challenge_;
  std::atomic<bool> credentials_refused_{false};
};

}  // namespace corvane::charger_adapters::warp
