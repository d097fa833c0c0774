// The migration report ("config-migration.json") and the start-up's reading
// of a loaded document, which resets a few invalid settings with notices.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/load.hpp"
#include "config/migration_report.hpp"
#include "config/startup/repair.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

using corvane::testing::TempDir;

// load() takes the path of "config.yaml" and reads the report beside it. It returns a plain
// report, not a result, so a file that does not hold the record ends as an empty report.
TEST(MigrationReport, LoadsOnlyTheRecord) {
  struct Row {
    const char* name;
    const char* content;
    MigrationReport expected;
  };
  // A fault anywhere discards the whole record, even where part of it was readable. The two rows
  // with repeated keys work together: if the first value won, the row with two `notices` would
  // give "a"; if the last won, the row with two `backup` keys would give "/b". Both must be empty,
  // so a repeated key spoils the record.
  const Row rows[] = {
      {"notices and backup",
       " {\"notices\": [\"a\", \"b\"], \"backup\": \"/d/config-backup-1.yaml\"}\n",
       {{"a", "b"}, "/d/config-backup-1.yaml"}},
      {"backup null", "{\"notices\": [\"a\"], \"backup\": null}", {{"a"}, std::nullopt}},
      {"no backup key, other keys ignored",
       "{\"x\": 1, \"notices\": [], \"backup\": \"/b\", \"y\": [1]}",
       {{}, "/b"}},
      {"only a backup", "{\"backup\": null}", {}},
      {"notices not texts", "{\"notices\": [1]}", {}},
      {"backup a number", "{\"notices\": [], \"backup\": 3}", {}},
      {"second notices", "{\"notices\": [\"a\"], \"notices\": []}", {}},
      {"second backup", "{\"notices\": [], \"backup\": null, \"backup\": \"/b\"}", {}},
      {"trailing text", "{\"notices\": [\"a\"]} x", {}},
      {"a list", "[[\"a\"], null]", {}},
      {"empty file", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row keeps an earlier row's report from being read again.
    TempDir dir;
    dir.write("config-migration.json", row.content);
    // "config.yaml" itself is never created here; its path serves to locate the report.
    EXPECT_EQ(MigrationReport::load(dir / "config.yaml"), row.expected);
  }
  TempDir dir;
  EXPECT_EQ(MigrationReport::load(dir / "config.yaml"), MigrationReport{});
  // A directory under the report's name counts as no report, just like the missing file before it.
  std::filesystem::create_directory(dir / "config-migration.json");
  EXPECT_EQ(MigrationReport::load(dir / "config.yaml"), MigrationReport{});
}

TEST(MigrationReport, SavedFormReadsBack) {
  TempDir dir;
  MigrationReport report{{"Configuration upgraded to the current format.", "\u00e9"},
                         "/d/config-backup.yaml"};
  // save() takes the report's own path, load() the configuration's path, so path_for() has to be
  // applied before saving and not before loading.
  auto path = MigrationReport::path_for(dir / "config.yaml");
  ASSERT_TRUE(MigrationReport::save(path, report));
  // The exact bytes are pinned: two spaces of indentation, the accented letter as plain UTF-8
  // instead of an escape, and no newline at the end.
  EXPECT_EQ(
      TempDir::read(path),
      "{\n  \"notices\": [\n    \"Configuration upgraded to the current format.\",\n    \"\u00e9\"\n  ],\n"
      "  \"backup\": \"/d/config-backup.yaml\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(MigrationReport::load(dir / "config.yaml"), report);

  // Saving again replaces the earlier report completely. A missing backup is written as an
  // explicit null, not left out.
  ASSERT_TRUE(MigrationReport::save(path, MigrationReport{}));
  EXPECT_EQ(TempDir::read(path), "{\n  \"notices\": [],\n  \"backup\": null\n}");
}

namespace startup_read {

using startup::repair_config_document;

constexpr const char* kUpgraded = "Configuration upgraded to the current format.";
// Given once for unknown keys at the top level, however many there are; an unknown key inside
// `controls` gives no notice.
constexpr const char* kUnrecognized =
    "Unrecognized settings were ignored. The original configuration is backed up.";
constexpr const char* kVerbose =
    "Permanent verbose logging was reset to INFO. Use Logs for temporary diagnostics.";

// A `logging` section with every required key besides `fields`.
std::string logging(const std::string& fields) {
  // `fields` has to bring `level` and `backup_count`, which this text leaves out. The closing
  // newline lets a caller append further top-level keys.
  return "logging: {format: structured, max_file_size_mb: 10, console_output: true, json_format: false, " +
         fields + "}\n";
}

// The repaired configuration, or the display text of the failure.
Result<startup::RepairedConfig, std::string> read(const TempDir& dir, const std::string& yaml) {
  auto path = dir.write("config.yaml", yaml);
  // Loading with the default rules comes first, so the repair sees a tree whose old keys have
  // already been moved.
  auto doc = load_config_value(path);
  EXPECT_TRUE(doc && doc->has_value());
  // The tree is moved out of the result and its optional, so `doc` must not be read afterwards.
  // The directory given here is where a default state file is placed.
  auto r = repair_config_document(std::move(**doc), path, {dir.path(), false});
  // The failure is a record around the application error, hence the second `error`.
  if (!r) return Err(r.error().error.to_string());
  return std::move(*r);
}

TEST(StartupRead, NoticesAndResets) {
  struct Row {
    const char* name;
    std::string yaml;
    std::vector<std::string> notices;
    // True in the rows that expect a notice and false in the two that expect none.
    bool changed;
  };
  // The order of the notices is part of the expectation. In the longest row the upgrade comes
  // first, then the values of the wrong type (7 for file_level, 'yes' for
  // product_metrics_enabled), then the verbose DEBUG, and last backup_count. Its value 1 is a
  // readable number, so it is found only when the configuration is validated, after the reading
  // has succeeded.
  const Row rows[] = {
      {"current file", "schema_version: 1\n", {}, false},
      {"no schema version", "position: 1\n", {kUpgraded}, true},
      {"unknown top-level key, once",
       "schema_version: 1\nzeta: 1\nalpha: 2\ncharger_profiles: {selected_id: alfen-eve}\n",
       {kUnrecognized},
       true},
      {"unknown key inside a section: no notice", "schema_version: 1\ncontrols: {colour: red}\n", {}, false},
      {"verbose levels, one notice",
       "schema_version: 1\n" + logging("level: DEBUG, console_level: trace, backup_count: 5"),
       {kVerbose},
       true},
      {"text where a number belongs",
       "schema_version: 1\npoll_interval_ms: abc\n",
       {"Invalid poll_interval_ms was reset to its default."},
       true},
      {"unreadable, then verbose, then invalid",
       logging("level: DEBUG, backup_count: 1, file_level: 7") + "product_metrics_enabled: 'yes'\n",
       {kUpgraded, "Invalid logging.file_level was reset to its default.",
        "Invalid product_metrics_enabled was reset to its default.", kVerbose,
        "Invalid logging.backup_count was reset to its default."},
       true},
      {"invalid level that is not verbose",
       "schema_version: 1\n" + logging("level: verbose, backup_count: 5"),
       {"Invalid logging.level was reset to its default."},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto r = read(dir, row.yaml);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->report.notices, row.notices);
    EXPECT_EQ(r->changed, row.changed);
    // Holds for each row by a different way: the built-in level, DEBUG reset as verbose, or
    // "verbose" reset as invalid.
    EXPECT_EQ(r->config.logging.level, "INFO");
    EXPECT_TRUE(r->config.validate()) << "resets leave a valid configuration here";
  }
}

TEST(StartupRead, ResetValuesAndDefaultStateFile) {
  TempDir dir;
  // Three settings fail in different ways: `abc` has the wrong type, while 0 and `x` can be read
  // but are not valid. The first two get their built-in values back; web_level is optional and is
  // cleared.
  auto r = read(dir, "schema_version: 1\npoll_interval_ms: abc\n" +
                         logging("level: INFO, backup_count: 0, web_level: x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->config.poll_interval_ms, 2000u);
  EXPECT_EQ(r->config.logging.backup_count, 5u);
  EXPECT_FALSE(r->config.logging.web_level);
  // The document names no state file, so the path is built from the directory handed to the
  // repair.
  EXPECT_EQ(r->config.persistence_path, (dir / "state.json").string());
}

// The notices of an earlier start are kept in front; repeats are dropped.
TEST(StartupRead, ExtendsTheStoredReport) {
  TempDir dir;
  dir.write("config-migration.json",
            "{\"notices\": [\"Earlier.\", \"" + std::string(kUpgraded) + "\"], \"backup\": \"/b\"}");
  // A document without a schema version produces the upgrade notice again. It is already stored,
  // so the list stays at two entries, in the stored order, and the stored backup path is kept.
  auto r = read(dir, "position: 1\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report.notices, (std::vector<std::string>{"Earlier.", kUpgraded}));
  EXPECT_EQ(r->report.backup, "/b");
}

TEST(StartupRead, WhatCannotBeReset) {
  TempDir dir;
  // A whole section of the wrong type has no replacement value, so the start is refused with the
  // place named.
  auto r = read(dir, "schema_version: 1\nmodbus: 5\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Configuration error: Invalid configuration value at modbus. Review Settings before charging.");

  // The list index is written with dots here, as `items.0.active`, unlike the reader's key paths,
  // which put it in brackets.
  auto list = read(dir, "schema_version: 1\nschedule: {items: [{active: x}]}\n");
  ASSERT_FALSE(list);
  EXPECT_EQ(
      list.error(),
      "Configuration error: Invalid configuration value at schedule.items.0.active. Review Settings before "
      "charging.");

  // A validation failure outside the repair table is left for the final check.
  auto port = read(dir, "schema_version: 1\nweb: {host: 0.0.0.0, port: 0}\n");
  // Success here does not mean a valid configuration: port 0 comes through unchanged, so the
  // caller still has to validate the result.
  ASSERT_TRUE(port);
  EXPECT_EQ(port->config.web.port, 0);
}

// Seven resets are allowed on one start; the eighth ends in recovery.
TEST(StartupRead, AtMostSevenResets) {
  TempDir dir;
  // The seven bad values are the three top-level ones and file, level, console_level and
  // file_level; backup_count is fine. The brace is left open so that an eighth can be added inside
  // the same section.
  const std::string seven =
      "schema_version: 1\npoll_interval_ms: x\nproduct_metrics_enabled: x\npersistence_path: 5\n"
      "logging: {format: structured, max_file_size_mb: 10, console_output: true, json_format: false, "
      "backup_count: 5, file: 5, level: 5, console_level: 5, file_level: 5";
  auto ok = read(dir, seven + "}\n");
  ASSERT_TRUE(ok) << ok.error();
  // Each reset leaves one notice, so their number counts the resets.
  EXPECT_EQ(ok->report.notices.size(), 7u);

  // web_level could be reset on its own, as the replacement table shows, so it is the count that
  // makes this fail.
  auto too_many = read(dir, seven + ", web_level: 5}\n");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            "Configuration error: Too many invalid settings; configuration recovery is required");
}

TEST(StartupRead, ReplacementTable) {
  // The table takes its values from a JSON form of the defaults, passed in by the caller.
  const nlohmann::json defaults = *Config::default_config().to_json_value();
  const std::filesystem::path dir = "/srv/c";
  using startup::default_for_invalid_setting;
  // Null is a real replacement that clears an optional setting. It differs from std::nullopt,
  // which means the setting has no replacement at all.
  EXPECT_EQ(default_for_invalid_setting("logging.file", defaults, dir), DocValue(nullptr));
  EXPECT_EQ(default_for_invalid_setting("logging.web_level", defaults, dir), DocValue(nullptr));
  EXPECT_EQ(default_for_invalid_setting("logging.level", defaults, dir), DocValue("INFO"));
  EXPECT_EQ(default_for_invalid_setting("logging.backup_count", defaults, dir), DocValue(5));
  EXPECT_EQ(default_for_invalid_setting("poll_interval_ms", defaults, dir), DocValue(2000));
  EXPECT_EQ(default_for_invalid_setting("product_metrics_enabled", defaults, dir), DocValue(false));
  // Built from the directory argument and not from the defaults; nothing has to exist at that
  // path.
  EXPECT_EQ(default_for_invalid_setting("persistence_path", defaults, dir), DocValue("/srv/c/state.json"));
  EXPECT_EQ(default_for_invalid_setting("web.port", defaults, dir), std::nullopt);
  // With no defaults to draw on, even a setting from the table has no replacement.
  EXPECT_EQ(default_for_invalid_setting("poll_interval_ms", nlohmann::json::object(), dir), std::nullopt);
}

}  // namespace startup_read

}  // namespace
}  // namespace corvane::config
