#include "config/startup/config_step.hpp"

#include <algorithm>
#include <variant>

#include "config/io/load.hpp"
#include "config/save.hpp"
#include "config/startup/recovery.hpp"
#include "config/startup/repair.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace corvane::config::startup {

namespace {

// Backup, report, then the file itself: a failure at any point leaves the
// old file in place (and the next start migrates again).
AppResult<void> persist_migration(const std::filesystem::path& config_path, const Config& config,
                                  MigrationReport& report) {
  auto backup = backup_config_file(config_path);
  if (!backup) return Err(std::move(backup).error());
  report.backup = std::move(*backup);
  if (auto r = MigrationReport::save(MigrationReport::path_for(config_path), report); !r) return r;
  return config.save(config_path);
}

// The retired Peblar HTTP integration: the file's own configuration serves
// the web surface until the user moves to Modbus TCP.
AppResult<ConfigLoadOutcome> peblar_migration(const std::filesystem::path& config_path,
                                              const StartupContext& context, Config config) {
  if (auto r = apply_startup_overrides(config, context); !r) {
    return enter_config_recovery(config_path, context, kStageValidate, r.error(), &config);
  }
  // The retired integration always fails its own check, which is what this
  // path is for; every other setting must still be valid.
  Config checked = config;
  checked.charger_integration = ChargerIntegration(integration::Dummy{});
  if (auto r = checked.validate(); !r) {
    return enter_config_recovery(config_path, context, kStageValidate, r.error(), &config);
  }
  config.normalize();
  MigrationReport report = MigrationReport::load(config_path);
  if (std::find(report.notices.begin(), report.notices.end(), kNoticePeblarModbus) == report.notices.end()) {
    report.notices.emplace_back(kNoticePeblarModbus);
  }
  auto backup = backup_config_file(config_path);
  if (!backup) return Err(std::move(backup).error());
  report.backup = std::move(*backup);
  if (auto r = MigrationReport::save(MigrationReport::path_for(config_path), report); !r) {
    return Err(std::move(r).error());
  }
  ConfigRecovery record{path_display(config_path),
                        std::string(kStagePeblarMigration),
                        std::string(kNoticePeblarModbus),
                        "Open Settings for configuration recovery details.",
                        /*auth_trusted=*/true,
                        /*local_reset_required=*/false};
  return ConfigLoadOutcome{std::move(config), std::move(report), ConfigLoadKind::Recovery, std::move(record)};
}

}  // namespace

AppResult<ConfigLoadOutcome> load_config_with_recovery(const std::filesystem::path& config_path,
                                                       const StartupContext& context) {
  auto document = load_config_value(config_path);
  if (!document) {
    const AppError& error = document.error();
    return enter_config_recovery(config_path, context, stage_for_error(error), error, nullptr);
  }
  if (!*document) {
    if (has_prior_web_account(config_path)) {
      return enter_config_recovery(config_path, context, kStageRead,
                                   AppError::io("The configuration file is missing"), nullptr);
    }
    auto config = build_recovery_config(context);
    if (!config) return Err(std::move(config).error());
    // A configuration written new: the device id is this installation's.
    if (config->victron_mqtt.device_id == kBuiltInDeviceId) {
      config->victron_mqtt.device_id = new_installation_device_id();
    }
    return ConfigLoadOutcome{std::move(*config), MigrationReport{}, ConfigLoadKind::DefaultsOnly,
                             std::nullopt};
  }

  auto repaired = repair_config_document(std::move(**document), config_path, context);
  if (!repaired) {
    return enter_config_recovery(config_path, context, repaired.error().stage, repaired.error().error,
                                 nullptr, std::move(repaired.error().fault));
  }
  Config config = std::move(repaired->config);
  MigrationReport report = std::move(repaired->report);

  if (std::holds_alternative<integration::PeblarHttp>(config.charger_integration.as_variant())) {
    return peblar_migration(config_path, context, std::move(config));
  }

  // Applying the overrides again gives the same configuration.
  if (auto r = apply_startup_overrides(config, context); !r) {
    return enter_config_recovery(config_path, context, kStageValidate, r.error(), &config);
  }
  if (auto r = config.validate(); !r) {
    return enter_config_recovery(config_path, context, kStageValidate, r.error(), &config);
  }
  config.normalize();

  // The file loads: what an earlier recovery noted (charging disabled
  // until valid settings are saved) no longer holds, say a file repaired
  // by hand. The backup it made stays named.
  if (auto stale = std::find(report.notices.begin(), report.notices.end(), kNoticePreserved);
      stale != report.notices.end()) {
    report.notices.erase(stale);
    if (auto saved = MigrationReport::save(MigrationReport::path_for(config_path), report); !saved) {
      LOG_WARN(kBootstrapTarget, "Could not update the configuration migration report",
               logging::display("error", saved.error().to_string()));
    }
  }

  if (repaired->changed) {
    if (auto persisted = persist_migration(config_path, config, report); !persisted) {
      LOG_WARN(kBootstrapTarget,
               "Could not persist configuration migration; using validated settings in memory",
               logging::display("error", persisted.error().to_string()));
      report.notices.emplace_back(kNoticeMigrationNotSaved);
    }
  }
  return ConfigLoadOutcome{std::move(config), std::move(report), ConfigLoadKind::Loaded, std::nullopt};
}

}  // namespace corvane::config::startup
