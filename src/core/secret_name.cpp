/*
 * Looks for each of kSecretWords at every position of a name, so a word counts inside a longer
 * name too.
 */
#include "core/secret_name.hpp"

#include "core/ascii_text.hpp"

namespace corvane {

std::size_t spelled_at(std::string_view text, std::size_t at, std::string_view word) {
  std::size_t i = at;
  for (const char c : word) {
    if (c == '_') {
      // Where the word's parts join: "_", "-" or nothing.
      if (i < text.size() && (text[i] == '_' || text[i] == '-')) ++i;
      continue;
    }
    // Only the text is folded, so `word` must already be lower case; "API-Key" against "api_key"
    // returns 7.
    if (i >= text.size() || ascii_lower(text[i]) != c) return 0;
    ++i;
  }
  return i - at;
}

bool names_a_secret(std::string_view name) {
  for (std::size_t at = 0; at < name.size(); ++at) {
    const char first = ascii_lower(name[at]);
    for (const std::string_view word : kSecretWords) {
      if (word.front() == first && spelled_at(name, at, word) > 0) return true;
    }
  }
  return false;
}

}  // namespace corvane
