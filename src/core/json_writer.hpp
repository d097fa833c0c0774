// The JSON text the service writes itself, in one of two layouts:
//
//   Compact   {"mode":1,"items":[1,2]}
//   Pretty    two-space indentation, a blank after each colon, "{}" and
//             "[]" for empty containers and no final newline (the
//             service's own files)
//
// Numbers are written in their shortest form that reads back to the same
// value (core/float_text.hpp); numbers that are not finite are written as
// null. Strings are escaped as append_json_string does (core/text.hpp).
//
//   JsonWriter w(JsonWriter::Layout::Pretty);
//   w.begin_object();
//   w.key("mode");
//   w.value_uint(1);
//   w.end_object();
//   AppResult<std::string> text = std::move(w).finish();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvane {

class JsonWriter {
 public:
  enum class Layout : std::uint8_t { Compact, Pretty };

  explicit JsonWriter(Layout layout) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view k);

  void value_null();
  void value_bool(bool v);
  void value_uint(std::uint64_t v);
  void value_int(std::int64_t v);
  // The shortest text of the 32-bit float, so 6.3f is "6.3".
  void value_f32(float v);
  void value_f64(double v);
  void value_optional_f64(const std::optional<double>& v);
  void value_string(std::string_view v);
  // A number already in its JSON form, for texts whose numbers have a form
  // of their own.
  void value_number_text(std::string_view number);

  // Records a failure of the caller's (the first one counts) and whether
  // one has been met.
  void fail(std::string message);
  bool failed() const { return error_.has_value(); }

  // The text, or the first failure (a text that is not UTF-8, nesting
  // deeper than kMaxJsonDepth) as AppError::Serialization.
  AppResult<std::string> finish() &&;
  // The text as written, also where finish() fails: a text that is not
  // UTF-8 stands in it byte for byte. For texts that are only digested.
  std::string digest_text() &&;

 private:
  void before_value();
  void open(char bracket, bool array);
  void close(char bracket);
  void newline_indent(std::size_t depth);
  void append_string(std::string_view s);

  struct Level {
    bool array = false;
    std::size_t count = 0;
  };
  Layout layout_;
  std::string out_;
  std::vector<Level> stack_;
  std::optional<std::string> error_;
};

}  // namespace corvane
