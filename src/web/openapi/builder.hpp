// The small vocabulary every part of the API description is written in:
// schema nodes, object schemas with their required lists, responses and
// operations, each rendered with the member orders the served document uses.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::web::openapi {

using Json = nlohmann::ordered_json;

// Schema nodes. Integers are unsigned: "minimum" 0 beside their format.
Json string_schema();
Json date_time_schema();
Json boolean_schema();
Json int32_schema();
Json int64_schema();
Json count_schema();  // an integer without format: counts of things
Json float_schema();
Json double_schema();
Json any_schema();  // {}: any JSON value
// The type becomes the list of the type and "null".
Json nullable(Json schema);
Json ref(std::string_view component);
// "oneOf" of the reference and the null schema.
Json optional_ref(std::string_view component);
Json array_of(Json items, std::string_view description = {});
Json string_enum(std::initializer_list<std::string_view> values, std::string_view description = {});
// Appends "description" when the text is not empty.
Json described(Json schema, std::string_view description);

// One member of a record, in the record's field order.
struct Field {
  std::string_view name;
  Json schema;
  bool required = false;
};
enum class Members { open, closed };
// "type" "object", "description", "required" (field order, left out when
// empty), "properties" (name order), "additionalProperties" false when closed.
Json object_schema(const std::vector<Field>& fields, std::string_view description = {},
                   Members members = Members::open);

// A response: "description" (always present, empty when none is given, as
// the format requires), "headers", "content".
Json response(std::string_view description = {});
Json json_response(Json schema, std::string_view description = {});
Json response_header(std::string_view name, Json schema, std::string_view description);

Json query_parameter(std::string_view name, Json schema, bool required, std::string_view description = {});
Json header_parameter(std::string_view name, Json schema, bool required, std::string_view description = {});

// An operation without tags; members written in the served order.
class Operation {
 public:
  explicit Operation(std::string_view operation_id);
  Operation& summary(std::string_view text);
  Operation& description(std::string_view text);
  Operation& parameter(Json parameter);
  Operation& json_body(Json schema);
  Operation& respond(unsigned status, Json response);
  Operation& respond(std::initializer_list<unsigned> statuses);  // bare responses

  Json json() const;

 private:
  std::string id_;
  std::string summary_;
  std::string description_;
  Json parameters_ = Json::array();
  Json body_;
  std::map<std::string, Json> responses_;
};

// What an operation builder hands the path registry.
struct BuiltOperation {
  Json operation;
  std::vector<std::string_view> tags;
};
using OperationBuilder = BuiltOperation (*)();

// A component schema with its name, as the nested-schema steps list them.
struct NamedSchema {
  std::string name;
  Json schema;
};
using NamedSchemas = std::vector<NamedSchema>;

}  // namespace corvane::web::openapi
