// The start-up's reading of a loaded "config.yaml" document: a bounded set
// of unreadable or invalid settings is reset to its default with a notice
// for the user instead of giving up, and the start-up overrides are applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/migration_report.hpp"
#include "config/model.hpp"
#include "config/startup/outcome.hpp"
#include "core/error.hpp"

namespace corvane::config::startup {

inline constexpr std::string_view kNoticeUpgraded = "Configuration upgraded to the current format.";
inline constexpr std::string_view kNoticeUnrecognized =
    "Unrecognized settings were ignored. The original configuration is backed up.";
inline constexpr std::string_view kNoticeVerboseLogging =
    "Permanent verbose logging was reset to INFO. Use Logs for temporary diagnostics.";
// "Invalid {} was reset to its default." with the dotted key.
std::string reset_notice(std::string_view key);

// A reader's key path as the start-up names a setting: segments joined by
// ".", list positions as numbers (schedule.items.0.active), "." for the root.
std::string dotted_key(const KeyPath& path);

// The value written in place of an invalid setting, or none when the key
// cannot be reset: null for "logging.file" and the optional levels, "INFO"
// for "logging.level", the defaults document's value for
// "logging.backup_count", "poll_interval_ms" and "product_metrics_enabled",
// and `config_dir`/"state.json" for "persistence_path".
std::optional<DocValue> default_for_invalid_setting(std::string_view key, const nlohmann::json& defaults,
                                                    const std::filesystem::path& config_dir);

struct RepairedConfig {
  Config config;  // read, repaired, with the start-up overrides; not yet finally checked
  // The report stored by an earlier start, with this start's notices added.
  MigrationReport report;
  // The file must be rewritten (schema version 0, ignored keys, resets).
  bool changed = false;
};

// Why the document could not be read: the error and the recovery stage it
// leads to.
struct RepairFailure {
  std::string_view stage;
  AppError error;
  std::optional<ReadFault> fault;  // a setting that could not be read
};

// Reads a document that passed the document rules into a Config, resetting
// at most seven settings of the repair table (default_for_invalid_setting)
// that cannot be read or that fail validation or the file-path checks, and
// applying the start-up overrides on every pass. A setting that cannot be
// read and has no replacement is AppError::Config "Invalid configuration
// value at {}. Review Settings before charging."; an eighth reset is
// AppError::Config "Too many invalid settings; configuration recovery is
// required" (both at the stage "load"); an error of the start-up overrides
// comes at the stage of its kind. A validation failure without replacement
// is left for the caller's final check. `config_path` locates the stored
// report and the default state file.
Result<RepairedConfig, RepairFailure> repair_config_document(DocValue document,
                                                             const std::filesystem::path& config_path,
                                                             const StartupContext& context);

}  // namespace corvane::config::startup
