// Answers with a JSON document or a plain text, shared by every handler and
// layer of the web API.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "web/http/message.hpp"

namespace corvane::web::http {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// The value as compact JSON text. Object members come in ascending byte
// order of their keys for nlohmann::json (in the order held for an ordered
// value); a text that is not UTF-8 has its faulty bytes replaced by U+FFFD
// instead of failing.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// The given status, content type "application/json", the value written as
// compact JSON with object keys in ascending order.
Response json_status_response(unsigned status, const nlohmann::json& value);
// The same for a record that keeps its members in declaration order.
Response json_status_response(unsigned status, const nlohmann::ordered_json& value);
// 200 with the value.
Response json_response(const nlohmann::json& value);
// The given status, content type "application/json", the text as body (for
// documents already written as JSON text).
Response json_text_response(unsigned status, std::string json_text);
// The same for a document shared with other readers: sent without a copy.
Response json_shared_response(unsigned status, std::shared_ptr<const std::string> json_text);

// The given status, content type "text/plain; charset=utf-8", the text as body.
Response text_response(unsigned status, std::string text);

}  // namespace corvane::web::http
