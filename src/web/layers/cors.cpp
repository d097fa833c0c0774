#include <shared_mutex>

#include "web/layers/layers.hpp"

namespace corvane::web::layers {

namespace {

struct CorsState {
  std::shared_ptr<AllowedOrigins> origins;
  http::Handler inner;
};

boost::asio::awaitable<http::Response> cors_request(std::shared_ptr<const CorsState> st, http::Request req) {
  auto origin = allowed_origin(req, st->origins.get());
  if (req.method == "OPTIONS") {
    http::Response r;
    r.status = 200;
    r.headers.set("access-control-allow-credentials", "true");
    r.headers.add("vary", std::string(kCorsVary));
    if (origin) r.headers.set("access-control-allow-origin", *origin);
    r.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
    r.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
    co_return r;
  }
  auto res = co_await st->inner(std::move(req));
  res.headers.assign("access-control-allow-credentials", "true");
  if (origin) res.headers.set("access-control-allow-origin", std::move(*origin));
  res.headers.assign("access-control-expose-headers", kCorsExposeHeaders);
  res.headers.add("vary", std::string(kCorsVary));
  co_return res;
}

}  // namespace

std::optional<std::string> allowed_origin(const http::Request& req, const AllowedOrigins* origins) {
  const auto origin = req.headers.text("origin");
  if (!origin || !origins) return std::nullopt;
  std::shared_lock lk(origins->lock);
  for (const auto& entry : origins->origins) {
    if (entry == *origin) return std::string(*origin);
  }
  return std::nullopt;
}

http::Layer cors(std::shared_ptr<AllowedOrigins> origins) {
  return [origins = std::move(origins)](http::Handler inner) -> http::Handler {
    auto st = std::make_shared<const CorsState>(CorsState{origins, std::move(inner)});
    return [st](http::Request&& req) { return cors_request(st, std::move(req)); };
  };
}

}  // namespace corvane::web::layers
