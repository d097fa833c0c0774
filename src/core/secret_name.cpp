#include "core/secret_name.hpp"

#include <algorithm>
#include <array>

#include "core/ascii_text.hpp"

namespace corvane {

bool names_a_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "password", "token", "secret", "api_key", "apikey", "authorization", "private_key"};
  const auto holds = [name](std::string_view word) {
    return std::search(name.begin(), name.end(), word.begin(), word.end(),
                       [](char a, char b) { return ascii_lower(a) == b; }) != name.end();
  };
  return std::any_of(kWords.begin(), kWords.end(), holds);
}

}  // namespace corvane
