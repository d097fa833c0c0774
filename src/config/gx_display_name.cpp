#include "config/gx_display_name.hpp"

#include <nlohmann/json.hpp>

#include "config/io/load.hpp"

namespace corvane::config {

namespace {

constexpr std::size_t kMaxNameChars = 48;

// Counts the code points of valid UTF-8 text and refuses control characters
// (C0, DEL and C1).
bool acceptable_name(const std::string& s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b < 0xE0) {
      len = 2;
      cp = b & 0x1F;
    } else if (b < 0xF0) {
      len = 3;
      cp = b & 0x0F;
    } else {
      len = 4;
      cp = b & 0x07;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    ++chars;
    i += len;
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
