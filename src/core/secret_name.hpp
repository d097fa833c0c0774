// Which names hold secrets: the one rule that every answer, download, kept
// file, log line and support bundle blanks by, and that read errors follow
// not to repeat a value.
#pragma once

#include <array>
#include <string_view>

namespace corvane {

// The words that make a name a secret's, lower case. In this order the log
// redaction tries them as keys written in free text ("access_token=..."
// before "token", whose "_" in front would not let it match there).
inline constexpr std::array<std::string_view, 8> kSecretWords = {
    "access_token", "api_key", "apikey", "authorization", "private_key", "password", "token", "secret"};

// Whether a member, setting or field of this name holds a secret: its name,
// in any letter case, holds one of kSecretWords. So "access_token" and the
// updates section's "github_token" do, and so does "token_name".
bool names_a_secret(std::string_view name);

}  // namespace corvane
