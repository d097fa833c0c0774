/*
 * Converts between the document tree and nlohmann::json by recursion: each container case calls
 * its own function again for the children, so a whole tree is rebuilt by value. Both directions
 * turn floats that are not finite into null. Going back, doubles pass through json_f64, which
 * holds that rule for json_f32 as well.
 */
#include "config/io/json_doc.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace corvane::config {

DocValue doc_from_json(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      return DocValue(value.get<bool>());
    // nlohmann's parser stores 7 as unsigned and -7 as signed, so integers up to
    // 18446744073709551615 keep their exact value.
    case T::number_unsigned:
      return DocValue(value.get<std::uint64_t>());
    case T::number_integer:
      return DocValue(value.get<std::int64_t>());
    case T::number_float: {
      double d = value.get<double>();
      return std::isfinite(d) ? DocValue(d) : DocValue();
    }
    case T::string:
      return DocValue(value.get_ref<const std::string&>());
    case T::array: {
      DocValue::Seq seq;
      seq.reserve(value.size());
      for (const auto& x : value) seq.push_back(doc_from_json(x));
      return DocValue(std::move(seq));
    }
    case T::object: {
      DocValue::Map map;
      map.reserve(value.size());
      // Iterators are used here because a range-for over a JSON object gives the values without
      // their keys.
      for (auto it = value.begin(); it != value.end(); ++it)
        map.push_back(DocEntry{it.key(), doc_from_json(it.value())});
      return DocValue(std::move(map));
    }
    default:  // null, discarded, binary
      return DocValue();
  }
}

nlohmann::json doc_to_json(const DocValue& value) {
  switch (value.kind()) {
    case DocValue::Kind::Null:
      return nullptr;
    case DocValue::Kind::Bool:
      return value.as_bool();
    case DocValue::Kind::U64:
      return value.as_u64();
    case DocValue::Kind::I64:
      return value.as_i64();
    case DocValue::Kind::F64:
      return json_f64(value.as_f64());
    case DocValue::Kind::String:
      return value.as_string();
    case DocValue::Kind::Seq: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& x : value.as_seq()) a.push_back(doc_to_json(x));
      return a;
    }
    case DocValue::Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      // Assignment by key means that of two entries with the same key the later one stays.
      for (const auto& e : value.as_map()) o[e.key] = doc_to_json(e.value);
      return o;
    }
  }
  return nullptr;
}

nlohmann::json json_f32(float v) {
  return json_f64(static_cast<double>(v));
}

nlohmann::json json_f64(double v) {
  // nlohmann would keep an infinity as a float and write null only when dumping; this makes
  // is_null() true at once.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace corvane::config
