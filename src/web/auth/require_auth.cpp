/*
 * Decides from a request's method, path and headers whether it may go on, and builds the answer
 * when it may not. `authenticate` settles what it can without waiting; a session not live in the
 * published view, or usable Basic credentials, go on to `authenticate_later`, which asks the
 * session store first and the password check last. An empty Decision lets the request through, a
 * filled one is the answer to send. `refuse` shapes a refusal to the client: a redirect, a JSON
 * 401 or a Basic challenge. `stream_end` ties an event stream to the same cookie or credentials
 * after the request was let through.
 */
#include "web/auth/require_auth.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "config/model.hpp"
#include "config/web_account_copy.hpp"
#include "web/auth/auth_state.hpp"
#include "web/auth/credentials.hpp"

namespace corvane::web::auth {

namespace {

// Open in every state, setup pending or not. The array size must match the entries: one too many
// does not compile, while one too few leaves an empty entry, which would make an empty path
// public.
constexpr std::array<std::string_view, 16> kPublicPaths = {"/login",
                                                           "/login.html",
                                                           "/ui/login.html",
                                                           "/api/health",
                                                           "/api/ready",
                                                           "/api/login",
                                                           "/js/login.js",
                                                           "/favicon.svg",
                                                           "/favicon.ico",
                                                           "/surfaces.css",
                                                           "/login.css",
                                                           "/base.css",
                                                           "/apple-touch-icon.png",
                                                           "/js/theme-boot.js",
                                                           "/js/safe-redirect.js",
                                                           "/entry-journeys.css"};

// Open without a session only while setup is pending; afterwards "/" and the wizard need a sign-in
// like other pages. The size must match the entries here too.
constexpr std::array<std::string_view, 7> kSetupPaths = {"/",
                                                         "/index.html",
                                                         "/wizard.html",
                                                         "/api/setup/status",
                                                         "/api/setup/complete",
                                                         "/api/setup/test-gx",
                                                         "/api/config/schema"};

boost::asio::ip::address address_of(const std::optional<std::string>& ip) {
  if (ip) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(*ip, ec);
    if (!ec) return a;
  }
  return boost::asio::ip::address_v4::loopback();
}

// The refusal of a request; `why`: how the session of its cookie ended,
// when that is known, which the sign-in page is told.
http::Response refuse(const http::Request& r, bool had_cookie, std::optional<SignInEnd> why = std::nullopt) {
  const auto path = r.path();
  // One sign of a page load is enough: the fetch destination, an Accept header that names HTML, or
  // the path itself. A client that sends neither header is thus still redirected for "/" or
  // "/index.html".
  bool page = false;
  if (auto dest = r.headers.text("sec-fetch-dest"); dest && http::iequals(*dest, "document")) page = true;
  auto accept = r.headers.text("accept").value_or(std::string_view{});
  if (accept.find("text/html") != std::string_view::npos) page = true;
  if (path == "/" || path.ends_with(".html")) page = true;
  if (page) {
    // The page asked for travels along in `next`, query included, and is encoded because it
    // becomes a query value itself. An expired session on "/index.html?tab=2" gives
    // "/login?reason=expired&next=" followed by the encoded target.
    std::string target(path.empty() ? std::string_view("/") : path);
    if (r.target.find('?') != std::string::npos) {
      target += '?';
      target += r.query();
    }
    http::Response res;
    // 303 makes the browser fetch the sign-in page with GET, whatever method the refused request
    // had.
    res.status = 303;
    std::string location = "/login?";
    if (why) location += fmt::format("reason={}&", sign_in_end_name(*why));
    res.headers.set("location", location + "next=" + percent_encode(target));
    return res;
  }
  // A cookie or a Sec-Fetch header marks a script running in a browser. It gets JSON without
  // "www-authenticate", since that header would make the browser open its own password dialog;
  // other clients get the Basic challenge below.
  if (had_cookie || r.headers.contains("sec-fetch-site") || r.headers.contains("sec-fetch-mode") ||
      r.headers.contains("sec-fetch-dest")) {
    if (why) {
      return json_answer(401, fmt::format(R"({{"error":"unauthorized","login":"/login.html","reason":"{}"}})",
                                          sign_in_end_name(*why)));
    }
    return json_answer(401, R"({"error":"unauthorized","login":"/login.html"})");
  }
  http::Response res;
  res.status = 401;
  res.headers.set("www-authenticate", std::string(kBasicChallenge));
  return res;
}

}  // namespace

