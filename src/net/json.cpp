/*
 * Parses with exceptions turned off, so malformed input comes back as a fixed error text.
 */
#include "net/json.hpp"

namespace corvane::net {

Result<nlohmann::json, std::string> parse_json(std::string_view body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return Err(std::string("the body is not valid JSON"));
  return v;
}

}  // namespace corvane::net
