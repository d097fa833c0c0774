/*
 * Builds JSON text by appending to one string, while a stack of open containers decides where
 * commas, line breaks and indentation go. Array elements get their separator from before_value(),
 * object members from key(), so inside an object a value must follow its key(). The first failure
 * is kept and writing goes on; finish() then returns that failure in place of the text, while
 * digest_text() ignores it.
 */
#include "core/json_writer.hpp"

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/json_tokenizer.hpp"
#include "core/text.hpp"

namespace corvane {

void JsonWriter::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void JsonWriter::newline_indent(std::size_t depth) {
  if (layout_ == Layout::Compact) return;
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::before_value() {
  if (stack_.empty() || !stack_.back().array) return;  // top level, or after key()
  if (stack_.back().count++ > 0) out_.push_back(',');
  newline_indent(stack_.size());
}

void JsonWriter::open(char bracket, bool array) {
  before_value();
  // Tested before the push: with 127 containers open the 128th passes, and the next one fails. It
  // is still pushed, so its close() finds its own level.
  if (stack_.size() >= kMaxJsonDepth) fail("recursion limit exceeded");
  out_.push_back(bracket);
  stack_.push_back(Level{array, 0});
}

void JsonWriter::close(char bracket) {
  if (stack_.empty()) return;
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  // The level is popped first, so the bracket lines up with the line that opened it; an empty
  // container stays on one line.
  if (any) newline_indent(stack_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_object() {
  open('{', false);
}
void JsonWriter::end_object() {
  close('}');
}
void JsonWriter::begin_array() {
  open('[', true);
}
void JsonWriter::end_array() {
  close(']');
}

void JsonWriter::key(std::string_view k) {
  if (stack_.empty() || stack_.back().array) return;
  if (stack_.back().count++ > 0) out_.push_back(',');
  newline_indent(stack_.size());
  append_string(k);
  out_ += layout_ == Layout::Compact ? ":" : ": ";
}

void JsonWriter::append_string(std::string_view s) {
  if (!is_valid_utf8(s)) fail("text is not valid UTF-8");
  append_json_string(out_, s);
}

void JsonWriter::value_null() {
  before_value();
  out_ += "null";
}

void JsonWriter::value_bool(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::value_uint(std::uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}

void JsonWriter::value_int(std::int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}

void JsonWriter::value_f32(float v) {
  before_value();
  out_ += float_json(v);
}

void JsonWriter::value_f64(double v) {
  before_value();
  out_ += float_json(v);
}

void JsonWriter::value_optional_f64(const std::optional<double>& v) {
  if (v) {
    value_f64(*v);
  } else {
    value_null();
  }
}

void JsonWriter::value_string(std::string_view v) {
  before_value();
  append_string(v);
}

void JsonWriter::value_number_text(std::string_view number) {
  before_value();
  // Appended unchecked, so the caller must pass a valid JSON number.
  out_ += number;
}

AppResult<std::string> JsonWriter::finish() && {
  if (error_) return Err(AppError::serialization(std::move(*error_)));
  return std::move(out_);
}

std::string JsonWriter::digest_text() && {
  return std::move(out_);
}

}  // namespace corvane