// Before the first snapshot is published `snap` is null, which counts as setup not pending.
bool setup_required(const AppState& state) {
  auto snap = state.snapshots.borrow();
  return snap && snap->driver_state == "SetupRequired";
}

// Compares the whole path, case included: "/login" is public, "/login/" is not.
bool is_public_path(std::string_view path) {
  return std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end();
}

std::span<const std::string_view> public_paths() {
  return kPublicPaths;
}

// Beyond the listed paths, scripts and styles match by prefix or ending, so "/ui/x.js" counts
// although it is not under "/js/".
bool is_setup_path(std::string_view path) {
  if (std::find(kSetupPaths.begin(), kSetupPaths.end(), path) != kSetupPaths.end()) return true;
  return path.starts_with("/js/") || path.starts_with("/css/") || path.ends_with(".css") ||
         path.ends_with(".js");
}

// The body is sent as given: the caller must pass finished JSON with its members already in order.
http::Response json_answer(unsigned status, std::string body) {
  http::Response res;
  res.status = status;
  res.headers.set("content-type", "application/json");
  res.body = std::move(body);
  return res;
}

http::Response too_many_attempts_response(std::uint64_t seconds) {
  auto res = json_answer(
      429, fmt::format(R"({{"error":"too many login attempts","retry_after_secs":{}}})", seconds));
  res.headers.set("retry-after", std::to_string(seconds));
  return res;
}

namespace {

// Returns a copy of its own, which can move into a coroutine and outlast the header it was read
// from.
std::optional<std::string> session_token(const AuthState& auth, const http::Request& request) {
  if (auto cookie = request.headers.text("cookie")) {
    if (auto v = find_cookie_value(*cookie, auth.cookie_name)) return std::string(*v);
  }
  return std::nullopt;
}

// Basic credentials that only a wait can judge (the recently verified ones,
// then the password itself); a refusal when they cannot open anything.
std::variant<BasicCredentials, http::Response> basic_to_verify(const http::Request& request, bool had_cookie,
                                                               std::optional<SignInEnd> why = std::nullopt) {
  auto authorization = request.headers.text("authorization");
  if (!authorization) return refuse(request, had_cookie, why);
  auto basic = parse_basic_credentials(*authorization);
  if (!basic) return refuse(request, had_cookie, why);
  // Until the start-up check has told whether the stored hash is the
  // built-in password, that password opens nothing: it means setup mode.
  if (basic->password == config::DEFAULT_WEB_PASSWORD &&
      config::web_password_check() != config::WebPasswordCheck::NotDefault) {
    // Answered like missing credentials, before `verify_credentials` runs, so this refusal does
    // not pass through the password check at all.
    return refuse(request, had_cookie, why);
  }
  return std::move(*basic);
}

}  // namespace

namespace {

// The rest of the decision once it must wait: signing in is on, setup is
// not pending, and the request carries a session that is not live in the
// published view, or credentials to check.
boost::asio::awaitable<Decision> authenticate_later(const AppState& state, const http::Request& request,
                                                    std::optional<std::string> token,
                                                    std::optional<std::string> client) {
  AuthState& auth = *state.auth;
  if (token) {
    // The published view did not show this session as live, so the store is asked before the
    // cookie is given up.
    const bool live = co_await auth.validate_session(*token);
    if (live) co_return std::nullopt;
  }
  // A cookie whose session is gone, without credentials that open more:
  // the refusal says how that session ended, when that is known.
  auto checked =
      basic_to_verify(request, token.has_value(), token ? auth.ended_reason(*token) : std::nullopt);
  if (auto* refusal = std::get_if<http::Response>(&checked)) co_return std::move(*refusal);
  auto& basic = std::get<BasicCredentials>(checked);
  // The header is present here, or `basic_to_verify` would have refused. The digest covers the
  // whole header value, and `stream_end` computes it the same way, so both name the same
  // credentials alike.
  auto digest = sha256_hex(*request.headers.text("authorization"));
  const bool recent = co_await auth.is_recently_verified(digest);
  if (recent) co_return std::nullopt;

  // `client` wins over the connection's own address, so that failures behind the proxy count
  // against the browser's address and not the proxy's.
  const auto ip = address_of(client ? client : request.client_ip);
  std::optional<std::string> key = std::move(digest);
  const bool vouched = token && auth.vouches(*token);
  auto outcome = co_await auth.verify_credentials(ip, std::move(basic.username), std::move(basic.password),
                                                  std::move(key), vouched);
  switch (outcome.kind) {
    case VerifyOutcome::Kind::Verified:
      co_return std::nullopt;
    case VerifyOutcome::Kind::Locked:
    case VerifyOutcome::Kind::Busy:
      co_return too_many_attempts_response(outcome.wait_secs);
    case VerifyOutcome::Kind::Invalid:
      break;
  }
  // Wrong credentials were sent, so the refusal leaves out how the cookie's session ended.
  co_return refuse(request, token.has_value());
}

}  // namespace

