#include "web/openapi/api_doc.hpp"

#include <algorithm>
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

// Who may call an operation. The authentication layer lets these documented
// paths through without credentials: always, and while first-run setup is
// pending (tests/web_openapi checks both lists against that layer).
constexpr std::array<std::string_view, 3> kPublicPaths = {"/api/health", "/api/ready", "/api/login"};
constexpr std::array<std::string_view, 4> kSetupPaths = {"/api/setup/status", "/api/setup/complete",
                                                         "/api/setup/test-gx", "/api/config/schema"};

constexpr std::string_view kCookieScheme = "session_cookie";
constexpr std::string_view kBasicScheme = "basic_auth";

// The credentials the service accepts: the sign-in session's cookie, or
// the web account in an Authorization header.
Json security_schemes() {
  Json cookie = Json::object();
  cookie["type"] = "apiKey";
  cookie["in"] = "cookie";
  cookie["name"] = "corvane_session";
  cookie["description"] =
      "The session that POST /api/login opens. A named GX instance calls its cookie corvane_session_ "
      "followed by its web port.";
  Json basic = Json::object();
  basic["type"] = "http";
  basic["scheme"] = "basic";
  basic["description"] =
      "The web account's user name and password. Repeated wrong passwords from one address are refused "
      "for a while with 429.";
  Json schemes = Json::object();
  schemes[std::string(kBasicScheme)] = std::move(basic);
  schemes[std::string(kCookieScheme)] = std::move(cookie);
  return schemes;
}

// Either scheme; with `anonymous`, also none.
Json requirement(bool anonymous) {
  Json list = Json::array();
  if (anonymous) list.push_back(Json::object());
  for (auto scheme : {kCookieScheme, kBasicScheme}) {
    Json one = Json::object();
    one[std::string(scheme)] = Json::array();
    list.push_back(std::move(one));
  }
  return list;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& paths, std::string_view path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// An operation's requirement: none for the public paths, none or either
// scheme for the setup paths (credentials count once setup is done), either
// scheme for every other.
Json security_of(std::string_view path) {
  if (listed(kPublicPaths, path)) return Json::array();
  return requirement(listed(kSetupPaths, path));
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
  op["security"] = security_of(entry.path);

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
  doc["components"]["securitySchemes"] = security_schemes();
  doc["security"] = requirement(false);

  Json tag = Json::object();
  tag["name"] = "corvane";
  tag["description"] = "Corvane API";
  doc["tags"] = Json::array({std::move(tag)});
  return doc;
}

}  // namespace corvane::web
