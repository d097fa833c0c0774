#include "config/startup/recovery.hpp"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "config/instance.hpp"
#include "config/io/load.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/save.hpp"
#include "config/web_account_copy.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "logging/log.hpp"

namespace corvane::config::startup {

namespace {

constexpr std::string_view kTarget = "corvane::bootstrap";

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The "web" entry of the configuration file on its own, tags unwrapped.
std::optional<WebConfig> file_web_entry(const std::filesystem::path& config_path) {
  auto text = read_whole_file(config_path);
  if (!text || !*text || !is_valid_utf8(**text)) return std::nullopt;
  auto doc = parse_yaml_document(**text, YamlTags::Unwrap);
  if (!doc || !doc->is_map()) return std::nullopt;
  const DocValue* web = doc->find("web");
  if (!web) return std::nullopt;
  auto read = WebConfig::from_yaml_value(web->is_null() ? DocValue::map() : *web);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Backs up the file being given up on and replaces the report with the
// preservation notice. Failures leave the file (and the old report) as
// they are.
void preserve_invalid_file(const std::filesystem::path& config_path) {
  auto preserved = [&]() -> AppResult<void> {
    auto backup = backup_config_file(config_path);
    if (!backup) return Err(std::move(backup).error());
    MigrationReport report{{std::string(kNoticePreserved)}, *backup};
    return MigrationReport::save(MigrationReport::path_for(config_path), report);
  }();
  if (!preserved) {
    LOG_WARN(kTarget, "Could not back up invalid configuration; original remains untouched",
             logging::display("error", preserved.error().to_string()));
  }
}

}  // namespace

std::string_view stage_for_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Io:
      return kStageRead;
    case AppError::Kind::Serialization:
      return kStageParse;
    default:
      return kStageLoad;
  }
}

std::optional<RecoveryStageText> recovery_stage_text(std::string_view stage) {
  if (stage == kStagePeblarMigration) {
    return RecoveryStageText{"Peblar connection update required",
                             "Corvane has kept your other settings. Add the charger's Modbus address in "
                             "Settings and restart before charging controls can run."};
  }
  return std::nullopt;
}

std::string recovery_reason(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Serialization:
      return "Invalid configuration syntax or value type. Open Settings for details.";
    case AppError::Kind::Io:
      return "Cannot read the configuration file. Check its path and access permissions.";
    case AppError::Kind::Validation:
      return error.field() + ": " + error.message();
    default:
      return "Cannot load the configuration. Open Settings for details.";
  }
}

AppResult<void> apply_startup_overrides(Config& config, const StartupContext& context) {
  if (config.position >= 2) {
    LOG_WARN(kTarget, "Deprecated wiring position; mapping to AC output (0)",
             logging::value("position", config.position));
    config.position = 0;
  }
  if (context.on_gx) {
    if (config.modbus_server.port == 502) config.modbus_server.port = 1502;
    if (!config.victron_mqtt.enabled) config.modbus_server.enabled = true;
    config.victron_gx.enabled = true;
    config.victron_gx.ip = "127.0.0.1";
    config.victron_gx.port = 502;
  }
  auto instance = read_instance_file(context.data_dir);
  if (!instance) return Err(std::move(instance).error());
  if (*instance) config.apply_instance(**instance, context.data_dir);
  return {};
}

AppResult<Config> build_recovery_config(const StartupContext& context) {
  // Without the built-in charger address: a save from settings recovery or
  // first-run setup sends this configuration back, and must not make an
  // address that nobody entered the charger's.
  Config config = Config::default_config(Config::Defaults::WithoutChargerAddress);
  auto instance = read_instance_file(context.data_dir);
  if (!instance) return Err(std::move(instance).error());
  if (*instance) config.apply_instance(**instance, context.data_dir);
  if (auto r = apply_startup_overrides(config, context); !r) return Err(std::move(r).error());
  if (auto r = config.validate(); !r) return Err(std::move(r).error());
  config.normalize();
  return config;
}

bool has_prior_web_account(const std::filesystem::path& config_path) {
  auto sessions = config_path;
  sessions.replace_extension("sessions.json");
  return metadata_readable(web_account_copy_path(config_path)) || metadata_readable(sessions);
}

AppResult<ConfigLoadOutcome> enter_config_recovery(const std::filesystem::path& config_path,
                                                   const StartupContext& context, std::string_view stage,
                                                   const AppError& error, const Config* invalid,
                                                   std::optional<ReadFault> fault) {
  if (metadata_readable(config_path)) preserve_invalid_file(config_path);

  auto config = build_recovery_config(context);
  if (!config) return Err(std::move(config).error());

  std::vector<WebConfig> candidates;
  if (invalid) candidates.push_back(invalid->web);
  if (auto web = file_web_entry(config_path)) candidates.push_back(std::move(*web));
  if (auto web = read_web_account_copy(config_path)) candidates.push_back(std::move(*web));

  const WebConfig* account = nullptr;
  for (const WebConfig& c : candidates) {
    if (!uses_default_web_password(c)) {
      account = &c;
      break;
    }
  }
  // Every candidate was checked on the way: the chosen one uses the built-in
  // password exactly when none is kept for its own.
  std::optional<bool> default_password;
  if (account) {
    default_password = false;
  } else if (!candidates.empty()) {
    account = &candidates.front();
    default_password = true;
  }

  ConfigRecovery record;
  record.path = path_display(config_path);
  record.stage = std::string(stage);
  record.error = error.to_string();
  record.reason = recovery_reason(error);
  record.fault = std::move(fault);
  if (account) {
    config->web = *account;
    record.auth_trusted = true;
    record.local_reset_required = false;
  } else {
    record.auth_trusted = false;
    record.local_reset_required = has_prior_web_account(config_path);
  }

  LOG_WARN(kTarget, "Invalid persisted configuration; starting web-only config recovery",
           logging::text("path", record.path), logging::text("stage", record.stage),
           logging::value("auth_trusted", record.auth_trusted), logging::text("reason", record.reason));

  return ConfigLoadOutcome{std::move(*config), MigrationReport::load(config_path), ConfigLoadKind::Recovery,
                           std::move(record), default_password};
}

}  // namespace corvane::config::startup
