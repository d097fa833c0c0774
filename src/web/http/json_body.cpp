/*
 * Checks a request's JSON body, parses it into a document tree and looks up members for the typed
 * readers. Each failure becomes an InputRejection, whose response() gives the answer to send.
 * read_json_document covers content type, size and syntax; errors found later, while a type is
 * read from the tree, go through shape_rejection.
 */
#include "web/http/json_body.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/address_checks.hpp"
#include "config/io/json_text.hpp"
#include "core/ascii_text.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::http {

namespace {

}  // namespace

Response InputRejection::response() const {
  if (!field.empty()) {
    // The ordered object keeps the members in the order they are added here.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = text;
    body["field"] = field;
    body["ok"] = false;
    return json_status_response(status, body);
  }
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = text;
  return r;
}

bool is_json_content_type(std::string_view content_type) {
  // Without a semicolon the whole text is taken. "Application/Problem+JSON; charset=utf-8" becomes
  // "application/problem+json" and is accepted.
  std::string essence(trim_http_blanks(content_type.substr(0, content_type.find(';'))));
  for (char& c : essence) c = ascii_lower(c);
  const auto slash = essence.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(essence).substr(0, slash);
  const std::string_view subtype = std::string_view(essence).substr(slash + 1);
  if (type != "application" || subtype.empty()) return false;
  if (subtype == "json") return true;
  // The length test refuses a bare "+json" with nothing before the plus.
  return subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json";
}

std::optional<InputRejection> check_body_limit(const Request& req) {
  // A body of exactly the limit passes.
  if (req.body.size() > req.body_limit) return InputRejection{413, std::string(kBodyTooLarge)};
  return std::nullopt;
}

Result<config::DocValue, InputRejection> read_json_document(const Request& req) {
  const auto content_type = req.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return Err(InputRejection{415, std::string(kUnsupportedJsonContentType)});
  }
  // Comes before parsing, so no work is spent on an oversized body.
  if (auto too_large = check_body_limit(req)) return Err(std::move(*too_large));
  config::JsonTextReader reader(req.body);
  auto value = reader.read_value(config::KeyPath{});
  if (!value) {
    return Err(InputRejection{400, fmt::format("{}: {}", kJsonSyntaxPrefix, value.error().to_string())});
  }
  // Reading one value is not enough: the reader must also accept the end of the text. Either
  // failure gives the same 400 and prefix.
  if (auto end = reader.finish(config::KeyPath{}); !end) {
    return Err(InputRejection{400, fmt::format("{}: {}", kJsonSyntaxPrefix, end.error().to_string())});
  }
  return std::move(value).value();
}

InputRejection shape_rejection(const config::ReadError& error) {
  // The port rule is asked first because it changes both the status and the form: with a field
  // set, response() answers in JSON instead of plain text.
  if (auto port = config::port_read_refusal(error)) return InputRejection{400, port->message(), port->field()};
  if (error.path.empty()) return InputRejection{422, fmt::format("{}: {}", kJsonShapePrefix, error.message)};
  return InputRejection{422, fmt::format("{}: {}: {}", kJsonShapePrefix, error.path.to_string(), error.message)};
}

bool JsonFields::contains(std::string_view key) const {
  for (const auto& e : map_) {
    if (e.key == key) return true;
  }
  return false;
}

// Members are checked in the object's order, so the first unknown one is reported. An empty `keys`
// refuses every member.
config::ReadResult<void> JsonFields::only(std::span<const std::string_view> keys) {
  for (const auto& e : map_) {
    bool known = false;
    for (auto k : keys) known = known || e.key == k;
    if (!known) return Err(r_.error(config::unknown_field_message(e.key, keys)));
  }
  return {};
}

// The search goes on after a match to find repeats: {"mode":1,"mode":2} is an error, not a choice
// of one. An absent key is success with `out` null. On a repeat `out` still points to the first
// value, so callers must check the result before using it. The pointer leads into map_ and lives
// no longer than it.
config::ReadResult<void> JsonFields::find(std::string_view key, const config::DocValue*& out) const {
  out = nullptr;
  for (const auto& e : map_) {
    if (e.key != key) continue;
    if (out) return Err(r_.error(config::duplicate_field_message(key)));
    out = &e.value;
  }
  return {};
}

namespace detail {

config::ReadResult<std::int64_t> read_i64(config::DocReader& r, const config::DocValue& v) {
  if (v.kind() == config::DocValue::Kind::U64) {
    // Compared as unsigned before the cast: 9223372036854775807 passes, and one more is an invalid
    // value, not a wrong type.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Err(r.invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(v.as_u64());
  }
  if (v.kind() == config::DocValue::Kind::I64) return v.as_i64();
  return Err(r.invalid_type(v, "i64"));
}

config::ReadResult<std::int32_t> read_i32(config::DocReader& r, const config::DocValue& v) {
  if (v.kind() == config::DocValue::Kind::U64) {
    // Checked at full width before narrowing, so 2147483648 is refused instead of turning
    // negative.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return Err(r.invalid_value(v, "i32"));
    }
    return static_cast<std::int32_t>(v.as_u64());
  }
  if (v.kind() == config::DocValue::Kind::I64) {
    // -2147483648 passes and -2147483649 is refused.
    if (v.as_i64() < std::numeric_limits<std::int32_t>::min()) return Err(r.invalid_value(v, "i32"));
    return static_cast<std::int32_t>(v.as_i64());
  }
  return Err(r.invalid_type(v, "i32"));
}

}  // namespace detail

}  // namespace corvane::web::http
