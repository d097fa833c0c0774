#include "config/migration_report.hpp"

#include <nlohmann/json.hpp>

#include "config/io/json_text.hpp"
#include "config/io/load.hpp"
#include "core/private_file.hpp"

namespace corvane::config {

namespace {

// The record from the file's text: an object with "notices" (a list of
// texts, required) and "backup" (a text, null or absent). Other keys are
// ignored; a repeated "notices" or "backup" fails.
std::optional<MigrationReport> parse_report(std::string_view text) {
  JsonTextReader reader(text);
  KeyPath root;
  auto value = reader.read_value(root);
  if (!value || !reader.finish(root) || !value->is_map()) return std::nullopt;
  MigrationReport report;
  bool seen_notices = false;
  bool seen_backup = false;
  for (const DocEntry& e : value->as_map()) {
    if (e.key == "notices") {
      if (seen_notices || !e.value.is_seq()) return std::nullopt;
      seen_notices = true;
      for (const DocValue& n : e.value.as_seq()) {
        if (!n.is_string()) return std::nullopt;
        report.notices.push_back(n.as_string());
      }
    } else if (e.key == "backup") {
      if (seen_backup) return std::nullopt;
      seen_backup = true;
      if (e.value.is_string()) {
        report.backup = e.value.as_string();
      } else if (!e.value.is_null()) {
        return std::nullopt;
      }
    }
  }
  if (!seen_notices) return std::nullopt;
  return report;
}

}  // namespace

std::filesystem::path MigrationReport::path_for(const std::filesystem::path& config_path) {
  return config_path.parent_path() / "config-migration.json";
}

MigrationReport MigrationReport::load(const std::filesystem::path& config_path) {
  auto text = read_whole_file(path_for(config_path));
  if (!text || !*text) return {};
  return parse_report(**text).value_or(MigrationReport{});
}

std::string MigrationReport::to_json_text() const {
  nlohmann::ordered_json j;
  j["notices"] = notices;
  j["backup"] = backup ? nlohmann::ordered_json(*backup) : nlohmann::ordered_json(nullptr);
  // Invalid UTF-8 (a backup path from the file system) is replaced rather
  // than refused.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AppResult<void> MigrationReport::save(const std::filesystem::path& report_path,
                                      const MigrationReport& report) {
  return write_private_file(report_path, report.to_json_text());
}

}  // namespace corvane::config
