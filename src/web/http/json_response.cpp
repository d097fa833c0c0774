/*
 * Builds responses by setting a status, a content type and one of the body fields; JSON values
 * first go through compact_json, so they share one way of writing and of handling faulty UTF-8.
 */
#include "web/http/json_response.hpp"

#include <nlohmann/json.hpp>

namespace corvane::web::http {

std::string compact_json(const nlohmann::json& value) {
  // Indent -1 adds no line breaks, and false leaves non-ASCII characters as UTF-8; the default
  // error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response json_text_response(unsigned status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.assign("content-type", kJsonContentType);
  r.body = std::move(json_text);
  return r;
}

Response json_shared_response(unsigned status, std::shared_ptr<const std::string> json_text) {
  Response r;
  r.status = status;
  r.headers.assign("content-type", kJsonContentType);
  // A null pointer leaves the shared body unset, so body_text falls back to the empty body.
  r.shared_body = std::move(json_text);
  return r;
}

Response json_status_response(unsigned status, const nlohmann::json& value) {
  return json_text_response(status, compact_json(value));
}

Response json_status_response(unsigned status, const nlohmann::ordered_json& value) {
  return json_text_response(status, compact_json(value));
}

Response json_response(const nlohmann::json& value) { return json_status_response(200, value); }

Response text_response(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.assign("content-type", kTextContentType);
  r.body = std::move(text);
  return r;
}

}  // namespace corvane::web::http
