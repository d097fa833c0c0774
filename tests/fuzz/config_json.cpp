// The JSON form of a configuration save (PUT /api/config): the request body
// through the strict JSON text reader and the configuration's JSON reader,
// then the checks. A configuration that reads must give a JSON form that
// reads again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "config/payload.hpp"
#include "fuzz_support.hpp"
#include "web/http/json_body.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  web::http::Request req;
  req.method = "PUT";
  req.target = "/api/config";
  req.headers.add("content-type", "application/json");
  req.body = std::string(fuzz::as_text(data, size));
  auto document = web::http::read_json_document(req);
  if (!document) return 0;
  auto parsed = config::parse_config_with_path(std::move(document).value());
  if (!parsed) {
    (void)parsed.error().to_string();
    return 0;
  }
  config::Config next = std::move(parsed).value();
  if (next.validate()) next.normalize();
  auto json = next.to_json_value();
  if (!json) return 0;
  auto again = config::Config::from_json_payload(*json);
  if (!again) {
    std::fprintf(stderr, "the JSON form does not read again: %s\n%s\n", again.error().to_string().c_str(),
                 json->dump().c_str());
    std::abort();
  }
  (void)next.to_yaml_text();
  return 0;
}
