// Which names hold secrets: the one rule that every answer, download and
// support bundle blanks by, and that read errors follow not to repeat a
// value.
#pragma once

#include <string_view>

namespace corvane {

// Whether a member, setting or field of this name holds a secret: its name,
// in any letter case, holds "password", "token", "secret", "api_key",
// "apikey", "authorization" or "private_key". So "access_token" and the
// updates section's "github_token" do, and so does "token_name".
bool names_a_secret(std::string_view name);

}  // namespace corvane
