#include "web/security_headers/security_headers.hpp"

#include <memory>

namespace corvane::web::security_headers {

namespace {

bool is_html(const http::Headers& headers) {
  auto ct = headers.text("content-type");
  return ct && ct->starts_with("text/html");
}

class Stamp final : public http::Filter {
 public:
  void after(const http::Request&, http::Response& res) const override { stamp(res); }
};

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

std::shared_ptr<const http::Filter> filter() {
  static const auto kStamp = std::make_shared<const Stamp>();
  return kStamp;
}

http::Handler apply(http::Handler inner) {
  return http::filtered({filter()}, std::move(inner));
}

}  // namespace corvane::web::security_headers
