#include "core/secret_name.hpp"

#include <algorithm>

#include "core/ascii_text.hpp"

namespace corvane {

bool names_a_secret(std::string_view name) {
  const auto holds = [name](std::string_view word) {
    return std::search(name.begin(), name.end(), word.begin(), word.end(),
                       [](char a, char b) { return ascii_lower(a) == b; }) != name.end();
  };
  return std::any_of(kSecretWords.begin(), kSecretWords.end(), holds);
}

}  // namespace corvane
