/*
 * Shortens views from the end without copying, so each result points into the caller's text.
 */
#include "core/path_text.hpp"

namespace corvane {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string_view trim_path_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view trim_path_trailing_separators(std::string_view path) {
  for (;;) {
    path = trim_path_trailing_slashes(path);
    // Cutting "/." can uncover more slashes, hence the loop: "a//./" becomes "a//.", "a/", then
    // "a".
    if (path.size() <= 2 || !path.ends_with("/.")) return path;
    path.remove_suffix(2);
  }
}

}  // namespace corvane
