// What a configuration backup holds: the file's bytes, except that a web
// password written there in the clear is replaced by its hash, so that a
// backup never keeps the password readable after the file itself has been
// saved with the hash.
#pragma once

#include <string>
#include <string_view>

#include "config/web_password.hpp"
#include "core/error.hpp"

namespace corvane::config {

// `bytes` with the value of `web.password` replaced by its Argon2id PHC
// string (single-quoted) when that value is a non-blank plain password;
// every other byte stays as it is. The bytes come back unchanged when they
// hold no such password or when it cannot be told where its value stands
// (not a YAML mapping, the value given through an alias). Hashing can fail
// (AppError::Auth). Blocks while hashing.
AppResult<std::string> config_bytes_for_backup(std::string_view bytes, const WebPasswordCost& cost = {});

}  // namespace corvane::config
