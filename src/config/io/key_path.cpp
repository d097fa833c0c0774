/*
 * Writes a path as text, segment by segment.
 */
#include "config/io/key_path.hpp"

namespace corvane::config {

std::string KeyPath::to_string() const {
  if (segments_.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& seg : segments_) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      // Only keys bring a dot, and never at the start: items, 2, start_time gives
      // items[2].start_time.
      if (!first) out += '.';
      out += *key;
    } else {
      out += '[';
      out += std::to_string(std::get<std::size_t>(seg));
      out += ']';
    }
    first = false;
  }
  return out;
}

}  // namespace corvane::config
