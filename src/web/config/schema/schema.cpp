/*
 * Describes to clients of the settings schema which settings this deployment fixes, and why. Two
 * constant tables pair a setting's path with the sentence that explains it; deployment_member
 * picks the tables from two facts, and both functions that return a document add its result to a
 * freshly built schema. With neither fact true, the schema goes out without a "deployment" member.
 */
#include "web/config/schema/schema.hpp"

#include <string_view>
#include <utility>

#include "web/http/json_response.hpp"
#include "web_schema/settings_schema.hpp"

namespace corvane::web::config_schema {

namespace {

// Both views point at string constants that live as long as the program, so a row owns nothing.
struct FixedRow {
  std::string_view path;
  std::string_view reason;
};

constexpr std::string_view kKeepsIdentity =
    "Corvane installed on this GX keeps the identity it was set up with.";
constexpr std::string_view kOverMqtt = "Not used: Corvane installed on this GX connects to it over MQTT.";
constexpr std::string_view kFromThisGx = "Corvane installed on this GX reads the data from this GX.";

// What a named instance sets on every save, and the EVCS Modbus server it
// keeps off.
constexpr FixedRow kInstanceRows[] = {
    {"web.port", "Corvane installed on this GX keeps the port it was set up with."},
    {"victron_mqtt.client_id", kKeepsIdentity},
    {"victron_mqtt.device_id", kKeepsIdentity},
    {"persistence_path", "Corvane installed on this GX keeps its state in its own folder."},
    {"logging.file", "Corvane installed on this GX keeps its log in its own folder."},
    {"modbus_server.port", kOverMqtt},
    {"modbus_server.unit_id", kOverMqtt},
    {"modbus_server.evcs_model", kOverMqtt},
};

// What the service sets on every save when it runs on the GX.
constexpr FixedRow kOnGxRows[] = {
    {"victron_gx.enabled", "Corvane installed on this GX always reads this data."},
    {"victron_gx.ip", kFromThisGx},
    {"victron_gx.port", kFromThisGx},
};

}  // namespace

// For a named instance that does not run on the GX this gives the eight instance rows,
// "gx_connection" as "mqtt" and "on_gx" as false; when it runs on the GX too, three more rows join
// them.
std::optional<nlohmann::json> deployment_member(DeploymentFacts facts) {
  if (!facts.on_gx && !facts.named_instance) return std::nullopt;
  nlohmann::json fixed = nlohmann::json::object();
  if (facts.named_instance) {
    // The dotted path is one flat key: "web.port" is not a "port" inside a "web" object.
    for (const auto& row : kInstanceRows) fixed[std::string(row.path)] = row.reason;
  }
  if (facts.on_gx) {
    // A path already fixed keeps its first reason.
    for (const auto& row : kOnGxRows) {
      // The two tables share no path now, so this test decides something only once a path stands
      // in both.
      if (!fixed.contains(row.path)) fixed[std::string(row.path)] = row.reason;
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["fixed"] = std::move(fixed);
  if (facts.named_instance) out["gx_connection"] = "mqtt";
  out["on_gx"] = facts.on_gx;
  return out;
}

nlohmann::json schema_document(DeploymentFacts facts) {
  nlohmann::json doc = web_schema::build_settings_schema();
  if (auto deployment = deployment_member(facts)) doc["deployment"] = std::move(*deployment);
  return doc;
}

// The state is taken by value, so the coroutine frame holds its own copy for as long as it runs.
boost::asio::awaitable<http::Response> get_config_schema(AppState state) {
  nlohmann::json doc = web_schema::build_settings_schema();
  DeploymentFacts facts;
  facts.on_gx = state.startup->on_gx;
  facts.named_instance = state.startup->instance.has_value();
  if (auto deployment = deployment_member(facts)) doc["deployment"] = std::move(*deployment);
  co_return http::json_response(doc);
}

}  // namespace corvane::web::config_schema
