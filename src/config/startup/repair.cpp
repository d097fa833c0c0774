/*
 * Repairs a configuration document by putting defaults in place of those failing settings that
 * have one. The main function first checks the document's shape and schema version, then parses
 * and checks it repeatedly, writing one default into it per pass, until a pass resets nothing.
 * Parse faults and failed checks share one route: both are reduced to a dotted key, which selects
 * the default and the place to write it. Notices gather in the migration report along the way, and
 * a failure is returned with the stage that recovery is to show for it.
 */
#include "config/startup/repair.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/file_paths.hpp"
#include "config/io/json_doc.hpp"
#include "config/payload.hpp"
#include "config/startup/recovery.hpp"
#include "core/text.hpp"

namespace corvane::config::startup {

namespace {

// A reset on the last pass is refused, so at most 7 resets can succeed: the eighth pass must find
// nothing to reset.
constexpr int kMaxPasses = 8;

std::filesystem::path config_dir_of(const std::filesystem::path& config_path) {
  auto dir = config_path.parent_path();
  // A bare "config.yaml" has an empty parent path, which becomes "." so that paths built from it
  // stay relative to the working directory.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::string default_state_file(const std::filesystem::path& config_dir) {
  return path_display(config_dir / "state.json");
}

// Writes `value` at a dotted key: "section.member" inside the section
// (created when missing or not a mapping), otherwise at the root.
void write_at(DocValue& document, std::string_view key, DocValue value) {
  // Only the first dot splits: "logging.level" becomes member "level" of section "logging", and
  // any later dot stays in the member name.
  auto dot = key.find('.');
  if (dot == std::string_view::npos) {
    document.set(key, std::move(value));
    return;
  }
  auto section = key.substr(0, dot);
  DocValue* parent = document.find(section);
  if (!parent || !parent->is_map()) {
    document.set(section, DocValue::map());
    // Looked up again because the earlier pointer was null or referred to the value just replaced.
    parent = document.find(section);
  }
  parent->set(key.substr(dot + 1), std::move(value));
}

void add_once(MigrationReport& report, std::string_view notice) {
  if (std::find(report.notices.begin(), report.notices.end(), notice) == report.notices.end()) {
    report.notices.emplace_back(notice);
  }
}

void drop_repeated_notices(MigrationReport& report) {
  std::vector<std::string> kept;
  for (auto& n : report.notices) {
    if (std::find(kept.begin(), kept.end(), n) == kept.end()) kept.push_back(std::move(n));
  }
  report.notices = std::move(kept);
}

// The schema version, 0 when missing; none when it is not one this
// release reads.
std::optional<std::uint64_t> schema_version(const DocValue& document) {
  const DocValue* v = document.find("schema_version");
  if (!v) return 0;
  // Versions 0 and 1 pass; a value of another kind, such as a string, is refused before as_u64 is
  // called.
  if (v->kind() != DocValue::Kind::U64 || v->as_u64() > 1) return std::nullopt;
  return v->as_u64();
}

RepairFailure at_load(AppError error) {
  return RepairFailure{kStageLoad, std::move(error)};
}

}  // namespace

std::string dotted_key(const KeyPath& path) {
  // An empty path means the fault lies at the root; "." has no default, so the repair ends there.
  if (path.empty()) return ".";
  std::string out;
  for (const auto& seg : path.segments()) {
    if (!out.empty()) out += '.';
    if (const auto* key = std::get_if<std::string>(&seg)) {
      out += *key;
    } else {
      out += std::to_string(std::get<std::size_t>(seg));
    }
  }
  return out;
}

std::string reset_notice(std::string_view key) {
  return fmt::format("Invalid {} was reset to its default.", key);
}

// Being listed here is what makes a setting repairable. For a setting that cannot be parsed, none
// ends the repair; for a failed check, it makes the caller try the next failure.
std::optional<DocValue> default_for_invalid_setting(std::string_view key, const nlohmann::json& defaults,
                                                    const std::filesystem::path& config_dir) {
  auto member = [&](const nlohmann::json& object, const char* name) -> std::optional<DocValue> {
    if (!object.is_object() || !object.contains(name)) return std::nullopt;
    return doc_from_json(object.at(name));
  };
  if (key == "logging.file" || key == "logging.console_level" || key == "logging.file_level" ||
      key == "logging.web_level") {
    return DocValue(nullptr);
  }
  if (key == "logging.level") return DocValue("INFO");
  if (key == "logging.backup_count") {
    // The section is tested first because at() throws on a missing key.
    if (!defaults.is_object() || !defaults.contains("logging")) return std::nullopt;
    return member(defaults.at("logging"), "backup_count");
  }
  if (key == "poll_interval_ms") return member(defaults, "poll_interval_ms");
  if (key == "product_metrics_enabled") return member(defaults, "product_metrics_enabled");
  if (key == "persistence_path") return DocValue(default_state_file(config_dir));
  return std::nullopt;
}

Result<RepairedConfig, RepairFailure> repair_config_document(DocValue document,
                                                             const std::filesystem::path& config_path,
                                                             const StartupContext& context) {
  if (!document.is_map())
    return Err(at_load(AppError::config("Configuration must contain a mapping of settings")));
  const auto version = schema_version(document);
  if (!version) return Err(at_load(AppError::config("Unsupported configuration schema version")));
  const auto config_dir = config_dir_of(config_path);
  auto defaults = Config::default_config().to_json_value();
  if (!defaults) return Err(RepairFailure{kStageParse, std::move(defaults).error()});

  // Filled in before the first parse, without a notice and without setting `changed`.
  if (!document.find("persistence_path"))
    document.set("persistence_path", DocValue(default_state_file(config_dir)));

  RepairedConfig out;
  // New notices are added to those already in the report, so a repeated repair can produce
  // duplicates, which are dropped at the end.
  out.report = MigrationReport::load(config_path);
  if (*version == 0) {
    out.report.notices.emplace_back(kNoticeUpgraded);
    out.changed = true;
  }

  std::vector<const std::string*> keys;
  // These pointers refer into the document, so it must not be modified until the loop below is
  // done with them.
  for (const auto& e : document.as_map()) keys.push_back(&e.key);
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::string* key : keys) {
    if (*key == "schema_version" || *key == "charger_profiles") continue;
    // One notice covers any number of unknown keys, and the keys themselves stay in the document.
    if (!defaults->contains(*key)) {
      out.report.notices.emplace_back(kNoticeUnrecognized);
      out.changed = true;
      break;
    }
  }

