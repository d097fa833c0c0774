// GET /api/config/schema: the settings schema document, with the settings
// that this deployment fixes when the service runs on the GX or as a named
// GX instance. The running driver knows both facts, because it applies the
// overrides on every save.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::config_schema {

struct DeploymentFacts {
  bool on_gx = false;           // the service runs on the GX itself
  bool named_instance = false;  // a named GX instance ("instance.json")
};

// The `deployment` member for these facts: {"fixed": path -> reason,
// "gx_connection": "mqtt" (named instance only), "on_gx": flag}; none when
// neither fact holds.
std::optional<nlohmann::json> deployment_member(DeploymentFacts facts);

// The document with `deployment` added when the facts call for it.
nlohmann::json schema_document(DeploymentFacts facts);

// GET /api/config/schema. The document is built before the driver lock is
// taken; the lock is held only to read the two facts.
boost::asio::awaitable<http::Response> get_config_schema(AppState state);

}  // namespace corvane::web::config_schema
