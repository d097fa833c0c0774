// Stands in for the updater's helpers that start-up reads: the directory of the running executable and the
// rolled-back-update report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::app::standins {

inline constexpr const char* kUpdateRollbackFile = "update-rollback.json";

// The directory that holds the running executable, none when unknown.
std::optional<std::filesystem::path> executable_dir();
// The running executable's path, none when unknown.
std::optional<std::filesystem::path> executable_path();

}  // namespace corvane::app::standins
