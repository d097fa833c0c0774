// The two settings that name files the service writes, `persistence_path`
// and `logging.file`, must stay inside the data directory, so that a
// configuration edited through the web interface cannot make the service
// write elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvane::config {

// The state file first: unless it is byte for byte the previous one, the
// trimmed text must end in a file name with the extension "json" inside the
// data directory. Then the log file: when it is set and differs from the
// previous one (without a previous configuration: whenever it is set), the
// trimmed text must be empty, a ".log" file inside the directory, or a
// folder inside it that is a directory or does not exist yet. Failures are
// AppError::Validation for `persistence_path` or `logging.file`. Reads file
// types only.
AppResult<void> validate_config_file_paths(const Config& next, const Config* previous,
                                           const std::filesystem::path& data_dir);

// False when a component is "..", when the path or an existing folder on its
// way below the data directory is a symbolic link, or when
// either path cannot be made absolute (relative to the current directory,
// "." components dropped); otherwise whether the path's components start
// with the data directory's.
bool is_inside_data_dir(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// AppError::Validation of `field` with `prefix`, " must be inside the data
// directory " and the directory as text.
AppError file_path_error(std::string field, std::string_view prefix, const std::filesystem::path& data_dir);

}  // namespace corvane::config
