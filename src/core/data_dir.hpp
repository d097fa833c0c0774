// The data directory: where the service keeps everything it
// persists, how private directories are made, and the default path of
// "state.json". No state: every call looks at the environment and the file
// system afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::core {

// Where resolve_data_dir looks. The production sources read the process
// environment, "/etc/venus/machine" and the password database; tests inject
// their own.
struct DataDirSources {
  // Raw bytes of an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The file whose presence (any kind, metadata readable) marks a GX device.
  std::filesystem::path machine_file = "/etc/venus/machine";
  // Home directory of the password-database entry of the real user id;
  // nullopt when the look-up fails. An empty result counts as none.
  std::function<std::optional<std::string>()> passwd_home;
};

// The process environment, "/etc/venus/machine" and passwd_home_dir().
DataDirSources system_data_dir_sources();

// The home directory of the real user id from the password database
// (getpwuid_r with the system's suggested buffer size, 512 when it reports a
// negative size); nullopt when the look-up fails or finds no entry.
std::optional<std::string> passwd_home_dir();

// The data directory, first matching rule:
// 1. CORVANE_DATA_DIR set and valid UTF-8: unchanged (empty is accepted);
// 2. the machine file can be examined: "/data/corvane";
// 3. XDG_DATA_HOME set, non-empty, absolute: joined with "corvane";
// 4. a home directory (HOME when set and non-empty, else the password
//    database): joined with ".local/share" and "corvane";
// 5. "./data/corvane".
// Never fails.
std::filesystem::path resolve_data_dir(const DataDirSources& sources);
std::filesystem::path resolve_data_dir();

// Creates the directory and missing parents (mode 0777 before the umask),
// then sets the directory's own permission bits to exactly 0700. Parents keep
// their umask mode. The empty path means the current directory (nothing is
// created; "." is made 0700). Errors are AppError::Io with the system's text.
AppResult<void> create_private_dir(const std::filesystem::path& dir);

// The data directory joined with "state.json", as text with invalid UTF-8
// replaced by U+FFFD.
std::string default_persistence_path(const DataDirSources& sources);
std::string default_persistence_path();

}  // namespace corvane::core
