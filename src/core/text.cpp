#include "core/text.hpp"

#include "core/ascii_text.hpp"

namespace corvane {

std::string path_display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text, debug_escape);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  append_escaped(out, text, json_escape);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Header names on every request and answer come through here: bytes that
  // are equal need no folding, and two that differ match only as the two
  // cases of one ASCII letter.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const auto folded = static_cast<unsigned char>(x | 0x20);
    if (folded != (y | 0x20) || folded < 'a' || folded > 'z') return false;
  }
  return true;
}

}  // namespace corvane
