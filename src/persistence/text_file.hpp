// Whole-file reads for the service's small state files.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace corvane::persistence {

// The file's bytes. Failures (missing file, a directory, no permission) are
// AppError::Io with the system's text, for example
// "Is a directory (os error 21)".
AppResult<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace corvane::persistence
