#include "web/security_headers/security_headers.hpp"

#include <memory>

namespace corvane::web::security_headers {

namespace {

bool is_html(const http::Headers& headers) {
  auto ct = headers.text("content-type");
  return ct && ct->starts_with("text/html");
}

boost::asio::awaitable<http::Response> call(std::shared_ptr<const http::Handler> inner,
                                            http::Request request) {
  auto response = co_await (*inner)(std::move(request));
  stamp(response);
  co_return response;
}

}  // namespace

void stamp(http::Response& response) {
  const bool html = is_html(response.headers);
  response.headers.assign("x-content-type-options", "nosniff");
  response.headers.assign("referrer-policy", "no-referrer");
  response.headers.assign("strict-transport-security", "max-age=31536000");
  if (html) {
    response.headers.assign("x-frame-options", "DENY");
    response.headers.assign("content-security-policy", kContentSecurityPolicy);
  }
}

http::Handler apply(http::Handler inner) {
  auto shared = std::make_shared<const http::Handler>(std::move(inner));
  return [shared](http::Request&& request) { return call(shared, std::move(request)); };
}

}  // namespace corvane::web::security_headers
