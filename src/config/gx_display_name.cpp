#include "config/gx_display_name.hpp"

#include <nlohmann/json.hpp>

#include "config/io/load.hpp"
#include "core/utf8.hpp"

namespace corvane::config {

namespace {

constexpr std::size_t kMaxNameChars = 48;

// Counts the code points of valid UTF-8 text and refuses control characters
// (C0, DEL and C1).
bool acceptable_name(const std::string& s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    const Utf8Char c = utf8_decode_at(s, i);
    if (!c.valid() || is_control_code_point(c.code_point)) return false;
    i += c.length;
  }
  return chars >= 1 && chars <= kMaxNameChars;
}

}  // namespace

std::optional<std::string> read_gx_display_name(const std::filesystem::path& dir) {
  auto read = read_whole_file(dir / "gx-display-name.json");
  if (!read || !*read) return std::nullopt;
  const std::string& text = **read;
  // The JSON reader checks the text's UTF-8 and refuses anything but one
  // value surrounded by white space.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return std::nullopt;
  auto name = value.get<std::string>();
  if (!acceptable_name(name)) return std::nullopt;
  return name;
}

}  // namespace corvane::config
