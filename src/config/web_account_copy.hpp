// The copy of the web account kept beside "config.yaml" as
// "config-web.json", so that web-only configuration recovery can still let
// the configured user log in when "config.yaml" cannot be loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvane::config {

// "config-web.json" in the directory of the configuration file.
std::filesystem::path web_account_copy_path(const std::filesystem::path& config_path);

// Whether the account still needs first-run setup: authentication on and a
// password that is empty after trimming white space or is the built-in one
// (hashed or plain). Such an account is not worth keeping or recovering.
// Checking a hash is slow (blocking pool).
bool uses_default_web_password(const WebConfig& web);

// The same answer where it needs no hashing (authentication off, an empty
// or plain password); none when the password is kept as a hash, which only
// uses_default_web_password can check. Never blocks.
std::optional<bool> known_default_web_password(const WebConfig& web);

// What the process has learnt about its web account's password: not yet
// checked, the built-in one, or another. Set once the start-up check has an
// answer; read by whoever must not act on the account before then.
enum class WebPasswordCheck : std::uint8_t { Pending, Default, NotDefault };
void publish_web_password_check(WebPasswordCheck check);
WebPasswordCheck web_password_check();

// Writes the account to "config-web.json" beside `config_path` unless it
// still needs setup (then an older copy stays as it is). The password is
// kept as its hash: a hash as it stands, a plain one as the hash already in
// the copy when that hash matches it, else as a new hash; a password that is
// empty after trimming is no secret and is kept as given. Nothing is written
// when the file already holds the same bytes. Errors: AppError::Serialization
// for the document, the hashing's error, the private-file writer's error.
// Blocks (hashing, file work).
AppResult<void> save_web_account_copy(const std::filesystem::path& config_path, const WebConfig& web);
// The same with the answer of uses_default_web_password for `web` already
// known (the start-up checks the account once and passes the answer on).
AppResult<void> save_web_account_copy(const std::filesystem::path& config_path, const WebConfig& web,
                                      bool uses_default);

// The account of the copy beside `config_path`: an object with
// "schema_version" (an unsigned integer) and "web" (the web section), each
// once, other keys skipped, or a list of exactly these two values; only
// white space after it. Missing, unreadable or malformed copies give none.
std::optional<WebConfig> read_web_account_copy(const std::filesystem::path& config_path);

}  // namespace corvane::config
