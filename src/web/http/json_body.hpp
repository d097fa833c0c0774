// The one typed JSON request-body reader of the web API.
//
// A body type declares how it is read from the members of the body's JSON
// object:
//
//   struct ModeBody {
//     static constexpr std::string_view kBodyName = "ModeBody";  // optional
//     std::uint8_t mode = 0;
//     static config::ReadResult<ModeBody> from_json_body(JsonFields& f) {
//       auto mode = f.required<std::uint8_t>("mode");
//       if (!mode) return Err(std::move(mode).error());
//       return ModeBody{*mode};
//     }
//   };
//
//   auto body = http::read_json_body<ModeBody>(req);
//   if (!body) co_return body.error().response();
//
// Before the type is read the request is checked in this order: a JSON
// content type ("application/json" or any "+json" type, else 415), the
// route's body limit (Request::body_limit, else 413), well-formed JSON text
// (else 400). A body of the wrong shape gives 422 with the path of the
// member at fault. Members the type does not read are ignored; a member the
// type reads that the object holds twice is refused ("duplicate field").
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/io/doc_reader.hpp"
#include "config/io/doc_value.hpp"
#include "config/io/read_error.hpp"
#include "core/result.hpp"
#include "web/http/message.hpp"

namespace corvane::web::http {

inline constexpr std::string_view kUnsupportedJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON";
inline constexpr std::string_view kJsonShapePrefix = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string";

// A request refused before its handler's own logic ran: the status and the
// plain-text body; or, for a value refused by the rule of its setting (a
// port), the setting's place in `field` and the rule's words in `text`.
struct InputRejection {
  unsigned status = 400;
  std::string text;
  std::string field;

  // Status, content type "text/plain; charset=utf-8", the text as body;
  // with a field, the JSON field error {"error": text, "field": field,
  // "ok": false}.
  Response response() const;

  friend bool operator==(const InputRejection&, const InputRejection&) = default;
};

// True for "application/json" and every "application/...+json" type,
// parameters and letter case aside.
bool is_json_content_type(std::string_view content_type);

// The 413 refusal when `body` is longer than `limit`; for handlers that read
// a body of another kind (multipart) themselves.
std::optional<InputRejection> check_body_limit(const Request& req);

// Checks content type and limit and parses the body into a document tree
// (objects keep their members in text order, repeats included).
Result<config::DocValue, InputRejection> read_json_document(const Request& req);

// The 422 refusal for a shape error; a port's value that is no whole
// number from 0 to 65535 is refused by the port rule instead: 400 with the
// port's place (its key path in the body) and "Must be a port from 1 to
// 65535" (config/address_checks.hpp).
InputRejection shape_rejection(const config::ReadError& error);

class JsonFields;

// A type readable as a JSON object member by member.
template <class T>
concept JsonBody = requires(JsonFields& f) {
  { T::from_json_body(f) } -> std::same_as<config::ReadResult<T>>;
};

// The members of one JSON object, read with the key path of each member.
class JsonFields {
 public:
  JsonFields(config::DocReader& reader, const config::DocValue::Map& map) : r_(reader), map_(map) {}

  // The member's value; absent: "missing field `key`".
  template <class T>
  config::ReadResult<T> required(std::string_view key) {
    const config::DocValue* v = nullptr;
    if (auto dup = find(key, v); !dup) return Err(std::move(dup).error());
    if (!v) return Err(r_.error(config::missing_field_message(key)));
    auto step = r_.enter_key(key);
    return read_value<T>(*v);
  }

  // Absent or null: nothing.
  template <class T>
  config::ReadResult<std::optional<T>> optional(std::string_view key) {
    const config::DocValue* v = nullptr;
    if (auto dup = find(key, v); !dup) return Err(std::move(dup).error());
    if (!v || v->is_null()) return std::optional<T>{};
    auto step = r_.enter_key(key);
    auto out = read_value<T>(*v);
    if (!out) return Err(std::move(out).error());
    return std::optional<T>(std::move(out).value());
  }

  // Whether the object holds the member at all (null included).
  bool contains(std::string_view key) const;

  // Refuses the first member whose key is not among `keys` (a body type
  // that takes no other members): "unknown field `x`, expected one of ...".
  config::ReadResult<void> only(std::span<const std::string_view> keys);

  config::DocReader& reader() { return r_; }

  // Reads one value as T: bool, the integer types (range-checked), float,
  // double, std::string, config::DocValue (any value, unchanged), a vector
  // of these, or a JsonBody type (a nested object).
  template <class T>
  config::ReadResult<T> read_value(const config::DocValue& v);

 private:
  // The member's value or nullptr; an error when the key repeats.
  config::ReadResult<void> find(std::string_view key, const config::DocValue*& out) const;

  config::DocReader& r_;
  const config::DocValue::Map& map_;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

config::ReadResult<std::int64_t> read_i64(config::DocReader& r, const config::DocValue& v);
config::ReadResult<std::int32_t> read_i32(config::DocReader& r, const config::DocValue& v);

template <class T>
constexpr std::string_view body_name() {
  if constexpr (requires { T::kBodyName; }) {
    return T::kBodyName;
  } else {
    return {};
  }
}

// Reads a JsonBody type from a value that must be an object.
template <JsonBody T>
config::ReadResult<T> read_object(config::DocReader& r, const config::DocValue& v) {
  if (!v.is_map()) {
    constexpr auto name = body_name<T>();
    const std::string expected = name.empty() ? std::string("a map") : "struct " + std::string(name);
    return Err(r.invalid_type(v, expected));
  }
  JsonFields fields(r, v.as_map());
  return T::from_json_body(fields);
}

}  // namespace detail

template <class T>
config::ReadResult<T> JsonFields::read_value(const config::DocValue& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return config::read_bool(r_, v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return config::read_u8(r_, v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return config::read_u16(r_, v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return config::read_u32(r_, v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return config::read_u64(r_, v);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return config::read_i16(r_, v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return detail::read_i32(r_, v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::read_i64(r_, v);
  } else if constexpr (std::is_same_v<T, float>) {
    return config::read_f32(r_, v);
  } else if constexpr (std::is_same_v<T, double>) {
    return config::read_f64(r_, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return config::read_string(r_, v);
  } else if constexpr (std::is_same_v<T, config::DocValue>) {
    return v;
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename detail::IsVector<T>::Element;
    if (!v.is_seq()) return Err(r_.invalid_type(v, config::kExpectSeq));
    T out;
    out.reserve(v.as_seq().size());
    for (std::size_t i = 0; i < v.as_seq().size(); ++i) {
      auto step = r_.enter_index(i);
      auto e = read_value<E>(v.as_seq()[i]);
      if (!e) return Err(std::move(e).error());
      out.push_back(std::move(e).value());
    }
    return out;
  } else {
    static_assert(JsonBody<T>, "no JSON reading for this type");
    return detail::read_object<T>(r_, v);
  }
}

// Reads the request's JSON body as T (see the top of this file).
template <JsonBody T>
Result<T, InputRejection> read_json_body(const Request& req) {
  auto doc = read_json_document(req);
  if (!doc) return Err(std::move(doc).error());
  config::DocReader reader(/*track_paths=*/true);
  reader.set_keep_entry_order(true);
  auto out = detail::read_object<T>(reader, doc.value());
  if (!out) return Err(shape_rejection(out.error()));
  return std::move(out).value();
}

}  // namespace corvane::web::http
