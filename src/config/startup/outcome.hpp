// What the start-up configuration step decides: the configuration the
// service runs with and, when "config.yaml" could not be used, the record of
// web-only configuration recovery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/io/read_error.hpp"
#include "config/migration_report.hpp"
#include "config/model.hpp"

namespace corvane::config::startup {

// The log target of the start-up step's messages.
inline constexpr std::string_view kBootstrapTarget = "corvane::bootstrap";

// What the bootstrap knows before the configuration is chosen.
struct StartupContext {
  std::filesystem::path data_dir;  // where "instance.json" lives
  bool on_gx = false;              // "/etc/venus/machine" exists
};

enum class ConfigLoadKind : std::uint8_t {
  DefaultsOnly = 0,  // no "config.yaml" and no sign of an earlier set-up
  Loaded = 1,        // the file was loaded, perhaps repaired and migrated
  Recovery = 2,      // web-only configuration recovery
};

// Where loading failed.
inline constexpr std::string_view kStageRead = "read";
inline constexpr std::string_view kStageParse = "parse";
inline constexpr std::string_view kStageLoad = "load";
inline constexpr std::string_view kStageValidate = "validate";
inline constexpr std::string_view kStagePeblarMigration = "peblar_modbus_migration";

struct ConfigRecovery {
  std::string path;                   // the configuration path as text
  std::string stage;                  // one of the stages above
  std::string error;                  // the display text of the error that caused recovery
  std::string reason;                 // what the user is told
  bool auth_trusted = false;          // a web account was found for the recovery surface
  bool local_reset_required = false;  // no account found although the service was set up before
  // The setting that could not be read, with its value and what it takes,
  // when that is why the file could not be used.
  std::optional<ReadFault> fault;
  // The settings of the file that could be read, for the settings page to
  // show and save instead of the built-in ones the service runs on: every
  // setting the file holds except those in `defaulted`, which took their
  // defaults. None when nothing could be read (a syntax error, an
  // unreadable file).
  std::optional<Config> kept;
  std::vector<std::string> defaulted;  // dotted keys: web.port, evcs.start_soc_percent
  // The web address settings of the chosen account that the service could
  // not listen at, and so answers at its own instead: web.host, web.port.
  std::vector<std::string> listener_defaulted;
  // Whether the start could read the file's bytes, so that it is offered
  // as the kept file: not where reading it failed (gone, unreadable, too
  // large, no text), but for UTF-16, which it is turned from.
  bool kept_file = true;

  friend bool operator==(const ConfigRecovery&, const ConfigRecovery&) = default;
};

struct ConfigLoadOutcome {
  Config config;
  MigrationReport report;
  ConfigLoadKind kind = ConfigLoadKind::DefaultsOnly;
  std::optional<ConfigRecovery> recovery;  // present with the kind Recovery only
  // Whether the chosen web account uses the built-in password, where the
  // step already checked it (recovery picks its account that way); none
  // when it was not checked.
  std::optional<bool> default_web_password;
};

}  // namespace corvane::config::startup
