// Loading "config.yaml": the document-level rules in their order, the
// reader's errors, and verbose levels that must not persist.
#include <string>

#include <gtest/gtest.h>

#include "config/io/load.hpp"
#include "config/loading.hpp"
#include "config/model.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

using corvane::testing::TempDir;

// Expected for a list, a bare number and an empty file alike: an empty file is refused because it
// holds no mapping, while a file that does not exist loads as an empty optional (see FileStates).
constexpr const char* kMapping = "Configuration error: Configuration must contain a mapping of settings";
constexpr const char* kVersion = "Configuration error: Unsupported configuration schema version";

// The display text of the load's failure, or "" when it loaded.
std::string load_error(const TempDir& dir, const std::string& yaml) {
  // Success has two layers: the result, and inside it an optional that is empty when there is no
  // file. The file has just been written, so the optional must be filled. The check is an EXPECT
  // because gtest's ASSERT macros need a function returning void.
  auto r = Config::load(dir.write("config.yaml", yaml));
  if (r) {
    EXPECT_TRUE(r->has_value());
    return "";
  }
  return r.error().to_string();
}

TEST(ConfigLoad, FailuresInTheirOrder) {
  TempDir dir;
  struct Row {
    const char* yaml;
    // A null pointer marks a row that must fail with a serialization error whose exact text is
    // left open.
    const char* error;  // display text; "" when it loads
  };
  // The version rows show that the type counts as well as the number: the integers 0 and 1 load,
  // while 1.0, '1' and true are refused as unsupported. Leaving the key out is no version error,
  // since `position: 300` gets as far as the reader. A key written as null, however, is refused.
  const Row rows[] = {
      {"[1, 2]\n", kMapping},
      {"42\n", kMapping},
      {"", kMapping},
      {"schema_version: 0\n", ""},
      {"schema_version: 1\n", ""},
      {"schema_version: 2\n", kVersion},
      {"schema_version: -1\n", kVersion},
      {"schema_version: 1.0\n", kVersion},
      {"schema_version: '1'\n", kVersion},
      {"schema_version: null\n", kVersion},
      {"schema_version: true\n", kVersion},
      {"schema_version: [1]\n", kVersion},
      // The version is checked before the refusals, the refusals before the
      // reader.
      {"schema_version: 2\ntibber: {}\n", kVersion},
      {"tibber: {}\nposition: 300\n",
       "Validation error: tibber - Legacy Tibber configuration is no longer supported; remove the tibber "
       "section "
       "and use static pricing with time-based scheduling."},
      {"position: 300\n",
       "Serialization error: invalid configuration payload: invalid value: integer `300`, expected u8"},
      {"device_instance: -1\n",
       "Serialization error: invalid configuration payload: invalid value: integer `-1`, expected u32"},
      {"poll_interval_ms: .inf\n",
       "Serialization error: invalid configuration payload: invalid type: null, expected u64"},
      {"poll_interval_ms: abc\n",
       "Serialization error: invalid configuration payload: invalid type: string \"abc\", expected u64"},
      // "evcs" sorts before "logging".
      {"logging: {level: 5}\nevcs: {start_soc_percent: x}\n",
       "Serialization error: invalid configuration payload: invalid type: string \"x\", expected u8"},
      {"a: 1\n---\nb: 2\n", nullptr},
      {"~: 1\n", "Serialization error: key must be a string"},
      {"1: a\ntrue: b\nunknown: {x: 1}\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    std::string error = load_error(dir, row.yaml);
    // The null test has to come first, since comparing a std::string with a null pointer is
    // undefined.
    if (row.error) {
      EXPECT_EQ(error, row.error);
    } else {
      EXPECT_TRUE(error.starts_with("Serialization error: ")) << error;
    }
  }
}

TEST(ConfigLoad, FileStates) {
  TempDir dir;
  auto missing = Config::load(dir / "config.yaml");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The directory takes the very path that was missing a moment ago, so only the state of the path
  // differs: absent is a success without a value, unreadable is an Io failure.
  std::filesystem::create_directory(dir / "config.yaml");
  auto directory = Config::load(dir / "config.yaml");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), AppError::Kind::Io);
}

