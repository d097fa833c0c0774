// Keeping "config.yaml" on disk: Config::save (declared with Config) and the
// content-named backups taken before a file is replaced by a migration or
// set aside by configuration recovery.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::config {

// Backups kept beside "config.yaml" once older ones are pruned.
inline constexpr std::size_t kKeptConfigBackups = 5;

// "config-backup-" + the SHA-256 digest of `bytes` in lower-case hex + ".yaml".
std::string config_backup_name(std::string_view bytes);

// Copies the bytes of the file at `config_path` to config_backup_name(bytes)
// beside it (privately; an existing file of that name is left alone, since
// it holds the same content; a web password in the clear is kept as its
// hash, see config_bytes_for_backup, and the name is that of the bytes
// kept), then prunes older backups down to five,
// keeping this one and the one the migration report names. Gives the
// backup's path as display text, none when the file does not exist.
// Reading the file and writing the backup can fail (AppError::Io); pruning
// only logs WARN "Could not remove older configuration backups". Blocks.
AppResult<std::optional<std::string>> backup_config_file(const std::filesystem::path& config_path);

}  // namespace corvane::config