http::Soon<Decision> authenticate(const AppState& state, const http::Request& request,
                                  std::optional<std::string> client) {
  if (request.method == "OPTIONS") return Decision{};
  const auto path = request.path();
  if (is_public_path(path)) return Decision{};
  // Read once, so that both uses below judge by the same state even if a new snapshot arrives in
  // between.
  const bool setup = setup_required(state);
  if (setup && is_setup_path(path)) return Decision{};
  const AuthState& auth = *state.auth;
  // Comes before the setup refusal: with signing in switched off, a request passes even while
  // setup is pending.
  if (!auth.enabled_now()) return Decision{};
  auto token = session_token(auth, request);
  // While setup is pending neither sessions nor credentials open anything.
  if (setup) return Decision{refuse(request, token.has_value())};
  if (token) {
    if (auth.session_live_now(*token)) return Decision{};
  } else {
    // Only tells whether waiting is worth it. The parsed credentials are dropped here, and
    // `authenticate_later` reads them again from the request.
    auto basic = basic_to_verify(request, false);
    if (auto* refusal = std::get_if<http::Response>(&basic)) return Decision{std::move(*refusal)};
  }
  return authenticate_later(state, request, std::move(token), std::move(client));
}

// Answers without a wait, from the published view alone. The digest lets callers compare sessions
// without handling the token.
std::optional<std::string> signed_in_session(const AppState& state, const http::Request& request) {
  if (!state.auth || !state.auth->enabled_now()) return std::nullopt;
  auto token = session_token(*state.auth, request);
  if (!token || !state.auth->session_live_now(*token)) return std::nullopt;
  return sha256_hex(*token);
}

boost::asio::awaitable<std::variant<std::shared_ptr<StreamEnd>, http::Response>> stream_end(
    const AppState& state, const http::Request& request, std::shared_ptr<ports::Timer> timer) {
  using Outcome = std::variant<std::shared_ptr<StreamEnd>, http::Response>;
  if (!state.auth) co_return Outcome{std::shared_ptr<StreamEnd>()};
  AuthState& auth = *state.auth;
  auto token = session_token(auth, request);
  std::optional<std::string> basic;
  if (auto authorization = request.headers.text("authorization")) basic = sha256_hex(*authorization);
  // `hold_stream` takes its token by move, while the original is still needed below to look up why
  // the session ended.
  auto held_token = token;
  auto hold = co_await auth.hold_stream(std::move(held_token), std::move(basic), std::move(timer));
  if (hold) co_return Outcome{std::shared_ptr<StreamEnd>(std::move(hold))};
  std::optional<SignInEnd> why;
  if (token) why = auth.ended_reason(*token);
  co_return Outcome{refuse(request, token.has_value(), why)};
}

// `state` and `request` are taken by value, so they live in this coroutine's frame for as long as
// `authenticate` refers to them. `next` is a reference and must outlive the call.
boost::asio::awaitable<http::Response> require_auth(AppState state, http::Request request,
                                                    const http::Handler& next) {
  auto refusal = co_await http::settled(authenticate(state, request));
  if (refusal) co_return std::move(*refusal);
  co_return co_await next(request);
}

}  // namespace corvane::web::auth
