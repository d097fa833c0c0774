/*
 * Sets a fixed group of protective headers on a response, chosen by its content type. stamp() does
 * the work, both for direct callers and for the filter that filter() hands out.
 */
#include "web/security_headers/security_headers.hpp"

#include <array>
#include <memory>
#include <span>
#include <utility>

namespace corvane::web::security_headers {

namespace {

// A prefix test, so "text/html; charset=utf-8" counts too; a response without a content type does
// not.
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
  using Field = std::pair<std::string_view, std::string_view>;
  // The order matters: stamp() takes the first three or all five, so the HTML-only fields must
  // stay last.
  static constexpr std::array<Field, 5> kFields{{
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"strict-transport-security", "max-age=31536000"},
      // HTML only:
      {"x-frame-options", "DENY"},
      {"content-security-policy", kContentSecurityPolicy},
  }};
  const bool html = is_html(response.headers);
  response.headers.assign_each(std::span(kFields).first(html ? 5 : 3));
}

std::shared_ptr<const http::Filter> filter() {
  static const auto kStamp = std::make_shared<const Stamp>();
  return kStamp;
}

}  // namespace corvane::web::security_headers