  // Each pass rebuilds the configuration from the document, so only defaults written to the
  // document carry over; log level resets and start-up overrides are applied afresh.
  for (int pass = 1;; ++pass) {
    std::optional<std::string> reset_key;
    auto read = parse_config_with_path(document);
    if (!read) {
      std::string key = dotted_key(read.error().path);
      auto replacement = default_for_invalid_setting(key, *defaults, config_dir);
      if (!replacement) {
        RepairFailure failure = at_load(AppError::config(
            fmt::format("Invalid configuration value at {}. Review Settings before charging.", key)));
        failure.fault = std::move(read.error().fault);
        return Err(std::move(failure));
      }
      write_at(document, key, std::move(*replacement));
      reset_key = std::move(key);
    } else {
      Config config = std::move(*read);
      const LoggingConfig before = config.logging;
      config.reset_verbose_log_levels();
      // The document keeps its verbose levels, so this can be true again on every pass; add_once
      // keeps the notice single.
      if (config.logging != before) {
        add_once(out.report, kNoticeVerboseLogging);
        out.changed = true;
      }
      // Applied before the checks, so that they judge the values the program will run with.
      if (auto overridden = apply_startup_overrides(config, context); !overridden) {
        AppError error = std::move(overridden).error();
        const auto stage = stage_for_error(error);
        return Err(RepairFailure{stage, std::move(error)});
      }
      // Up to two failures are collected, so that one without a default does not hide another that
      // can be reset.
      std::vector<AppError> failures;
      if (auto r = config.validate(); !r) failures.push_back(std::move(r).error());
      // With too few log files the path check waits for a later pass, after the count has been
      // reset.
      if (config.logging.backup_count < 2) {
        failures.push_back(AppError::validation("logging.backup_count", "Keep at least 2 log files"));
      } else if (auto r = validate_config_file_paths(config, nullptr, config_dir); !r) {
        failures.push_back(std::move(r).error());
      }
      for (const AppError& failure : failures) {
        if (failure.kind() != AppError::Kind::Validation) continue;
        if (auto replacement = default_for_invalid_setting(failure.field(), *defaults, config_dir)) {
          write_at(document, failure.field(), std::move(*replacement));
          reset_key = failure.field();
          break;
        }
      }
      if (!reset_key) {
        out.config = std::move(config);
        break;
      }
    }
    out.report.notices.push_back(reset_notice(*reset_key));
    // Tested after the reset, so a document needing 8 resets fails here although the last default
    // was already written.
    if (pass == kMaxPasses) {
      return Err(at_load(AppError::config("Too many invalid settings; configuration recovery is required")));
    }
    out.changed = true;
  }
  drop_repeated_notices(out.report);
  return out;
}

}  // namespace corvane::config::startup
