/*
 * Weighs the headers a browser attaches to a request against the service's own host and a shared
 * list of origins. The evidence is taken in a fixed order, and the first that applies decides: the
 * method, an allowed origin, Sec-Fetch-Site, then Origin compared with the host. The filter runs
 * this before the request goes on and answers with the refusal when it fails.
 */
#include "web/cross_site/cross_site.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "web/http/json_response.hpp"

namespace corvane::web::cross_site {

namespace {

// The match is exact, so an unknown or lower-case method counts as state-changing.
bool is_safe(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The authority of an absolute request target ("http://host:port/path").
std::optional<std::string_view> target_authority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.empty() || target.front() == '/') return std::nullopt;
  auto rest = target.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information: "u@box:80" becomes "box:80", the form a Host header has.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

std::optional<std::string_view> request_host(const http::Request& req) {
  if (auto host = req.headers.text("host")) return host;
  return target_authority(req.target);
}

bool fetch_site_ok(std::string_view v) {
  return http::iequals(v, "none") || http::iequals(v, "same-origin");
}

}  // namespace

bool accepts(const http::Request& req, const AllowedOrigins& origins) {
  if (is_safe(req.method)) return true;
  const auto host = request_host(req);
  // Shared, so checks run side by side while a writer of the list is kept out. It is held until
  // the return, which covers the loop over the origins.
  std::shared_lock lk(origins.lock);
  const auto origin = req.headers.text("origin");
  const auto fetch_site = req.headers.text("sec-fetch-site");
  if (origin) {
    for (const auto& allowed : origins.origins) {
      if (allowed == *origin) return true;
    }
    // When present, this header settles the matter alone; the host comparison below serves
    // browsers that do not send it.
    if (fetch_site) return fetch_site_ok(*fetch_site);
    if (!host) return false;
    const auto scheme_end = origin->find("://");
    // An opaque origin, sent as "null", ends here.
    if (scheme_end == std::string_view::npos) return false;
    const auto authority = origin->substr(scheme_end + 3);
    if (authority.find('/') != std::string_view::npos) return false;
    // The port takes part in the comparison: "box:8080" does not match "box".
    return http::iequals(authority, *host);
  }
  if (!fetch_site) return true;
  return fetch_site_ok(*fetch_site);
}

http::Response refusal() {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "cross_site_request";
  body["message"] = std::string(kRefusalMessage);
  body["ok"] = false;
  return http::json_status_response(403, body);
}

namespace {

class Check final : public http::Filter {
 public:
  explicit Check(std::shared_ptr<AllowedOrigins> origins) : origins_(std::move(origins)) {}

  std::optional<http::Response> before(http::Request& req) const override {
    static const AllowedOrigins kNone;
    // A null list is treated as an empty one, leaving only the header checks.
    if (!accepts(req, origins_ ? *origins_ : kNone)) return refusal();
    return std::nullopt;
  }

 private:
  std::shared_ptr<AllowedOrigins> origins_;
};

}  // namespace

std::shared_ptr<const http::Filter> check_filter(std::shared_ptr<AllowedOrigins> origins) {
  return std::make_shared<const Check>(std::move(origins));
}

}  // namespace corvane::web::cross_site
