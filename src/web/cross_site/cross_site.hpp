// The cross-site request check: refuses state-changing requests that a
// browser sends on behalf of a page of another site. Requests marked as
// coming from the service's own pages or typed by the user, requests from an
// allowed origin and requests of non-browser clients pass.
#pragma once

#include <memory>
#include <string_view>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::cross_site {

inline constexpr std::string_view kRefusalMessage =
    "Corvane accepts changes only from its own pages or an allowed origin";

// Whether the request may pass (safe methods always may).
bool accepts(const http::Request& req, const AllowedOrigins& origins);

// 403 {"error":"cross_site_request","message":...,"ok":false}.
http::Response refusal();

// The middleware, reading the shared allowed-origins list at each request.
std::shared_ptr<const http::Filter> check_filter(std::shared_ptr<AllowedOrigins> origins);

}  // namespace corvane::web::cross_site
