// What an automatic change of "config.yaml" did: the notices shown to the
// user and the path of the backup taken before the change. Kept beside
// "config.yaml" as "config-migration.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvane::config {

struct MigrationReport {
  std::vector<std::string> notices;  // in the order they were added
  std::optional<std::string> backup;

  // "config-migration.json" in the directory of the configuration file.
  static std::filesystem::path path_for(const std::filesystem::path& config_path);

  // The report stored beside the configuration file. Any failure (no file,
  // no permission, not the record) gives the empty report. Logs nothing.
  static MigrationReport load(const std::filesystem::path& config_path);

  // Writes the report to `report_path` through the private-file writer: an
  // object with "notices" and then "backup" (text or null), indented by two
  // spaces, no final line break.
  static AppResult<void> save(const std::filesystem::path& report_path, const MigrationReport& report);

  // The stored form.
  std::string to_json_text() const;

  friend bool operator==(const MigrationReport&, const MigrationReport&) = default;
};

}  // namespace corvane::config
