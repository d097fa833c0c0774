// Protective response headers stamped on every answer of the web server.
// The filter is installed twice (around the whole application and inside the
// router); every header is set with replace semantics, so the result is the
// same.
#pragma once

#include <string_view>

#include "web/http/message.hpp"

namespace corvane::web::security_headers {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; object-src 'none'; "
    "form-action 'self'; img-src 'self' data:; connect-src 'self'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'";

// Sets the headers on `response`: three on every answer, two more on HTML.
void stamp(http::Response& response);

// The filter: passes the request on and stamps the answer.
std::shared_ptr<const http::Filter> filter();

}  // namespace corvane::web::security_headers
