/*
 * Sends the JSON requests and answers Digest challenges, with at most two exchanges per request. A
 * request takes the lock on the cached challenge, signs with it when there is one, and on a 401
 * stores the newly offered challenge and sends again. Since the lock stays held across the network
 * waits, nonce counts go out in the order in which they were raised. The WebSocket authorization
 * is drawn from the same cache and spends counts of the same nonce.
 */
#include "charger_adapters/warp_http/http.hpp"

#include <fmt/format.h>

namespace corvane::charger_adapters::warp {
namespace {

bool has_control_character(std::string_view s) {
  // Bytes are read as unsigned: as a signed char, 0xC3 would be negative and count as below 0x20.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Visible ASCII, space and tab only.
bool is_visible_header(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The answer of a status outside 2xx: the charger's refusal for a 4xx.
AppError status_error(unsigned status) {
  auto error = status == 404 ? AppError::api(
                                   "WARP returned HTTP 404. Check that the address is a WARP2 Pro "
                                   "or WARP3 Pro charger.")
                             : AppError::api(fmt::format("WARP returned HTTP {}", status));
  if (refusing_status(static_cast<int>(status))) error = std::move(error).refusal();
  return error;
}

}  // namespace

WarpClient::WarpClient(WarpClientSettings settings, std::shared_ptr<WarpTransport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

// Const for the client, yet it raises the nonce count in `challenge`. Callers pass the locked
// cache entry itself; with a copy, the next request would repeat a count under the same nonce.
AppResult<std::string> WarpClient::authorize(DigestChallenge& challenge, std::string_view method,
                                             std::string_view path, std::string_view body) const {
  // Named because DigestRequest holds only views; the string must live until the digest is
  // computed.
  const std::string cnonce = fresh_cnonce();
  auto value =
      digest_authorization(challenge, {settings_.username, settings_.password, method, path, body, cnonce});
  if (!value) return Err(AppError::serialization("Unable to authenticate with WARP"));
  if (has_control_character(*value)) return Err(AppError::api("Invalid WARP authentication response"));
  return std::move(*value);
}

boost::asio::awaitable<AppResult<nlohmann::json>> WarpClient::request(
    std::string_view path, const std::optional<nlohmann::json>& body,
    const std::optional<ports::PreparedWrite>& permit) {
  // Serialised once, so an auth-int digest covers exactly the bytes that are sent. `hashed_body`
  // and the request point into this string, which must outlive both attempts.
  std::optional<std::string> body_text;
  if (body) body_text = body->dump();
  const std::string_view method = body_text ? "POST" : "GET";
  const std::string_view hashed_body = body_text ? std::string_view(*body_text) : std::string_view();

  auto challenge = co_await challenge_.lock();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Asked before each sending, since the wait for the lock or for a first 401 takes time.
    if (permit) {
      if (auto ok = permit->check(); !ok) co_return Err(ok.error());
    }
    std::optional<std::string> authorization;
    if (*challenge) {
      auto value = authorize(**challenge, method, path, hashed_body);
      if (!value) co_return Err(value.error());
      authorization = std::move(*value);
    }
    WarpHttpRequest request{method, settings_.base_url + std::string(path), body_text ? &*body_text : nullptr,
                            authorization ? &*authorization : nullptr};
    auto answer = co_await transport_->exchange(request, !body_text);
    // Without an answer, the cached challenge and credentials_refused_ stay as they were.
    if (!answer) co_return Err(AppError::api("WARP did not answer or timed out. Check its address."));

    if (answer->status == 401 && !settings_.username.empty()) {
      // Emptied before the checks, so each error return below leaves no challenge behind and the
      // next request starts unsigned.
      challenge->reset();
      // A 401 refuses the request, whatever its challenge says.
      if (!answer->www_authenticate || !is_visible_header(*answer->www_authenticate)) {
        co_return Err(AppError::api("Missing WARP Digest challenge").refusal());
      }
      auto fresh = parse_normalised_challenge(*answer->www_authenticate);
      if (!fresh) co_return Err(AppError::api("Invalid WARP Digest challenge").refusal());
      // A first 401 to an unsigned request merely delivers the challenge. One to a signed request
      // is retried only if the server calls the nonce stale; on the second attempt even that ends
      // the request.
      if (attempt == 2 || (authorization && !fresh->stale)) {
        credentials_refused_ = true;
        co_return Err(AppError::api("WARP authentication rejected").refusal());
      }
      // authorize raises the count before use, so the first answer to this nonce carries 1.
      fresh->nonce_count = 0;
      *challenge = std::move(*fresh);
      continue;
    }
    if (answer->status == 403) challenge->reset();
    // Any other answer took the credentials; a 401 here came without a user
    // name to answer its challenge with.
    credentials_refused_ = answer->status == 401;
    if (answer->status < 200 || answer->status > 299) co_return Err(status_error(answer->status));
    if (body_text) co_return nlohmann::json(nullptr);
    if (!answer->body) co_return Err(AppError::api("Invalid WARP JSON response"));
    // The last argument turns exceptions off: malformed text gives a discarded value instead.
    auto parsed = nlohmann::json::parse(*answer->body, nullptr, false);
    if (parsed.is_discarded()) co_return Err(AppError::api("Invalid WARP JSON response"));
    co_return parsed;
  }
  // Not reached: the second attempt always returns.
  co_return Err(AppError::api("WARP authentication rejected").refusal());
}

// Each value spends one nonce count, so a new handshake needs a new call. The digest covers the
// method and "/ws", so it fits no other request.
boost::asio::awaitable<AppResult<std::optional<std::string>>> WarpClient::websocket_authorization() {
  auto challenge = co_await challenge_.lock();
  if (!*challenge) co_return std::optional<std::string>();
  auto value = authorize(**challenge, "GET", "/ws", "");
  if (!value) co_return Err(value.error());
  co_return std::optional<std::string>(std::move(*value));
}

// Waits for a running request to finish, because that request holds the lock.
boost::asio::awaitable<void> WarpClient::forget_challenge() {
  auto challenge = co_await challenge_.lock();
  challenge->reset();
}

}  // namespace corvane::charger_adapters::warp
