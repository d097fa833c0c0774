// A sign-in check for web tests: it stands until `ended` is set, then
// answers as the service does for a password changed meanwhile.
#pragma once

#include <optional>
#include <utility>

#include "web/http/message.hpp"

namespace corvane::testing {

inline web::http::SignInCheck sign_in_until(const bool& ended) {
  return [&ended](const web::http::Request&) -> web::http::Soon<std::optional<web::http::Response>> {
    if (!ended) return std::optional<web::http::Response>();
    web::http::Response refusal;
    refusal.status = 401;
    refusal.body = R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})";
    return std::optional<web::http::Response>(std::move(refusal));
  };
}

}  // namespace corvane::testing
