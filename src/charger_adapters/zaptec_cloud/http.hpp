// ZaptecClient: the one way to the Zaptec cloud API. It logs in with the
// OAuth2 password grant of an API service account, keeps the bearer token
// until 30 s before the lifetime the cloud announced, starts requests at
// least 250 ms after the previous one ended (token requests 1 s apart) and
// refuses every request for a while after a 429 or 5xx answer (30 s,
// doubling to 300 s, or the cloud's Retry-After when longer).
//
//   auto answer = co_await client.request(Method::Get, "/api/chargers/{id}/state");
//   // AppError::Api with a complete sentence, or the JSON body (none when empty)
//
// No lock of its own: the adapter calls it under its state lock, so one
// request runs at a time. Texts never carry the password, the login form or
// the token. Redirects are not followed; TLS is checked against the trust
// anchors given (the system store in production).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters::zaptec {

// The production origin of the cloud API.
inline constexpr std::string_view kZaptecOrigin = "https://api.zaptec.com";

struct ZaptecClientSettings {
  std::string base_url;  // https origin without trailing "/"
  std::string username;
  std::string password;
  std::chrono::milliseconds timeout{10'000};  // one whole exchange
  std::string user_agent;
  net::TrustAnchors trust;  // the system store unless a test adds its CA
};

enum class Method { Get, Post };

class ZaptecClient {
 public:
  ZaptecClient(ZaptecClientSettings settings, std::shared_ptr<const ports::Clock> clock,
               std::shared_ptr<ports::Timer> timer);

  // One request to base_url + path (obtaining a token first when needed),
  // with `body` as JSON; `permit` is checked right before sending. The JSON
  // of a 2xx answer, none for an empty one; a 400/409/422 answer to
  // ".../sendCommand/507" whose Code (or code) is 528 counts as success.
  boost::asio::awaitable<AppResult<std::optional<nlohmann::json>>> request(
      Method method, std::string path, std::optional<nlohmann::json> body = std::nullopt,
      const ports::PreparedWrite* permit = nullptr);

  // What the pacing and the login stand at (tests and diagnostics).
  ports::MonoTime next_request_at() const { return next_request_at_; }
  ports::MonoTime backoff_until() const { return backoff_until_; }
  std::uint64_t backoff_secs() const { return backoff_secs_; }
  bool has_token() const { return token_.has_value(); }
  // Whether the latest token request was refused (HTTP 400 or 401: the
  // user name or password); cleared by a token the account gave.
  bool credentials_refused() const { return credentials_refused_; }
  // Whether the latest answer to a request was HTTP 404: the account holds
  // nothing at the path asked for.
  bool answered_not_found() const { return answered_not_found_; }
  ports::MonoTime token_expires_at() const { return token_expires_at_; }

 private:
  boost::asio::awaitable<AppResult<void>> gate(const ports::PreparedWrite* permit);
  boost::asio::awaitable<AppResult<void>> obtain_token(const ports::PreparedWrite* permit);
  boost::asio::awaitable<void> sleep_until(ports::MonoTime at);
  // After an exchange: the in-flight mark off and the spacing pushed, unless
  // no connection was made.
  void account(bool connected, bool token_request);
  // The answer's status and body turned into the result.
  boost::asio::awaitable<AppResult<std::optional<nlohmann::json>>> read_response(net::Response& response,
                                                                                 bool command_507);

  ZaptecClientSettings settings_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  net::Client http_;
  std::optional<std::string> token_;
  ports::MonoTime token_expires_at_;
  ports::MonoTime next_request_at_;
  ports::MonoTime token_not_before_;
  ports::MonoTime backoff_until_;
  std::uint64_t backoff_secs_ = 30;
  bool request_in_flight_ = false;
  bool credentials_refused_ = false;
  bool answered_not_found_ = false;
};

// A Retry-After value in whole seconds: decimal digits with an optional
// leading "+", fitting 32 bits; none for anything else (dates included).
std::optional<std::uint32_t> parse_retry_after(std::string_view text);

}  // namespace corvane::charger_adapters::zaptec
