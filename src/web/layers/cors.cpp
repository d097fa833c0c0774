/*
 * Decides which browser origins may read the service's answers. An OPTIONS request ends in before
 * with a complete preflight answer, while other requests pass through and get their headers in
 * after. Both paths ask allowed_origin, which reads the shared origin list under its lock.
 */
#include <shared_mutex>

#include "web/layers/layers.hpp"

namespace corvane::web::layers {

namespace {

class Cors final : public http::Filter {
 public:
  explicit Cors(std::shared_ptr<AllowedOrigins> origins) : origins_(std::move(origins)) {}

  // Every OPTIONS request is a preflight answered here.
  std::optional<http::Response> before(http::Request& req) const override {
    if (req.method != "OPTIONS") return std::nullopt;
    http::Response r;
    r.status = 200;
    r.headers.set("access-control-allow-credentials", "true");
    r.headers.add("vary", std::string(kCorsVary));
    // The caller's own origin is echoed, not "*", because browsers reject the wildcard on requests
    // with credentials. An origin off the list still gets the 200, only without this header.
    if (auto origin = allowed_origin(req, origins_.get())) r.headers.set("access-control-allow-origin", *origin);
    r.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
    r.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
    return r;
  }

  void after(const http::Request& req, http::Response& res) const override {
    res.headers.assign("access-control-allow-credentials", "true");
    if (auto origin = allowed_origin(req, origins_.get())) res.headers.set("access-control-allow-origin", *origin);
    res.headers.assign("access-control-expose-headers", kCorsExposeHeaders);
    res.headers.add("vary", std::string(kCorsVary));
  }

 private:
  std::shared_ptr<AllowedOrigins> origins_;
};

}  // namespace

std::optional<std::string> allowed_origin(const http::Request& req, const AllowedOrigins* origins) {
  const auto origin = req.headers.text("origin");
  if (!origin || !origins) return std::nullopt;
  // The shared lock lets requests search side by side and must cover the whole loop. The match is
  // exact, so case or a trailing slash makes a different origin.
  std::shared_lock lk(origins->lock);
  for (const auto& entry : origins->origins) {
    if (entry == *origin) return std::string(*origin);
  }
  return std::nullopt;
}

std::shared_ptr<const http::Filter> cors_filter(std::shared_ptr<AllowedOrigins> origins) {
  return std::make_shared<const Cors>(std::move(origins));
}

}  // namespace corvane::web::layers
