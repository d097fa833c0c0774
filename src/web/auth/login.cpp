#include "web/auth/login.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "config/web_account_copy.hpp"
#include "logging/log.hpp"
#include "web/auth/auth_state.hpp"
#include "web/auth/credentials.hpp"
#include "web/auth/require_auth.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::auth {

namespace {

struct LoginBody {
  static constexpr std::string_view kBodyName = "LoginBody";
  std::string username;
  std::string password;
  bool remember_me = false;

  static config::ReadResult<LoginBody> from_json_body(http::JsonFields& f) {
    auto username = f.required<std::string>("username");
    if (!username) return Err(std::move(username).error());
    auto password = f.required<std::string>("password");
    if (!password) return Err(std::move(password).error());
    LoginBody body{std::move(*username), std::move(*password), false};
    // Absent means false; present, it must be a boolean (null is refused).
    if (f.contains("remember_me")) {
      auto remember = f.required<bool>("remember_me");
      if (!remember) return Err(std::move(remember).error());
      body.remember_me = *remember;
    }
    return body;
  }
};

http::Response with_cookie(http::Response res, std::string cookie) {
  res.headers.add("set-cookie", std::move(cookie));
  return res;
}

}  // namespace

std::string session_cookie(std::string_view name, std::string_view token, std::uint64_t max_age) {
  return fmt::format("{}={}; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age={}", name, token, max_age);
}

std::string clearing_cookie(std::string_view name) {
  return fmt::format("{}=; HttpOnly; Secure; Path=/; Max-Age=0; SameSite=Strict", name);
}

boost::asio::awaitable<http::Response> login(AppState state, const http::Request& request) {
  if (!request.client_ip) co_return http::text_response(500, "Missing the connection's peer address");
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(*request.client_ip, ec);
  if (ec) co_return http::text_response(500, "Missing the connection's peer address");

  auto body = http::read_json_body<LoginBody>(request);
  if (!body) co_return body.error().response();

  AuthState& auth = *state.auth;
  const bool enabled = co_await auth.is_enabled();
  if (!enabled) co_return http::json_text_response(200, R"({"auth":"disabled","ok":true})");
  if (setup_required(state)) co_return http::json_text_response(409, R"({"error":"setup_required"})");

  // Right after start-up the check whether the stored hash is the built-in
  // password may still run. A login that proves it with that very password
  // meets the setup mode the check is about to start, not a session.
  const bool builtin_password = body->password == config::DEFAULT_WEB_PASSWORD;
  // A browser signs in afresh in a second tab with the cookie of its first
  // (or after its session ended): a cookie this service gave vouches for it.
  std::optional<std::string> earlier;
  if (auto cookie = request.headers.text("cookie")) {
    if (auto value = find_cookie_value(*cookie, auth.cookie_name)) earlier = std::string(*value);
  }
  const bool vouched = earlier && auth.vouches(*earlier);
  std::optional<std::string> no_digest;
  auto outcome = co_await auth.verify_credentials(ip, std::move(body->username), std::move(body->password),
                                                  std::move(no_digest), vouched);
  if (outcome.kind == VerifyOutcome::Kind::Locked || outcome.kind == VerifyOutcome::Kind::Busy) {
    co_return too_many_attempts_response(outcome.wait_secs);
  }
  if (outcome.kind == VerifyOutcome::Kind::Invalid) {
    co_return http::json_text_response(401, R"({"error":"invalid credentials"})");
  }
  if (builtin_password && config::web_password_check() != config::WebPasswordCheck::NotDefault) {
    co_return http::json_text_response(409, R"({"error":"setup_required"})");
  }

  // The session of the cookie of an earlier tab ends with the new one's
  // start, so that signing out in any tab signs out all of them.
  const std::uint64_t max_age = body->remember_me ? kRememberMeMaxAge : kSessionMaxAge;
  auto token = co_await auth.issue_session(max_age, std::move(earlier));
  if (!token) {
    LOG_ERROR("corvane::web::auth", "failed to issue session token",
              logging::display("error", token.error().debug_string()));
    co_return http::json_text_response(500, R"({"error":"session unavailable"})");
  }
  http::Response res;
  res.body = std::string(kLoginOkBody);
  co_return with_cookie(std::move(res), session_cookie(auth.cookie_name, *token, max_age));
}

boost::asio::awaitable<http::Response> logout(AppState state, const http::Request& request) {
  AuthState& auth = *state.auth;
  if (auto cookie = request.headers.text("cookie")) {
    if (auto token = find_cookie_value(*cookie, auth.cookie_name)) {
      std::string value(*token);
      co_await auth.end_session(std::move(value));
    }
  }
  http::Response res;
  res.body = std::string(kLoginOkBody);
  co_return with_cookie(std::move(res), clearing_cookie(auth.cookie_name));
}

}  // namespace corvane::web::auth
