/*
 * Walks a nlohmann value recursively and hands its nodes to a JsonWriter, which holds the text and
 * the failure state. One template serves both value types, so key order is that of the container:
 * for members b then a, json yields a first and ordered_json keeps b first. Once the writer has
 * failed, the walk unwinds without visiting further members.
 */
#include "persistence/json_text.hpp"

namespace corvane::persistence {

namespace {

template <class Json>
void write_value(JsonWriter& w, const Json& v) {
  if (w.failed()) return;  // also bounds the recursion into a value nested too deep
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end() && !w.failed(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) {
        if (w.failed()) break;
        write_value(w, e);
      }
      w.end_array();
      break;
    case nlohmann::json::value_t::string:
      w.value_string(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.value_bool(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned need separate calls: 18446744073709551615 fits uint64 but not int64.
      w.value_int(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.value_uint(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.value_f64(v.template get<double>());
      break;
    case nlohmann::json::value_t::binary:
      // Failing the writer also stops the loops of the enclosing objects and arrays.
      w.fail("binary values have no JSON text");
      break;
    case nlohmann::json::value_t::null:
    // A discarded value, nlohmann's mark for a failed parse, is written as null.
    case nlohmann::json::value_t::discarded:
      w.value_null();
      break;
  }
}

}  // namespace

void write_json(JsonWriter& w, const nlohmann::json& v) {
  write_value(w, v);
}

void write_json(JsonWriter& w, const nlohmann::ordered_json& v) {
  write_value(w, v);
}

AppResult<std::string> json_pretty_text(const nlohmann::json& value) {
  JsonWriter w(JsonWriter::Layout::Pretty);
  write_json(w, value);
  return std::move(w).finish();
}

}  // namespace corvane::persistence
