// Protective response headers stamped on every answer of the web server.
// The layer is installed twice (around the whole application and inside the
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

// The layer: passes the request on and stamps the inner handler's answer.
// Usable wherever an http::Layer is wanted.
http::Handler apply(http::Handler inner);
// The same as a filter, to run with others in one chain.
std::shared_ptr<const http::Filter> filter();

}  // namespace corvane::web::security_headers
