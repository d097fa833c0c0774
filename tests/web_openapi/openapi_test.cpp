/*
 * Checks the generated OpenAPI document: its counts, member order, schema conventions, texts,
 * references and stated credentials, and its agreement with the router. The tests read one shared
 * copy from doc() and go over it with walkers that call a function for each operation, schema node
 * or keyed value. Order is part of what is checked, which is why the JSON type is the one that
 * keeps members as inserted. Expected values are written out here, so a deliberate change to the
 * API description needs the matching numbers, names and fragments changed too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/version.hpp"
#include "support/temp_dir.hpp"
#include "web/auth/auth_state.hpp"
#include "web/auth/require_auth.hpp"
#include "web/http/json_response.hpp"
#include "web/openapi/api_doc.hpp"
#include "web/router.hpp"
#include "web_app/web_support.hpp"

namespace corvane::web {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document on first use and keeps it for the whole run. The reference is const, and
// operator[] on a const JSON object must not be given a missing key, so members that may be absent
// are looked up with find, contains or value.
const Json& doc() {
  static const Json d = ApiDoc::openapi();
  return d;
}

// Lists the member names in document order, not sorted. Comparing the result with a vector
// therefore checks which members exist and how they are arranged in one go.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Holds when the names rise strictly: is_sorted accepts equal neighbours, so adjacent_find rules
// out duplicates. An object with no members or one passes.
bool byte_ordered(const Json& object) {
  auto k = keys(object);
  return std::is_sorted(k.begin(), k.end()) && std::adjacent_find(k.begin(), k.end()) == k.end();
}

// The keys present, in the order they appear, must follow `order`.
bool follows(const Json& object, const std::vector<std::string>& order) {
  // The position in order only moves forward. With the order tags, summary, responses, the keys
  // tags, responses pass by skipping summary, while responses, tags fail because tags is sought
  // after the end of responses.
  std::size_t at = 0;
  for (const auto& k : keys(object)) {
    while (at < order.size() && order[at] != k) ++at;
    // Reached for a name that comes too early in order as well as for one that is not in it at
    // all, so an unexpected member fails too.
    if (at == order.size()) return false;
    // Moving past the match makes a repeated name fail instead of matching twice.
    ++at;
  }
  return true;
}

// Every operation with its path and method.
void each_operation(const std::function<void(const std::string&, const std::string&, const Json&)>& f) {
  // Each member of a path item is taken to be a method. The document must hold nothing else at
  // that level, which the path item check in MapsInByteOrderAndFixedMemberOrders enforces.
  for (const auto& [path, item] : doc()["paths"].items()) {
    for (const auto& [method, op] : item.items()) f(path, method, op);
  }
}

// Every schema node: component schemas and those of operations, with the
// nodes nested in them (properties, items, oneOf).
void each_schema(const Json& node, const std::function<void(const Json&)>& f) {
  // The parent is handed over before its children. A $ref is not followed, so schemas that refer
  // to each other cannot cause endless recursion, and a component is not visited again through its
  // users.
  f(node);
  if (auto p = node.find("properties"); p != node.end()) {
    for (const auto& [name, s] : p->items()) each_schema(s, f);
  }
  // find returns end() for a missing member, so a leaf schema, or an empty one that accepts any
  // JSON, simply ends the descent.
  if (auto i = node.find("items"); i != node.end()) each_schema(*i, f);
  if (auto o = node.find("oneOf"); o != node.end()) {
    for (const auto& s : *o) each_schema(s, f);
  }
}

// Starts each_schema at each place where this document keeps a schema: the components, then the
// parameters, request body, response contents and response headers of each operation. A new place
// for schemas has to be added here, or the convention tests will pass over it.
void all_schemas(const std::function<void(const Json&)>& f) {
  for (const auto& [name, s] : doc()["components"]["schemas"].items()) each_schema(s, f);
  each_operation([&](const std::string&, const std::string&, const Json& op) {
    if (auto ps = op.find("parameters"); ps != op.end()) {
      for (const auto& p : *ps) each_schema(p["schema"], f);
    }
    if (auto b = op.find("requestBody"); b != op.end())
      each_schema(b->at("content")["application/json"]["schema"], f);
    for (const auto& [code, r] : op["responses"].items()) {
      // at throws when a response has content of another media type, so such a response fails the
      // test instead of being skipped.
      if (auto c = r.find("content"); c != r.end()) each_schema(c->at("application/json")["schema"], f);
      if (auto h = r.find("headers"); h != r.end()) {
        for (const auto& [n, header] : h->items()) each_schema(header["schema"], f);
      }
    }
  });
}

// Goes through the whole tree whatever its meaning, unlike each_schema. The function gets object
// members only: array elements have no key, so they are descended into without a call, and a plain
// string inside an array is not reported.
void each_value(const Json& node, const std::function<void(const std::string& key, const Json&)>& f) {
  if (node.is_object()) {
    for (const auto& [k, v] : node.items()) {
      f(k, v);
      each_value(v, f);
    }
  } else if (node.is_array()) {
    for (const auto& v : node) each_value(v, f);
  }
}

TEST(OpenApiDocument, FrameInfoAndTag) {
  EXPECT_EQ(keys(doc()),
            (std::vector<std::string>{"openapi", "info", "paths", "components", "security", "tags"}));
  EXPECT_EQ(doc()["openapi"], "3.1.0");
  const Json& info = doc()["info"];
  // No licence is named: an empty name would be no licence either.
  EXPECT_EQ(keys(info), (std::vector<std::string>{"title", "description", "contact", "version"}));
  EXPECT_EQ(info["title"], "corvane");
  EXPECT_EQ(info["description"], "Corvane - Victron EVCS Protocol Bridge for non-Victron EV chargers");
  EXPECT_EQ(keys(info["contact"]), (std::vector<std::string>{"name", "email"}));
  // Compared with the running build's version, so a release does not need an edit here.
  EXPECT_EQ(info["version"], std::string(corvane::version()));
  EXPECT_EQ(keys(doc()["components"]), (std::vector<std::string>{"schemas", "securitySchemes"}));
  // The dump compares the whole tag list as text, including the member order.
  EXPECT_EQ(doc()["tags"].dump(), R"([{"name":"corvane","description":"Corvane API"}])");
}

// Pins the size of the API. Adding or removing an endpoint means changing these numbers: 54
// operations lie on 48 paths because some paths answer several methods.
TEST(OpenApiDocument, CountsOfPathsOperationsSchemasAndTags) {
  EXPECT_EQ(doc()["paths"].size(), 48u);
  int operations = 0, one_tag = 0, no_tag = 0;
  // A multiset keeps repeated ids, so its size can be compared with that of a plain set below; one
  // repeated id makes the set smaller by one.
  std::multiset<std::string> ids;
  each_operation([&](const std::string&, const std::string&, const Json& op) {
    ++operations;
    // A failed ASSERT leaves only the lambda. This operation is dropped before op["tags"] is read,
    // and the walk goes on with the next one.
    ASSERT_TRUE(op.contains("tags"));
    if (op["tags"].size() == 1) ++one_tag;
    if (op["tags"].empty()) ++no_tag;
    ids.insert(op["operationId"].get<std::string>());
  });
  EXPECT_EQ(operations, 54);
  EXPECT_EQ(one_tag, 44);
  // 44 and 10 add up to all 54 operations, so none has more than one tag.
  EXPECT_EQ(no_tag, 10);
  // Operation ids are unique: the two later status reads carry their own.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(doc()["paths"]["/api/status"]["get"]["operationId"], "status");
  EXPECT_EQ(doc()["paths"]["/api/pricing/vrm"]["get"]["operationId"], "vrm_pricing_status");
  EXPECT_EQ(doc()["paths"]["/api/gx/pairing"]["get"]["operationId"], "gx_pairing_status");

  const Json& schemas = doc()["components"]["schemas"];
  EXPECT_EQ(schemas.size(), 33u);
  // The schemas are in byte order, so the first and last names show a component added at either
  // end; the count above shows one added in between.
  EXPECT_EQ(keys(schemas).front(), "ApplyBody");
  EXPECT_EQ(keys(schemas).back(), "TestGxResponse");
}

TEST(OpenApiDocument, ReferencesResolveAndTwoComponentsStandUnreferenced) {
  const Json& schemas = doc()["components"]["schemas"];
  std::set<std::string> referenced;
  // Searches every keyed value of the document, not just the schema nodes, so a reference is found
  // wherever it stands.
  each_value(doc(), [&](const std::string& key, const Json& v) {
    if (key != "$ref") return;
    const std::string target = v.get<std::string>();
    const std::string prefix = "#/components/schemas/";
    // rfind from position 0 is a test for the prefix. It has to come before the substr:
    // "#/components/schemas/EaseeModel" loses its first 21 characters and leaves "EaseeModel".
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
    const std::string name = target.substr(prefix.size());
    EXPECT_TRUE(schemas.contains(name)) << target;
    referenced.insert(name);
  });
  for (const auto& [name, s] : schemas.items()) {
    // The exception works both ways: any other component must be referenced somewhere, and these
    // two must not be. Once one of them gains a reference its name has to go from this line.
    const bool unreferenced = name == "RateLimitErrorResponse" || name == "TailParams";
    // The set holds a name once however often it is referenced, so the count is 0 or 1.
    EXPECT_EQ(referenced.count(name), unreferenced ? 0u : 1u) << name;
  }
}

TEST(OpenApiDocument, MapsInByteOrderAndFixedMemberOrders) {
  EXPECT_TRUE(byte_ordered(doc()["paths"]));
  EXPECT_TRUE(byte_ordered(doc()["components"]["schemas"]));
  const auto paths = keys(doc()["paths"]);
  // Compares positions in the list of paths. A first path that is missing gives end() and so
  // fails.
  auto before = [&](const std::string& a, const std::string& b) {
    return std::find(paths.begin(), paths.end(), a) < std::find(paths.begin(), paths.end(), b);
  };
  // These pairs are where byte order is easily mistaken. The underscore (0x5F) sorts before the
  // letter u (0x75), so set_current precedes setup, and a path precedes the longer paths that
  // begin with it.
  EXPECT_TRUE(before("/api/set_current", "/api/setup/complete"));
  EXPECT_TRUE(before("/api/setup/configuration", "/api/setup/configuration/test-gx"));
  EXPECT_TRUE(before("/api/logs/stream", "/api/logs/support-bundle"));
  EXPECT_TRUE(before("/api/pricing/vrm", "/api/pricing/vrm/connect"));
  EXPECT_TRUE(before("/api/gx/pairing", "/api/health"));
  EXPECT_EQ(paths.front(), "/api/autostart");
  EXPECT_EQ(paths.back(), "/api/update/upload");

  each_operation([](const std::string& path, const std::string&, const Json& op) {
    // Members may be left out but not reordered, and a member not listed here fails.
    EXPECT_TRUE(follows(op, {"tags", "summary", "description", "operationId", "parameters", "requestBody",
                             "responses", "security"}))
        << path;
    EXPECT_TRUE(byte_ordered(op["responses"])) << path;
    // value gives an empty array when the operation has no parameters, so the loop needs no
    // separate check.
    const Json parameters = op.value("parameters", Json::array());
    for (const auto& p : parameters) {
      EXPECT_EQ(keys(p).front(), "name");
      EXPECT_TRUE(follows(p, {"name", "in", "description", "required", "schema"})) << path;
    }
    if (op.contains("requestBody")) {
      // Request bodies are offered in one media type only; all_schemas relies on it being
      // application/json.
      EXPECT_EQ(op["requestBody"]["content"].size(), 1u);
      EXPECT_EQ(keys(op["requestBody"]), (std::vector<std::string>{"content", "required"})) << path;
      EXPECT_EQ(op["requestBody"]["required"], true);
    }
    for (const auto& [code, r] : op["responses"].items()) {
      // Every response carries a description, empty where none is given.
      EXPECT_TRUE(follows(r, {"description", "headers", "content"})) << path << " " << code;
      EXPECT_TRUE(r.contains("description") && r["description"].is_string()) << path << " " << code;
      // Kept in a named variable because items() only refers to its object; called on the
      // temporary that value returns, it would be left dangling during the loop.
      const Json headers = r.value("headers", Json::object());
      for (const auto& [n, h] : headers.items()) {
        EXPECT_EQ(keys(h), (std::vector<std::string>{"schema", "description"}));
      }
    }
  });
  for (const auto& [path, item] : doc()["paths"].items()) {
    // Also fails for any member besides these four methods, which keeps each_operation from taking
    // something else for an operation.
    EXPECT_TRUE(follows(item, {"get", "put", "post", "delete"})) << path;
  }
  all_schemas([](const Json& s) {
    EXPECT_TRUE(s.is_object());
    // A schema without a type, such as a reference, a union or the empty schema, is exempt from
    // this rule.
    if (s.contains("type")) {
      EXPECT_EQ(keys(s).front(), "type") << s.dump();
    }
    if (s.contains("properties")) {
      EXPECT_TRUE(byte_ordered(s["properties"])) << s.dump();
      // Applies to objects with listed properties. The names within properties are free and must
      // only be sorted, whereas the members of the schema itself have this fixed order.
      EXPECT_TRUE(follows(s, {"type", "description", "required", "properties", "additionalProperties"}))
          << s.dump();
    }
    if (s.contains("items")) {
      EXPECT_TRUE(follows(s, {"type", "items", "description"})) << s.dump();
    }
  });
}

// Runs over each schema node with the conventions the generator keeps to. A schema that needs one
// of the refused keywords calls for a change here as well.
TEST(OpenApiDocument, RenderingConventionsHold) {
  int closed = 0;
  all_schemas([&](const Json& s) {
    // Only the node's own members are looked at. A property that happens to be called title or
    // default is a key under properties and does not count.
    for (const char* k : {"nullable", "title", "default", "example", "examples", "allOf", "anyOf",
                          "discriminator", "maximum", "pattern", "readOnly", "writeOnly"}) {
      EXPECT_FALSE(s.contains(k)) << k << " in " << s.dump();
    }
    // When nothing is required the member is left out, not written as an empty list.
    if (s.contains("required")) {
      EXPECT_FALSE(s["required"].empty()) << s.dump();
    }
    if (s.contains("minimum")) {
      // The integer check is needed because 0.0 also compares equal to 0 but would be written
      // differently.
      EXPECT_TRUE(s["minimum"].is_number_integer() && s["minimum"] == 0) << s.dump();
    }
    // An optional plain value is a pair with null in second place, such as ["string","null"].
    if (s.contains("type") && s["type"].is_array()) {
      EXPECT_EQ(s["type"].size(), 2u);
      EXPECT_EQ(s["type"][1], "null");
    }
    // Two alternatives are how an optional reference is written, the $ref first and the null type
    // second. The size test leaves out larger unions such as ChargerIntegration, and the type test
    // a pair of two references.
    if (s.contains("oneOf") && s["oneOf"].size() == 2 && s["oneOf"][1].contains("type")) {
      EXPECT_EQ(s["oneOf"][1].dump(), R"({"type":"null"})");
    }
    // The keyword appears only to forbid unknown members, and then it comes last. Each such schema
    // is counted for the check after the walk.
    if (s.contains("additionalProperties")) {
      EXPECT_EQ(s["additionalProperties"], false);
      EXPECT_EQ(keys(s).back(), "additionalProperties");
      ++closed;
    }
  });
  // Exactly one schema is closed, and the next line says which. Since references are not followed
  // it is met once, however many operations use it.
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(doc()["components"]["schemas"]["ConfigAlfenControlTestBody"].contains("additionalProperties"));

  const std::string text = http::compact_json(doc());
  EXPECT_EQ(text, doc().dump());
  // Line breaks inside texts are escaped in JSON, so a raw one could only come from indented
  // output.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The reader's alias of the Alfen kind is no variant of the union.
  EXPECT_EQ(doc()["components"]["schemas"]["ChargerIntegration"]["oneOf"].size(), 10u);
  // The quotes are part of the search, so only a complete string or key equal to modbus is found,
  // not a longer word containing it.
  EXPECT_EQ(doc()["components"]["schemas"]["ChargerIntegration"].dump().find("\"modbus\""),
            std::string::npos);
  // Calls the generator again, because doc() would return its stored copy and prove nothing.
  EXPECT_EQ(ApiDoc::openapi().dump(), text);  // every build is the same
}

// Pins some long texts by length without repeating them. size() counts bytes, so a character
// outside ASCII adds more than one; rewording any of these texts means updating its number.
TEST(OpenApiDocument, StatedTextLengths) {
  const Json& paths = doc()["paths"];
  EXPECT_EQ(paths["/api/setup/configuration"]["put"]["summary"].get<std::string>().size(), 76u);
  EXPECT_EQ(paths["/api/setup/test-gx"]["post"]["description"].get<std::string>().size(), 229u);
  EXPECT_EQ(paths["/api/config/schema"]["get"]["description"].get<std::string>().size(), 683u);
  EXPECT_EQ(paths["/api/update/upload"]["post"]["responses"]["409"]["description"].get<std::string>().size(),
            200u);
}

// The API viewer lists the operations by their summaries, and one without
// shows its description there instead: each has a summary, one short line.
TEST(OpenApiDocument, EveryOperationHasAShortSummary) {
  each_operation([&](const std::string& path, const std::string& method, const Json& op) {
    const auto summary = op.find("summary");
    // An ASSERT, since the iterator is dereferenced on the next line.
    ASSERT_NE(summary, op.end()) << method << " " << path;
    // get_ref avoids a copy and throws if the summary is not a string.
    const auto& text = summary->get_ref<const std::string&>();
    EXPECT_EQ(text.find('\n'), std::string::npos) << method << " " << path << ": " << text;
    // 80 bytes is still accepted.
    EXPECT_LE(text.size(), 80u) << method << " " << path << ": " << text;
    EXPECT_FALSE(text.empty()) << method << " " << path;
  });
}

// The API viewer lists the operations by their summaries: two alike could
// not be told apart.
TEST(OpenApiDocument, NoTwoOperationsShareASummary) {
  // Maps each summary to the first operation that used it, so that a failure can name both.
  std::map<std::string, std::string> seen;
  each_operation([&](const std::string& path, const std::string& method, const Json& op) {
    const auto summary = op.find("summary");
    // A missing summary is reported by EveryOperationHasAShortSummary and is not counted as a
    // duplicate here.
    if (summary == op.end()) return;
    // emplace leaves an existing entry alone: on a repeat, fresh is false and first still points
    // at the earlier operation.
    const auto [first, fresh] = seen.emplace(summary->get<std::string>(), method + " " + path);
    EXPECT_TRUE(fresh) << method << " " << path << " has the summary of " << first->second;
  });
}

// A summary is a sentence of its own (the list of the description follows
// it, not a colon), and no text names the source's internal types.
TEST(OpenApiDocument, SummariesAndDescriptionsReadAsSentences) {
  each_operation([&](const std::string& path, const std::string& method, const Json& op) {
    for (const char* member : {"summary", "description"}) {
      const auto text = op.find(member);
      if (text == op.end()) continue;
      const auto& t = text->get_ref<const std::string&>();
      EXPECT_EQ(t.find("crate::"), std::string::npos) << method << " " << path << " " << member << ": " << t;
      // member is a plain char pointer, so comparing it directly with a literal would compare
      // addresses; the string_view compares the text.
      if (std::string_view(member) == "summary") {
        EXPECT_FALSE(t.ends_with(':')) << method << " " << path << ": " << t;
      }
    }
  });
  // Covers the descriptions inside the component schemas, which the walk over operations does not
  // reach. The pattern is the narrower one of a bracketed documentation link.
  each_value(doc()["components"], [](const std::string& key, const Json& v) {
    if (v.is_string()) {
      EXPECT_EQ(v.get_ref<const std::string&>().find("[`crate::"), std::string::npos) << key;
    }
  });
}

// The black-box test compares the served document with this one: given a
// file name, the document is written there as served (else to a file of its
// own, which must read back as the document).
TEST(OpenApiDocument, WritesTheDocumentForTheBlackBoxTest) {
  const corvane::testing::TempDir dir;
  const char* named = std::getenv("CORVANE_OPENAPI_OUT");
  // The file named by the environment variable wins; without it the test stays within its
  // temporary directory.
  const std::filesystem::path out = named ? std::filesystem::path(named) : dir / "openapi.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back. Binary mode keeps the bytes exactly as served.
  std::ofstream(out, std::ios::binary) << http::compact_json(doc());
  EXPECT_EQ(Json::parse(corvane::testing::TempDir::read(out)), doc());
}

// Fragments of the document written out by hand.
struct Fragment {
  const char* pointer;
  const char* json;
};

// Compares chosen parts of the document with text written independently of the generator. They
// cover the distinct shapes: open and protected operations, headers, unions, optional references
// and empty descriptions.
TEST(OpenApiDocument, HandWrittenFragments) {
  const Fragment fragments[] = {
      {"/paths/~1api~1ready/get",
       R"({"tags":[],"summary":"Whether the service is ready.","operationId":"ready","responses":{"200":{"description":"Service is ready"},"503":{"description":"Service is not ready"}},"security":[]})"},
      {"/paths/~1api~1config/put/parameters",
       R"([{"name":"x-corvane-expected-schedule-revision","in":"header","description":"Schedule revision from `GET /api/config`; the save is refused when the stored schedule changed since","required":false,"schema":{"type":["string","null"]}},{"name":"x-corvane-expected-config-revision","in":"header","description":"Settings revision from `GET /api/config`; the save is refused when any setting changed since (elsewhere: another page, the GX, a charging control). Without it the document is saved whatever changed since.","required":false,"schema":{"type":["string","null"]}}])"},
      {"/paths/~1api~1config/put/requestBody",
       R"({"content":{"application/json":{"schema":{}}},"required":true})"},
      {"/paths/~1api~1config/get/responses",
       R"({"200":{"description":"","headers":{"x-corvane-schedule-revision":{"schema":{"type":"string"},"description":"Revision of the stored schedule, for `PUT /api/config`'s precondition"},"x-corvane-config-revision":{"schema":{"type":"string"},"description":"Revision of the settings this answer shows (every setting; secrets do not count), for `PUT /api/config`'s precondition"}}},"500":{"description":""}})"},
      {"/components/schemas/ChargerIntegration/oneOf/0",
       R"({"type":"object","required":["type"],"properties":{"type":{"type":"string","enum":["dummy"]}}})"},
      {"/components/schemas/ChargerIntegration/oneOf/9",
       R"({"type":"object","description":"Parse-only legacy transport, retained for explicit migration and rollback.","required":["url","type"],"properties":{"stale_after_ms":{"type":"integer","format":"int64","minimum":0},"timeout_ms":{"type":"integer","format":"int64","minimum":0},"token":{"type":"string"},"type":{"type":"string","enum":["peblar_http"]},"url":{"type":"string"}}})"},
      {"/components/schemas/ChargerIntegration/oneOf/2/required",
       R"(["username","charger_id","model","type"])"},
      {"/components/schemas/ChargerIntegration/oneOf/2/properties/model",
       R"({"$ref":"#/components/schemas/EaseeModel"})"},
      {"/components/schemas/ChargerIntegration/oneOf/2/properties/smart_charging_light",
       R"({"type":"boolean","description":"Written only when on, so a configuration that leaves it off still loads\nin releases without the option."})"},
      {"/components/schemas/EaseeModel",
       R"({"type":"string","enum":["home","charge","charge_lite","charge_core"]})"},
      {"/components/schemas/StartStopBody",
       R"({"type":"object","properties":{"enabled":{"type":["boolean","null"]},"value":{"type":["integer","null"],"format":"int32","minimum":0}}})"},
      {"/components/schemas/AutoStartBody",
       R"({"type":"object","properties":{"enabled":{"type":["boolean","null"]},"value":{"type":["integer","null"],"format":"int32","minimum":0}}})"},
      {"/components/schemas/TailParams/properties/lines", R"({"type":["integer","null"],"minimum":0})"},
      {"/paths/~1api~1update~1upload/post/parameters",
       R"([{"name":"allow_downgrade","in":"query","description":"Install the bundle even when its release is older than the running\nversion or its version cannot be compared.","required":false,"schema":{"type":"boolean"}}])"},
      {"/paths/~1api~1update~1upload/post/responses",
       R"({"200":{"description":"Bundle installed; Corvane restarts"},"400":{"description":"Missing, unsigned or invalid bundle"},"409":{"description":"`downgrade_confirmation_required`: the bundle is older than the running version or its version cannot be compared; nothing was installed. Also returned while a previous update is still being verified."},"413":{"description":""},"429":{"description":""},"500":{"description":""}})"},
      {"/components/schemas/SetupStatusResponse/required",
       R"(["required","editable","dummy_selected","single_phase_only_default","claim_required","username_default","victron_gx_default","gx_control_default","product_metrics_upload_address_configured"])"},
      {"/components/schemas/SetupCompleteBody/properties/modbus",
       R"({"oneOf":[{"$ref":"#/components/schemas/SetupModbus"},{"type":"null"}]})"},
      {"/components/schemas/SessionsResponse/properties/sessions",
       R"({"type":"array","items":{"$ref":"#/components/schemas/CompletedSessionRecord"},"description":"Newest first."})"},
      {"/components/schemas/ApplyBody",
       R"({"type":"object","properties":{"version":{"type":["string","null"]}}})"},
      {"/components/schemas/ConnectBody",
       R"({"type":"object","required":["token"],"properties":{"portal_id":{"type":["string","null"]},"token":{"type":"string"}}})"},
      {"/paths/~1api~1startstop/post/responses/409/description",
       R"("Setup, configuration recovery or restart required, or overload protection holds charging")"},
      {"/paths/~1api~1history/get/parameters",
       R"([{"name":"window","in":"query","required":false,"schema":{"type":["integer","null"],"format":"int64","minimum":0}},{"name":"max_points","in":"query","required":false,"schema":{"type":["integer","null"],"minimum":0}}])"},
      {"/paths/~1api~1pricing~1vrm~1disconnect/post",
       R"({"tags":["pricing"],"summary":"Disconnect from VRM.","operationId":"disconnect","requestBody":{"content":{"application/json":{"schema":{}}},"required":true},"responses":{"200":{"description":""},"500":{"description":""}},"security":[{"session_cookie":[]},{"basic_auth":[]}]})"},
  };
  for (const auto& f : fragments) {
    // at throws when the pointer leads nowhere, so a renamed path or schema fails the test.
    const Json& got = doc().at(Json::json_pointer(f.pointer));
    // Parsing and dumping the expected text evens out its spacing but keeps its member order, so a
    // different order is a failure too.
    EXPECT_EQ(got.dump(), Json::parse(f.json).dump()) << f.pointer;
  }
  // The methods appear in the fixed order of path items, not alphabetically: post comes before
  // delete.
  EXPECT_EQ(keys(doc()["paths"]["/api/logs/web_level"]), (std::vector<std::string>{"get", "post"}));
  EXPECT_EQ(keys(doc()["paths"]["/api/gx/pairing"]), (std::vector<std::string>{"get", "post", "delete"}));
  EXPECT_EQ(doc()["paths"]["/api/gx/pairing"]["post"]["operationId"], "pair");
  EXPECT_EQ(doc()["paths"]["/api/gx/pairing"]["delete"]["operationId"], "forget");
  EXPECT_EQ(doc()["paths"]["/api/gx/pairing"]["delete"]["tags"].dump(), R"(["gx_pairing"])");
}

// The credentials each operation asks for are the ones the authentication
// layer lets it through with: none on its public paths, none or either while
// first-run setup is pending on the setup paths, either everywhere else.
TEST(OpenApiDocument, SecurityFollowsTheAuthenticationLayer) {
  const Json& schemes = doc()["components"]["securitySchemes"];
  EXPECT_EQ(schemes.dump(),
            R"({"basic_auth":{"type":"http","scheme":"basic","description":"The web account's user name and )"
            R"(password. Repeated wrong passwords from one address are refused for a while with 429."},)"
            R"("session_cookie":{"type":"apiKey","in":"cookie","name":"corvane_session","description":"The )"
            R"(session that POST /api/login opens. A named GX instance calls its cookie corvane_session_ )"
            R"(followed by its web port."}})");
  // Ties the documented cookie name to the constant of the authentication code, so that renaming
  // one without the other fails.
  EXPECT_EQ(schemes["session_cookie"]["name"], auth::kSessionCookieName);
  const Json signed_in = Json::parse(R"([{"session_cookie":[]},{"basic_auth":[]}])");
  // The entries are alternatives, and the empty object stands for no credentials. An empty array,
  // as on the public paths, instead lifts the document-wide requirement altogether.
  const Json open_in_setup = Json::parse(R"([{},{"session_cookie":[]},{"basic_auth":[]}])");
  EXPECT_EQ(doc()["security"], signed_in);
  std::set<std::string> public_paths, setup_paths;
  each_operation([&](const std::string& path, const std::string& method, const Json& op) {
    ASSERT_TRUE(op.contains("security")) << method << " " << path;
    // The public check comes first, so a path that both predicates accept is expected to be open
    // without conditions.
    if (auth::is_public_path(path)) {
      public_paths.insert(path);
      EXPECT_EQ(op["security"], Json::array()) << path;
    } else if (auth::is_setup_path(path)) {
      setup_paths.insert(path);
      EXPECT_EQ(op["security"], open_in_setup) << path;
    } else {
      EXPECT_EQ(op["security"], signed_in) << method << " " << path;
    }
  });
  // The loop alone would pass if a predicate stopped matching or matched too much, provided the
  // document followed it. These lists pin which documented paths are open, so opening another one
  // has to be done here on purpose.
  EXPECT_EQ(public_paths, (std::set<std::string>{"/api/health", "/api/ready", "/api/login"}));
  EXPECT_EQ(setup_paths, (std::set<std::string>{"/api/setup/status", "/api/setup/complete",
                                                "/api/setup/test-gx", "/api/config/schema"}));
}

// The routes the router answers that the document leaves out on purpose.
const std::set<std::pair<std::string, std::string>> kUnlisted = {
    {"GET", "/api/product-metrics"}, {"GET", "/api/gx/chargers"}, {"POST", "/api/gx/chargers"},
    {"GET", "/api/gx/chargers/job"}, {"GET", "/api/gx/label"},
};

// Turns the document's method names into the router's spelling: g becomes G. It shifts each
// character without checking, so the input must consist of the letters a to z only.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(OpenApiRoutes, DocumentAndRouteTableAgreeBothWays) {
  testing::WebFixture f;
  const Router router = build_router(f.state());
  // As sets of method and path pairs, both sides can be looked up directly, and the order of
  // registration does not matter.
  std::set<std::pair<std::string, std::string>> table(router.routes.begin(), router.routes.end());
  // Stops here on an empty table, which would otherwise fail once for every documented operation.
  ASSERT_FALSE(table.empty());

  std::set<std::pair<std::string, std::string>> documented;
  each_operation([&](const std::string& path, const std::string& method, const Json&) {
    documented.emplace(upper(method), path);
  });
  for (const auto& d : documented) {
    EXPECT_TRUE(table.count(d)) << d.first << " " << d.second << " is documented but not routed";
  }
  for (const auto& r : table) {
    // Routes outside /api/ are not part of the documented interface and are passed over, as are
    // the deliberate omissions.
    if (r.second.rfind("/api/", 0) != 0 || kUnlisted.count(r)) continue;
    EXPECT_TRUE(documented.count(r)) << r.first << " " << r.second << " is routed but not documented";
  }
  // Keeps the list of omissions current: once one of these routes is documented, its entry has to
  // be removed.
  for (const auto& u : kUnlisted) {
    EXPECT_FALSE(documented.count(u)) << u.second;
  }
}

}  // namespace
}  // namespace corvane::web
