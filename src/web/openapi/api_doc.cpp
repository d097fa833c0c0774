#include "web/openapi/api_doc.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/version.hpp"
#include "web/openapi/areas.hpp"
#include "web/openapi/registry.hpp"

namespace corvane::web {

namespace openapi {

namespace {

// The project's contact in the info block.
constexpr std::string_view kContactName = "corvane maintainers";
constexpr std::string_view kContactEmail = "maintainers@corvane.invalid";

// Methods in the order a path item writes them.
constexpr std::array<std::string_view, 8> kMethodOrder = {"get",     "put",  "post",  "delete",
                                                          "options", "head", "patch", "trace"};

std::size_t method_slot(std::string_view method) {
  for (std::size_t i = 0; i < kMethodOrder.size(); ++i) {
    if (kMethodOrder[i] == method) return i;
  }
  return kMethodOrder.size();
}

using PathItem = std::array<std::optional<Json>, kMethodOrder.size()>;
using Paths = std::map<std::string, PathItem>;

// The component a schema node names by plain reference, if it does.
std::optional<std::string> referenced_component(const Json& schema) {
  constexpr std::string_view kPrefix = "#/components/schemas/";
  auto it = schema.find("$ref");
  if (it == schema.end() || !it->is_string()) return std::nullopt;
  std::string_view target = it->get_ref<const std::string&>();
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(target.substr(kPrefix.size()));
}

// The components the request body and the responses of an operation name.
void collect_operation_references(const Json& op, std::vector<std::string>& out) {
  auto add = [&out](const Json& content) {
    auto media = content.find("application/json");
    if (media == content.end()) return;
    auto schema = media->find("schema");
    if (schema == media->end()) return;
    if (auto name = referenced_component(*schema)) out.push_back(*name);
  };
  if (auto body = op.find("requestBody"); body != op.end()) add(body->at("content"));
  for (const auto& [code, r] : op.at("responses").items()) {
    if (auto content = r.find("content"); content != r.end()) add(*content);
  }
}

// Gives the operation its tag list, in front of its other members, and
// puts it on its path; a path and method that already hold an operation keep
// the first one.
void register_path_operation(Paths& paths, const PathOperation& entry, std::vector<std::string>& referenced) {
  BuiltOperation built = entry.build();
  Json op = Json::object();
  op["tags"] = Json::array();
  for (auto tag : built.tags) op["tags"].push_back(std::string(tag));
  for (auto& [key, value] : built.operation.items()) op[key] = std::move(value);

  PathItem& item = paths[std::string(entry.path)];
  auto& slot = item[method_slot(entry.method)];
  if (slot) return;
  collect_operation_references(op, referenced);
  slot = std::move(op);
}

// The component schema map: name order, a name registered again replaced.
using Schemas = std::map<std::string, Json>;

void register_with_nested(Schemas& schemas, const Component& c) {
  if (c.nested) {
    NamedSchemas pairs;
    c.nested(pairs);
    for (auto& p : pairs) schemas.insert_or_assign(std::move(p.name), std::move(p.schema));
  }
  schemas.insert_or_assign(std::string(c.name), c.build());
}

Json info() {
  Json info = Json::object();
  info["title"] = "corvane";
  info["description"] = "Corvane - Victron EVCS Protocol Bridge for non-Victron EV chargers";
  Json contact = Json::object();
  contact["name"] = kContactName;
  contact["email"] = kContactEmail;
  info["contact"] = std::move(contact);
  info["license"] = Json{{"name", ""}};
  info["version"] = std::string(corvane::version());
  return info;
}

}  // namespace

}  // namespace openapi

nlohmann::ordered_json ApiDoc::openapi() {
  using namespace openapi;

  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = info();

  Paths paths;
  std::vector<std::string> referenced;
  for (const auto& entry : path_registry()) register_path_operation(paths, entry, referenced);

  Schemas schemas;
  for (auto name : component_list()) register_with_nested(schemas, *find_component(name));

  // Every component an operation's body or responses name, with the ones
  // it brings along: this is how bodies used only by an operation enter.
  for (const auto& name : referenced) {
    if (const Component* c = find_component(name)) register_with_nested(schemas, *c);
  }

  Json paths_json = Json::object();
  for (auto& [path, item] : paths) {
    Json item_json = Json::object();
    for (std::size_t i = 0; i < item.size(); ++i) {
      if (item[i]) item_json[std::string(kMethodOrder[i])] = std::move(*item[i]);
    }
    paths_json[path] = std::move(item_json);
  }
  doc["paths"] = std::move(paths_json);

  Json schemas_json = Json::object();
  for (auto& [name, schema] : schemas) schemas_json[name] = std::move(schema);
  doc["components"]["schemas"] = std::move(schemas_json);

  Json tag = Json::object();
  tag["name"] = "corvane";
  tag["description"] = "Corvane API";
  doc["tags"] = Json::array({std::move(tag)});
  return doc;
}

}  // namespace corvane::web
