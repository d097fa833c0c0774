// Web-only configuration recovery and the pieces of the start-up step that
// it shares: the start-up overrides, the recovery configuration and the
// signs of an earlier set-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/io/doc_value.hpp"

#include "config/model.hpp"
#include "config/startup/outcome.hpp"
#include "core/error.hpp"

namespace corvane::config::startup {

inline constexpr std::string_view kNoticePreserved =
    "The original configuration was preserved. Charging remains disabled until valid settings are saved and "
    "Corvane restarts.";

// The stage of a failure to load the file: "read" for AppError::Io, "parse"
// for AppError::Serialization, "load" for every other kind.
std::string_view stage_for_error(const AppError& error);

// What the status shows for a recovery stage that asks the owner for one
// particular step; none for the other stages.
struct RecoveryStageText {
  std::string_view title;
  std::string_view detail;
};
std::optional<RecoveryStageText> recovery_stage_text(std::string_view stage);

// The user-facing reason of recovery, by the kind of its error: a
// validation failure as "<field>: <message>", fixed texts otherwise.
std::string recovery_reason(const AppError& error);

// Gives up on "config.yaml": backs the file up (when it exists) with a new
// migration report holding only kNoticePreserved, builds the recovery
// configuration and puts the best web account into it, from the `invalid`
// configuration (when the file was read but failed the final checks), the
// file's own "web" entry, or "config-web.json": the first with
// authentication off or a real password, else the first found. A failed
// backup or report is logged and skipped; only the recovery configuration's
// error ends the start-up. `fault`: the setting that could not be read, for
// the record. The record keeps what can be read of the file
// (keep_readable_settings) with the chosen web account.
AppResult<ConfigLoadOutcome> enter_config_recovery(const std::filesystem::path& config_path,
                                                   const StartupContext& context, std::string_view stage,
                                                   const AppError& error, const Config* invalid,
                                                   std::optional<ReadFault> fault = std::nullopt);

// What a file that failed to load still says: its settings read one by one,
// each that cannot be read or that fails its check left out so that it
// takes its default (the built-in one without a charger address), with the
// start-up overrides, validated and normalised.
struct KeptSettings {
  Config config;
  std::vector<std::string> defaulted;  // what took its default, as dotted keys, in the order found
};
// From the document; none when it is not a mapping or when a fault cannot be
// left out (a check that no single setting fails, more faults than
// kMaxKeptFaults).
std::optional<KeptSettings> keep_readable_settings(DocValue document, const std::filesystem::path& config_path,
                                                   const StartupContext& context);
// From the file: its document with the document rules where they pass
// (older key layouts migrated), as it is where they refuse; none when the
// file cannot be read or parsed.
std::optional<KeptSettings> keep_readable_settings(const std::filesystem::path& config_path,
                                                   const StartupContext& context);
inline constexpr int kMaxKeptFaults = 32;

// What every start imposes: a wiring position of 2 or more becomes 0 (WARN
// "Deprecated wiring position; mapping to AC output (0)"); on a GX the own
// Modbus server moves off port 502 and is on unless MQTT/VREG is, and GX
// readings come from 127.0.0.1:502; a named instance's settings. The error
// of reading "instance.json" is returned.
AppResult<void> apply_startup_overrides(Config& config, const StartupContext& context);

// The built-in configuration without its charger address (so no charger is
// set up) with the named instance and the start-up overrides applied,
// validated and normalised: what settings recovery and first-run setup run
// on.
AppResult<Config> build_recovery_config(const StartupContext& context);

// Whether "config-web.json" or the login-session file (the configuration
// path with the extension "sessions.json") exists beside the configuration.
bool has_prior_web_account(const std::filesystem::path& config_path);

}  // namespace corvane::config::startup
