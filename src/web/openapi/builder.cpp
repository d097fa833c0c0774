/*
 * Builds the JSON nodes of the API description, from one-line type schemas up to whole operations.
 * Json keeps insertion order, so the order of the assignments here is the order in the served
 * document, and moving a line changes the output. Parts that must be sorted by key pass through a
 * std::map first. Operation gathers its pieces through chained setters and writes them in a fixed
 * order in json(), whatever order the setters ran in. Parameters keep their call order, and a
 * later body or status replaces an earlier one.
 */
#include "web/openapi/builder.hpp"

#include <string>
#include <utility>

namespace corvane::web::openapi {

namespace {

Json typed(std::string_view type) {
  Json s = Json::object();
  s["type"] = type;
  return s;
}

// An empty format leaves the member out: count_schema gives type integer and minimum 0,
// int32_schema puts format int32 between the two.
Json unsigned_integer(std::string_view format) {
  Json s = typed("integer");
  if (!format.empty()) s["format"] = format;
  s["minimum"] = 0;
  return s;
}

Json with_format(std::string_view type, std::string_view format) {
  Json s = typed(type);
  s["format"] = format;
  return s;
}

// The description is left out when empty, but `required` is written even when false.
Json parameter(std::string_view name, std::string_view in, Json schema, bool required,
               std::string_view description) {
  Json p = Json::object();
  p["name"] = name;
  p["in"] = in;
  if (!description.empty()) p["description"] = description;
  p["required"] = required;
  p["schema"] = std::move(schema);
  return p;
}

}  // namespace

Json string_schema() {
  return typed("string");
}
Json date_time_schema() {
  return with_format("string", "date-time");
}
Json boolean_schema() {
  return typed("boolean");
}
Json int32_schema() {
  return unsigned_integer("int32");
}
Json int64_schema() {
  return unsigned_integer("int64");
}
Json count_schema() {
  return unsigned_integer({});
}
Json float_schema() {
  return with_format("number", "float");
}
Json double_schema() {
  return with_format("number", "double");
}
Json any_schema() {
  return Json::object();
}

// The schema must already have a "type", so references and any_schema do not fit here. Json::array
// is spelled out because a braced pair of strings would be read as an object with one member.
// Assigning to the existing key keeps "type" in first place.
Json nullable(Json schema) {
  Json type = Json::array({schema["type"], "null"});
  schema["type"] = std::move(type);
  return schema;
}

Json ref(std::string_view component) {
  Json s = Json::object();
  s["$ref"] = "#/components/schemas/" + std::string(component);
  return s;
}

Json optional_ref(std::string_view component) {
  Json s = Json::object();
  s["oneOf"] = Json::array({ref(component), typed("null")});
  return s;
}

Json array_of(Json items, std::string_view description) {
  Json s = typed("array");
  s["items"] = std::move(items);
  return described(std::move(s), description);
}

// The description goes in before "enum". Calling described() on the result instead puts it after.
Json string_enum(std::initializer_list<std::string_view> values, std::string_view description) {
  Json s = typed("string");
  s = described(std::move(s), description);
  Json list = Json::array();
  for (auto v : values) list.push_back(v);
  s["enum"] = std::move(list);
  return s;
}

Json described(Json schema, std::string_view description) {
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// Fields b (required) and a give required [b] and properties a, b. Names should be unique: for a
// repeated name the last schema wins, yet the required list would hold it twice.
Json object_schema(const std::vector<Field>& fields, std::string_view description, Members members) {
  Json s = typed("object");
  if (!description.empty()) s["description"] = description;
  Json required = Json::array();
  // The map does the sorting, since props keeps whatever order it is filled in.
  std::map<std::string, Json> properties;
  for (const auto& f : fields) {
    if (f.required) required.push_back(f.name);
    properties.insert_or_assign(std::string(f.name), f.schema);
  }
  if (!required.empty()) s["required"] = std::move(required);
  Json props = Json::object();
  for (auto& [name, schema] : properties) props[name] = std::move(schema);
  s["properties"] = std::move(props);
  if (members == Members::closed) s["additionalProperties"] = false;
  return s;
}

Json response(std::string_view description) {
  Json r = Json::object();
  r["description"] = description;
  return r;
}

Json json_response(Json schema, std::string_view description) {
  Json r = response(description);
  // Indexing a missing key creates it, so the nested objects come into being here.
  r["content"]["application/json"]["schema"] = std::move(schema);
  return r;
}

// Returns a whole response with an empty description and this one header, to which a caller can
// add more.
Json response_header(std::string_view name, Json schema, std::string_view description) {
  Json r = response();
  Json h = Json::object();
  h["schema"] = std::move(schema);
  h["description"] = description;
  r["headers"][std::string(name)] = std::move(h);
  return r;
}

Json query_parameter(std::string_view name, Json schema, bool required, std::string_view description) {
  return parameter(name, "query", std::move(schema), required, description);
}

Json header_parameter(std::string_view name, Json schema, bool required, std::string_view description) {
  return parameter(name, "header", std::move(schema), required, description);
}

Operation::Operation(std::string_view operation_id) : id_(operation_id) {}

Operation& Operation::summary(std::string_view text) {
  summary_ = text;
  return *this;
}

Operation& Operation::description(std::string_view text) {
  description_ = text;
  return *this;
}

Operation& Operation::parameter(Json parameter) {
  parameters_.push_back(std::move(parameter));
  return *this;
}

// Calling this also marks the request body as required.
Operation& Operation::json_body(Json schema) {
  body_ = Json::object();
  body_["content"]["application/json"]["schema"] = std::move(schema);
  body_["required"] = true;
  return *this;
}

// The codes sort as text, which for three-digit statuses is also numeric order.
Operation& Operation::respond(unsigned status, Json response) {
  responses_.insert_or_assign(std::to_string(status), std::move(response));
  return *this;
}

// A status that already has a described response is overwritten by the bare one.
Operation& Operation::respond(std::initializer_list<unsigned> statuses) {
  for (auto s : statuses) respond(s, response());
  return *this;
}

// Copies the members instead of moving them, so it can be called again. body_ stays null until
// json_body runs, which is how an operation without a body is told apart. "responses" is written
// even when empty.
Json Operation::json() const {
  Json op = Json::object();
  if (!summary_.empty()) op["summary"] = summary_;
  if (!description_.empty()) op["description"] = description_;
  op["operationId"] = id_;
  if (!parameters_.empty()) op["parameters"] = parameters_;
  if (!body_.is_null()) op["requestBody"] = body_;
  Json responses = Json::object();
  for (const auto& [code, r] : responses_) responses[code] = r;
  op["responses"] = std::move(responses);
  return op;
}

}  // namespace corvane::web::openapi
