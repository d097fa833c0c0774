// The start-up configuration step: which configuration the service runs
// with. It loads "config.yaml", resets a bounded set of invalid settings with
// notices, applies the start-up overrides, validates, and persists a
// migration or repair (with a backup and a migration report); a file that
// cannot be used leads to web-only configuration recovery instead of
// stopping the service.
#pragma once

#include <filesystem>
#include <string_view>

#include "config/startup/outcome.hpp"
#include "core/error.hpp"

namespace corvane::config::startup {

inline constexpr std::string_view kNoticeMigrationNotSaved =
    "Validated settings are in use, but the migration could not be saved. Check free storage and save "
    "Settings again; the migration will be retried next boot.";
inline constexpr std::string_view kNoticePeblarModbus =
    "Peblar now uses Modbus TCP. Enable Modbus ReadWrite access on the charger, set a zero-current fallback, "
    "and enter its confirmed IP address and TCP port. Until you save Settings and restart, Corvane does not "
    "control the charger and the GX shows no readings from it.";

// The outcome for `config_path`: DefaultsOnly (no file, no earlier set-up),
// Loaded, or Recovery (with its record). Errors end the start-up: the
// recovery configuration cannot be built (unreadable "instance.json", or
// defaults that fail validation for the named instance), or the backup or
// report of the Peblar migration cannot be written. Runs before logging is
// set up; blocks on file work and password hashing.
AppResult<ConfigLoadOutcome> load_config_with_recovery(const std::filesystem::path& config_path,
                                                       const StartupContext& context);

}  // namespace corvane::config::startup