// A file with only the schema version reads as the built-in configuration,
// except where the key migrations fill in `evcs` as for an older file.
TEST(ConfigLoad, VersionOnlyFileIsTheDefaultsAfterMigration) {
  TempDir dir;
  auto r = Config::load(dir.write("config.yaml", "schema_version: 1\n"));
  ASSERT_TRUE(r && r->has_value());
  Config expected = Config::default_config();
  expected.evcs.auto_mode_type = AutoModeType::BatteryPowered;
  expected.evcs.auto_mode.allow_battery_grid_power = false;
  expected.evcs.phase_switch.multiple_relay_charging = true;
  expected.evcs.phase_switch.auto_mode_phase = PhaseMode::SingleOrThreePhase;
  expected.evcs.phase_switch.manual_phase_from_state = true;
  // The two dereferences peel off the result and then the optional. The whole configuration is
  // compared, so a difference beyond the five values set above fails the test.
  EXPECT_EQ(**r, expected);
}

TEST(ConfigLoad, VerboseLevelsAreResetToInfo) {
  TempDir dir;
  // Level names are matched trimmed and without regard to case, so ' debug ' and Trace are reset.
  // They are matched whole: "debugging" and "verbose" are not verbose level names and come through
  // loading as written.
  auto r = Config::load(dir.write("config.yaml",
                                  "logging:\n  level: ' debug '\n  console_level: Trace\n"
                                  "  file_level: debugging\n  web_level: verbose\n  format: structured\n"
                                  "  max_file_size_mb: 10\n  backup_count: 5\n  console_output: true\n"
                                  "  json_format: false\n"));
  ASSERT_TRUE(r && r->has_value());
  const LoggingConfig& l = (*r)->logging;
  EXPECT_EQ(l.level, "INFO");
  EXPECT_EQ(l.console_level, "INFO");
  EXPECT_EQ(l.file_level, "debugging");
  EXPECT_EQ(l.web_level, "verbose");
}

TEST(ConfigLoad, VerboseLevelNames) {
  // The last name is wrapped in a no-break space and an ideographic space, so trimming must cover
  // Unicode white space and not just ASCII.
  for (const char* verbose : {"TRACE", "debug", " Debug\t", "\u00a0trace\u3000"}) {
    EXPECT_TRUE(is_verbose_log_level(verbose)) << verbose;
  }
  // White space inside a name is not removed, and a blank name is not verbose.
  for (const char* other : {"", "  ", "INFO", "debugging", "DEBUG!", "verbose", "d ebug"}) {
    EXPECT_FALSE(is_verbose_log_level(other)) << other;
  }
}

// The document tree that loading hands over has passed every rule: old
// keys are already in their new places.
TEST(LoadConfigValue, AppliesTheDocumentRulesByDefault) {
  TempDir dir;
  auto path = dir.write("config.yaml", "controls: {phase_switch_grace_seconds: 30}\n");
  auto v = load_config_value(path);
  ASSERT_TRUE(v && v->has_value());
  const DocValue* evcs = (*v)->find("evcs");
  ASSERT_NE(evcs, nullptr);
  EXPECT_EQ(*evcs->find("phase_switch_interval_s"), DocValue(30));
  // Only the moved key is gone; `controls` itself must remain, because its lookup is dereferenced
  // here.
  EXPECT_EQ((*v)->find("controls")->find("phase_switch_grace_seconds"), nullptr);

  // A null rule function gives the tree as written. Finding no `evcs` in it also shows that the
  // first load moved the key in memory and left the file alone.
  auto raw = load_config_value(path, nullptr);
  ASSERT_TRUE(raw && raw->has_value());
  EXPECT_EQ((*raw)->find("evcs"), nullptr);
}

}  // namespace
}  // namespace corvane::config
