// The JSON text of the service's own files: pretty-printed with two-space
// indentation, a blank after each colon, "{}" and "[]" for empty containers
// and no final newline. Numbers are written in their shortest form that reads
// back to the same value (core/float_text.hpp); numbers that are not finite
// are written as null. Texts must be valid UTF-8.
//
//   JsonPrettyWriter w;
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

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace corvane::persistence {

// The deepest nesting of objects and arrays that the service writes and
// reads back; the top-level container counts as one.
inline constexpr std::size_t kMaxJsonDepth = 128;

class JsonPrettyWriter {
 public:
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
  // A generic value; object keys come in the order the value holds them.
  void value_json(const nlohmann::json& v);
  void value_json(const nlohmann::ordered_json& v);

  // The text, or the first failure (a text that is not UTF-8, nesting
  // deeper than kMaxJsonDepth) as AppError::Serialization.
  AppResult<std::string> finish() &&;

 private:
  template <class Json>
  void write_json(const Json& v);
  void before_value();
  void open(char bracket, bool array);
  void close(char bracket);
  void fail(std::string message);
  void newline_indent(std::size_t depth);
  void append_string(std::string_view s);

  struct Level {
    bool array = false;
    std::size_t count = 0;
  };
  std::string out_;
  std::vector<Level> stack_;
  std::optional<std::string> error_;
};

// A generic value as pretty text (see above).
AppResult<std::string> json_pretty_text(const nlohmann::json& value);

}  // namespace corvane::persistence
