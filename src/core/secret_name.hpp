// Which names hold secrets: the one rule that every answer, download, kept
// file, log line and support bundle blanks by, and that read errors follow
// not to repeat a value.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane {

// The words that make a name a secret's, lower case, their parts joined by
// "_". A name spells a word in any letter case, its parts joined by "_",
// "-" or nothing: "api_key", "API-Key" and "apikey" spell "api_key". In
// this order the log redaction tries them as keys written in free text
// ("access_token=..." before "token", whose "_" in front would not let it
// match there).
inline constexpr std::array<std::string_view, 7> kSecretWords = {
    "access_token", "api_key", "authorization", "private_key", "pass_word", "token", "secret"};

// The length of what spells `word` (written as kSecretWords are) in `text`
// from `at` on; 0 where nothing does.
std::size_t spelled_at(std::string_view text, std::size_t at, std::string_view word);

// Whether a member, setting or field of this name holds a secret: it spells
// one of kSecretWords somewhere. So "access_token", "Access-Token" and the
// updates section's "github_token" do, and so do "token_name" and
// "private-key".
bool names_a_secret(std::string_view name);

}  // namespace corvane
