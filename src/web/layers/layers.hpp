// The router's own request layers configured here: CORS, response
// compression and request tracing. The other layers of the stack live in
// their own modules (security headers, rate limiting, cross-site check).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::layers {

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
// The revision headers of the schedule and of the settings, so that a page
// of another allowed origin can guard its saves as this service's own do.
inline constexpr std::string_view kCorsAllowHeaders =
    "content-type,cookie,authorization,x-corvane-expected-schedule-revision,"
    "x-corvane-expected-config-revision";
inline constexpr std::string_view kCorsExposeHeaders = "x-corvane-schedule-revision,x-corvane-config-revision";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

inline constexpr std::size_t kCompressMinSize = 1024;
inline constexpr int kCompressLevel = 6;

// The request's "Origin" value when it is text and on the list.
std::optional<std::string> allowed_origin(const http::Request& req, const AllowedOrigins* origins);

// CORS: answers every OPTIONS request itself (200, empty body, the
// preflight headers); adds the credentials, origin and exposed-headers
// headers and the "vary" value to every other answer. Never refuses.
std::shared_ptr<const http::Filter> cors_filter(std::shared_ptr<AllowedOrigins> origins);

// Whether the request's accept-encoding takes gzip (quality values honoured;
// missing or "identity" alone: no).
bool accepts_gzip(const http::Request& req);
// Whether an answer qualifies for compression (type, size, no encoding or
// range yet). Streamed bodies never qualify: they are sent as produced.
bool compressible(const http::Response& res);
// The body gzip-compressed at level 6.
std::string gzip_compress(std::string_view data, int level = kCompressLevel);

// Response compression with gzip from 1024 bytes on the compressible types.
std::shared_ptr<const http::Filter> compression_filter();

// Request tracing: DEBUG lines "started processing request" and "finished
// processing request", and an ERROR "response failed" for statuses of 500
// and above.
std::shared_ptr<const http::Filter> tracing_filter(std::shared_ptr<const ports::Clock> clock);

}  // namespace corvane::web::layers
