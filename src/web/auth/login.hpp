// Sign-in and sign-out: POST /api/login checks a user name and password,
// throttles repeated failures per client address and sets the session
// cookie; POST /api/logout ends the cookie's session and clears the cookie.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::auth {

inline constexpr std::string_view kLoginOkBody = R"({"ok":true})";
inline constexpr std::uint64_t kRememberMeMaxAge = 2'592'000;  // 30 days
inline constexpr std::uint64_t kSessionMaxAge = 86'400;        // 1 day

// "{name}={token}; HttpOnly; Secure; Path=/; SameSite=Strict; Max-Age={age}"
std::string session_cookie(std::string_view name, std::string_view token, std::uint64_t max_age);
// "{name}=; HttpOnly; Secure; Path=/; Max-Age=0; SameSite=Strict"
std::string clearing_cookie(std::string_view name);

// POST /api/login with a JSON body {username, password, remember_me?}.
boost::asio::awaitable<http::Response> login(AppState state, const http::Request& request);
// POST /api/logout.
boost::asio::awaitable<http::Response> logout(AppState state, const http::Request& request);

}  // namespace corvane::web::auth
