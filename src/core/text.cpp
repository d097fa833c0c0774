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
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace corvane
