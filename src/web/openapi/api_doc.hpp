// The API description: the OpenAPI 3.1 document of the JSON web API that the
// service serves at /openapi.json. Built once when the routes are built, then
// only read.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane::web {

struct ApiDoc {
  // The whole document. Its objects keep the member orders they are served
  // in: maps (paths, responses, properties, component schemas) in ascending
  // byte order of their keys, fixed objects in their fixed member order.
  static nlohmann::ordered_json openapi();
};

}  // namespace corvane::web
