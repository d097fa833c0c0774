#include "persistence/json_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/text.hpp"

namespace corvane::persistence {

void JsonPrettyWriter::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void JsonPrettyWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonPrettyWriter::before_value() {
  if (stack_.empty() || !stack_.back().array) return;  // top level, or after key()
  if (stack_.back().count++ > 0) out_.push_back(',');
  newline_indent(stack_.size());
}

void JsonPrettyWriter::open(char bracket, bool array) {
  before_value();
  if (stack_.size() >= kMaxJsonDepth) fail("recursion limit exceeded");
  out_.push_back(bracket);
  stack_.push_back(Level{array, 0});
}

void JsonPrettyWriter::close(char bracket) {
  if (stack_.empty()) return;
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) newline_indent(stack_.size());
  out_.push_back(bracket);
}

void JsonPrettyWriter::begin_object() {
  open('{', false);
}
void JsonPrettyWriter::end_object() {
  close('}');
}
void JsonPrettyWriter::begin_array() {
  open('[', true);
}
void JsonPrettyWriter::end_array() {
  close(']');
}

void JsonPrettyWriter::key(std::string_view k) {
  if (stack_.empty() || stack_.back().array) return;
  if (stack_.back().count++ > 0) out_.push_back(',');
  newline_indent(stack_.size());
  append_string(k);
  out_ += ": ";
}

void JsonPrettyWriter::append_string(std::string_view s) {
  if (!is_valid_utf8(s)) fail("text is not valid UTF-8");
  append_json_string(out_, s);
}

void JsonPrettyWriter::value_null() {
  before_value();
  out_ += "null";
}

void JsonPrettyWriter::value_bool(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonPrettyWriter::value_uint(std::uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}

void JsonPrettyWriter::value_int(std::int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}

void JsonPrettyWriter::value_f32(float v) {
  before_value();
  out_ += float_json(v);
}

void JsonPrettyWriter::value_f64(double v) {
  before_value();
  out_ += float_json(v);
}

void JsonPrettyWriter::value_optional_f64(const std::optional<double>& v) {
  if (v) {
    value_f64(*v);
  } else {
    value_null();
  }
}

void JsonPrettyWriter::value_string(std::string_view v) {
  before_value();
  append_string(v);
}

template <class Json>
void JsonPrettyWriter::write_json(const Json& v) {
  if (error_) return;
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end() && !error_; ++it) {
        key(it.key());
        write_json(it.value());
      }
      end_object();
      break;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& e : v) {
        if (error_) break;
        write_json(e);
      }
      end_array();
      break;
    case nlohmann::json::value_t::string:
      value_string(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      value_bool(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      value_int(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      value_uint(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      value_f64(v.template get<double>());
      break;
    case nlohmann::json::value_t::binary:
      fail("binary values have no JSON text");
      break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      value_null();
      break;
  }
}

void JsonPrettyWriter::value_json(const nlohmann::json& v) {
  write_json(v);
}
void JsonPrettyWriter::value_json(const nlohmann::ordered_json& v) {
  write_json(v);
}

AppResult<std::string> JsonPrettyWriter::finish() && {
  if (error_) return Err(AppError::serialization(std::move(*error_)));
  return std::move(out_);
}

AppResult<std::string> json_pretty_text(const nlohmann::json& value) {
  JsonPrettyWriter w;
  w.value_json(value);
  return std::move(w).finish();
}

}  // namespace corvane::persistence
