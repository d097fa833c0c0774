// The start-up configuration step: defaults on a first start, migrations
// persisted with a backup and a report, web-only recovery with its stage,
// reason and web account, and what a failure or a crash at each step of the
// writes leaves on disk.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/io/load.hpp"
#include "config/migration_report.hpp"
#include "config/model.hpp"
#include "config/save.hpp"
#include "config/startup/config_step.hpp"
#include "config/startup/recovery.hpp"
#include "config/startup/repair.hpp"
#include "config/web_account_copy.hpp"
#include "config/web_password.hpp"
#include "core/private_file.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config::startup {
namespace {

using corvane::testing::LogRecorder;
using corvane::testing::TempDir;

constexpr const char* kSyntaxReason =
    "Invalid configuration syntax or value type. Open Settings for details.";
constexpr const char* kReadReason =
    "Cannot read the configuration file. Check its path and access permissions.";
constexpr const char* kLoadReason = "Cannot load the configuration. Open Settings for details.";

const std::string& real_hash() {
  static const std::string hash = *hash_web_password("s3cret", WebPasswordCost{1, 8, 1});
  return hash;
}

class Start : public ::testing::Test {
 protected:
  const TempDir& dir() const { return *dir_; }
  // Starts over in a new, empty directory.
  void fresh() { dir_ = std::make_unique<TempDir>(); }
  std::filesystem::path path() const { return dir() / "config.yaml"; }
  StartupContext context() const { return {dir().path(), on_gx_}; }
  AppResult<ConfigLoadOutcome> run() const { return load_config_with_recovery(path(), context()); }

  // A valid file: the defaults with a real (hashed) password, the state
  // file in the directory, changed by `edit`, without `schema_version` when
  // `current` is false.
  std::string valid_text(const std::function<void(Config&)>& edit = {}, bool current = true) const {
    Config c = Config::default_config();
    c.web.password = real_hash();
    c.persistence_path = (dir() / "state.json").string();
    if (edit) edit(c);
    std::string text = c.to_yaml_text();
    if (!current) text.erase(0, std::string("schema_version: 1\n").size());
    return text;
  }

  std::filesystem::path write(const std::string& text) const { return dir().write("config.yaml", text); }

  // Recovery from the file written: it listens at `host` and `port`, and
  // names the address settings of the file it could not listen at.
  std::optional<ConfigLoadOutcome> recovered_at(std::string_view host, std::uint16_t port,
                                                const std::vector<std::string>& replaced) const {
    auto r = run();
    EXPECT_TRUE(r && r->recovery) << (r ? std::string("no recovery") : r.error().to_string());
    if (!r || !r->recovery) return std::nullopt;
    EXPECT_EQ(r->config.web.host, host);
    EXPECT_EQ(r->config.web.port, port);
    EXPECT_EQ(r->recovery->listener_defaulted, replaced);
    return std::move(*r);
  }
  std::string file() const { return TempDir::read(path()); }
  bool has(const char* name) const { return std::filesystem::exists(dir() / name); }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  bool on_gx_ = false;
};

// ------------------------------------------------------------- no file

TEST_F(Start, FirstStartUsesTheDefaults) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, ConfigLoadKind::DefaultsOnly);
  EXPECT_EQ(r->report, MigrationReport{});
  EXPECT_FALSE(r->recovery);
  // The built-in configuration, with a device id of this installation's own.
  auto built_in = *build_recovery_config(context());
  EXPECT_NE(r->config.victron_mqtt.device_id, built_in.victron_mqtt.device_id);
  EXPECT_TRUE(r->config.victron_mqtt.device_id.starts_with("CORVANE"));
  EXPECT_EQ(r->config.victron_mqtt.device_id.size(), 17u);
  built_in.victron_mqtt.device_id = r->config.victron_mqtt.device_id;
  EXPECT_EQ(r->config, built_in);
  // No charger is set up until first-run setup names one: the built-in
  // address belongs to no charger of this owner.
  EXPECT_EQ(r->config.modbus.ip, "");
  EXPECT_EQ(r->config.charger_integration, ChargerIntegration(integration::Alfen{}));
  EXPECT_TRUE(std::filesystem::is_empty(dir().path())) << "nothing is written by the step itself";
}

TEST_F(Start, MissingFileAfterAnEarlierSetUp) {
  // The account copy of an earlier set-up: recovery with that account.
  ASSERT_TRUE(save_web_account_copy(path(), WebConfig{"0.0.0.0", 9000, true, "ops", real_hash(), {}}));
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, ConfigLoadKind::Recovery);
  EXPECT_EQ(r->recovery->stage, "read");
  EXPECT_EQ(r->recovery->error, "I/O error: The configuration file is missing");
  EXPECT_EQ(r->recovery->reason, kReadReason);
  EXPECT_TRUE(r->recovery->auth_trusted);
  EXPECT_EQ(r->config.web.username, "ops");
  EXPECT_EQ(r->config.web.port, 9000);
  EXPECT_FALSE(has("config-migration.json")) << "nothing to back up";

  // Only the login-session file: no account, but a reset is required.
  std::filesystem::remove(dir() / "config-web.json");
  dir().write("config.sessions.json", "{}");
  r = run();
  ASSERT_TRUE(r && r->recovery);
  EXPECT_FALSE(r->recovery->auth_trusted);
  EXPECT_TRUE(r->recovery->local_reset_required);
  EXPECT_EQ(r->config.web, Config::default_config().web);
}

// ------------------------------------------------------------- recovery

// Where loading failed and what the user is told; the file itself is kept
// as it was and backed up, and the report holds only the preservation
// notice.
TEST_F(Start, RecoveryStageAndReason) {
  struct Row {
    const char* name;
    std::string text;
    const char* stage;
    std::string reason;
    std::string error_start;
    // The setting that could not be read, with its value, for the page.
    const char* fault_at = nullptr;
    const char* found = "";
  };
  const Row rows[] = {
      {"syntax error", "web: [\n", "parse", kSyntaxReason, "Serialization error: "},
      {"retired section", valid_text() + "tibber: {}\n", "load",
       "tibber: Legacy Tibber configuration is no longer supported; remove the tibber section and use static "
       "pricing with time-based scheduling.",
       "Validation error: tibber - "},
      {"validation failure", valid_text([](Config& c) { c.web.port = 0; }), "validate",
       "web.port: Must be a port from 1 to 65535",
       "Validation error: web.port - Must be a port from 1 to 65535"},
      {"not UTF-8", "web: \xff\n", "read",
       "The settings file is not UTF-8 text, so Corvane could not read it or offer it for download. Save it "
       "as "
       "UTF-8 in your editor and upload it, or set the settings up again.",
       "I/O error: "},
      {"UTF-16", std::string("\xFF\xFEw\0e\0b\0:\0 \0{\0}\0\n\0", 18), "read",
       "The settings file is saved as UTF-16 text (an editor's \u201cUnicode\u201d), which Corvane does not "
       "read. The kept settings file is offered as UTF-8 text: repair it if needed and upload it.",
       "I/O error: "},
      {"UTF-8 behind a UTF-16 byte order mark", "\xFF\xFEweb: {}\n  ", "read",
       "The settings file is not UTF-8 text, so Corvane could not read it or offer it for download. Save it "
       "as "
       "UTF-8 in your editor and upload it, or set the settings up again.",
       "I/O error: "},
      {"section of the wrong type", "schema_version: 1\nmodbus: 5\n", "load", kLoadReason,
       "Configuration error: Invalid configuration value at modbus. Review Settings before charging.",
       "modbus", "5"},
      {"setting out of its type's range", "schema_version: 1\nweb: {host: 0.0.0.0, port: 99999}\n", "load",
       kLoadReason, "Configuration error: Invalid configuration value at web.port.", "web.port", "99999"},
      {"secret of the wrong type", "schema_version: 1\nweb: {host: 0.0.0.0, port: 8088, password: 1234}\n",
       "load", kLoadReason, "Configuration error: Invalid configuration value at web.password.",
       "web.password", ""},
      {"unsupported schema version", "schema_version: 2\n", "load", kLoadReason,
       "Configuration error: Unsupported configuration schema version"},
      {"too many invalid settings",
       "schema_version: 1\npoll_interval_ms: x\nproduct_metrics_enabled: x\npersistence_path: 5\n"
       "logging: {format: structured, max_file_size_mb: 10, console_output: true, json_format: false, "
       "backup_count: 5, file: 5, level: 5, console_level: 5, file_level: 5, web_level: 5}\n",
       "load", kLoadReason,
       "Configuration error: Too many invalid settings; configuration recovery is required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    write(row.text);
    LogRecorder log;
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->kind, ConfigLoadKind::Recovery);
    ASSERT_TRUE(r->recovery);
    EXPECT_EQ(r->recovery->stage, row.stage);
    EXPECT_EQ(r->recovery->reason, row.reason);
    EXPECT_TRUE(r->recovery->error.starts_with(row.error_start)) << r->recovery->error;
    if (row.fault_at) {
      ASSERT_TRUE(r->recovery->fault);
      EXPECT_EQ(r->recovery->fault->at.to_string(), row.fault_at);
      EXPECT_EQ(r->recovery->fault->found, row.found);
    } else {
      EXPECT_FALSE(r->recovery->fault);
    }
    EXPECT_EQ(r->recovery->path, path().string());
    EXPECT_EQ(file(), row.text);
    const std::string backup = (dir() / config_backup_name(row.text)).string();
    EXPECT_EQ(TempDir::read(backup), row.text);
    EXPECT_EQ(r->report, (MigrationReport{{std::string(kNoticePreserved)}, backup}));
    EXPECT_EQ(MigrationReport::load(path()), r->report);
    EXPECT_EQ(log.count({"WARN", "corvane::bootstrap",
                         "Invalid persisted configuration; starting web-only config recovery",
                         std::string("stage=\"") + row.stage + "\""}),
              1u);
    // The service runs on the built-in configuration, without a charger
    // address: a save from recovery sends back no address nobody entered.
    Config expected = *build_recovery_config(context());
    expected.web = r->config.web;
    EXPECT_EQ(r->config, expected);
    EXPECT_EQ(r->config.modbus.ip, "");
  }
}

// A directory in place of the file cannot be read nor backed up: recovery
// goes on and the earlier report stays.
TEST_F(Start, UnreadableFileCannotBeBackedUp) {
  std::filesystem::create_directory(path());
  ASSERT_TRUE(MigrationReport::save(dir() / "config-migration.json", {{"Earlier."}, std::nullopt}));
  LogRecorder log;
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->recovery);
  EXPECT_EQ(r->recovery->stage, "read");
  EXPECT_EQ(r->recovery->reason, kReadReason);
  EXPECT_EQ(r->report, (MigrationReport{{"Earlier."}, std::nullopt}));
  EXPECT_EQ(log.count({"WARN", "Could not back up invalid configuration; original remains untouched"}), 1u);
}

// A file larger than a start reads is neither read nor copied: recovery
// says why, the report names no backup (not the one of an earlier file)
// and the account comes from the copy. One of the limit's size loads.
TEST_F(Start, AFileLargerThanAStartReadsIsNeitherReadNorCopied) {
  Config c = Config::default_config();
  c.web.password = real_hash();
  ASSERT_TRUE(save_web_account_copy(path(), c.web));
  ASSERT_TRUE(
      MigrationReport::save(dir() / "config-migration.json", {{"Earlier."}, (dir() / "old.yaml").string()}));
  std::string text = valid_text() + "# ";
  text.append(kConfigFileLimit - text.size() - 1, 'x').push_back('\n');
  write(text + "x");
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, ConfigLoadKind::Recovery);
  EXPECT_EQ(r->recovery->stage, "read");
  EXPECT_EQ(
      r->recovery->reason,
      "The settings file is larger than 1 MiB, far more than settings take, so Corvane did not read it, "
      "copy it or offer it for download. It stays in place until you save settings; copy it from the "
      "device if you need it.");
  EXPECT_EQ(r->recovery->error, "I/O error: the configuration file is larger than 1 MiB");
  EXPECT_FALSE(r->recovery->kept);
  EXPECT_TRUE(r->recovery->auth_trusted);
  EXPECT_EQ(r->config.web.password, real_hash());
  EXPECT_EQ(file(), text + "x");
  for (const auto& entry : std::filesystem::directory_iterator(dir().path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("config-backup-")) << entry.path();
  // The report says the file was kept, and names no backup of an earlier
  // one for it.
  EXPECT_EQ(r->report, (MigrationReport{{std::string(kNoticePreserved)}, std::nullopt}));
  EXPECT_EQ(MigrationReport::load(path()), r->report);

  write(text);
  auto at_limit = run();
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->kind, ConfigLoadKind::Loaded);
}

// A file repaired by hand after a recovery loads at the next start: the
// recovery's notice that charging stays disabled goes, its backup stays
// named, and so does another notice.
TEST_F(Start, RepairedFileDropsTheRecoveryNotice) {
  write(valid_text([](Config& c) { c.web.port = 0; }));
  auto recovered = run();
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  ASSERT_EQ(recovered->kind, ConfigLoadKind::Recovery);
  const auto backup = recovered->report.backup;
  ASSERT_TRUE(backup);
  auto report = MigrationReport::load(path());
  report.notices.insert(report.notices.begin(), "Earlier.");
  ASSERT_TRUE(MigrationReport::save(dir() / "config-migration.json", report));

  write(valid_text());
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, ConfigLoadKind::Loaded);
  EXPECT_EQ(r->report, (MigrationReport{{"Earlier."}, backup}));
  EXPECT_EQ(MigrationReport::load(path()), r->report);
}

// The account for the recovery surface: the invalid configuration's, the
// file's own "web" entry, then the copy; the first usable one, else the
// first one.
TEST_F(Start, RecoveryAccount) {
  const std::string copy_hash = *hash_web_password("copy", WebPasswordCost{1, 8, 1});
  auto with_copy = [&] {
    ASSERT_TRUE(save_web_account_copy(path(), WebConfig{"0.0.0.0", 9001, true, "copy", copy_hash, {}}));
  };

  // The invalid configuration's own account comes first.
  write(valid_text([](Config& c) {
    c.web.port = 0;
    c.web.username = "own";
  }));
  with_copy();
  auto r = run();
  ASSERT_TRUE(r && r->recovery);
  EXPECT_EQ(r->config.web.username, "own");
  EXPECT_TRUE(r->recovery->auth_trusted);
  // The choice checked the account: the answer is passed on.
  EXPECT_EQ(r->default_web_password, false);

  // ... unless it still needs setup: then the copy's.
  write(valid_text([](Config& c) {
    c.web.port = 0;
    c.web.password = "mirabel";
  }));
  r = run();
  ASSERT_TRUE(r && r->recovery);
  EXPECT_EQ(r->config.web.username, "copy");
  EXPECT_EQ(r->config.web.password, copy_hash);
  EXPECT_EQ(r->default_web_password, false);

  // A syntax error elsewhere hides the file's entry: the copy's account.
  write("web: {host: h, port: 9002, username: file, password: p}\nmodbus: [\n");
  r = run();
  ASSERT_TRUE(r && r->recovery);
  EXPECT_EQ(r->config.web.username, "copy");

  // A retired section: the file's own entry is read, its tag dropped.
  write("tibber: {}\nweb: !acct {host: 127.0.0.1, port: 9002, username: file, password: p}\n");
  r = run();
  ASSERT_TRUE(r && r->recovery);
  EXPECT_EQ(r->config.web, (WebConfig{"127.0.0.1", 9002, true, "file", "p", {}}));

  // Only accounts that need setup: the first of them, still trusted.
  std::filesystem::remove(dir() / "config-web.json");
  write("tibber: {}\nweb: {host: 127.0.0.1, port: 9003, password: '  '}\n");
  r = run();
  ASSERT_TRUE(r && r->recovery);
  EXPECT_EQ(r->config.web.port, 9003);
  EXPECT_TRUE(r->recovery->auth_trusted);
  EXPECT_FALSE(r->recovery->local_reset_required);
  EXPECT_EQ(r->default_web_password, true);

  // No account at all, no earlier set-up.
  write("web: [\n");
  r = run();
  ASSERT_TRUE(r && r->recovery);
  EXPECT_FALSE(r->recovery->auth_trusted);
  EXPECT_FALSE(r->recovery->local_reset_required);
  EXPECT_EQ(r->default_web_password, std::nullopt);
}

// The account comes from the file whatever its address; where the service
// answers comes from it only where the service can listen there, else it is
// recovery's own port, or for a host that is no address this device alone,
// and the record names what was replaced.
TEST_F(Start, RecoveryListensWhereItCan) {
  struct Row {
    const char* name;
    std::function<void(Config&)> edit;
    std::string host;
    std::uint16_t port;
    std::vector<std::string> replaced;
  };
  const Row rows[] = {
      {"port 0, which would listen anywhere",
       [](Config& c) { c.web.port = 0; },
       "0.0.0.0",
       8088,
       {"web.port"}},
      {"a host that is no address",
       [](Config& c) {
         c.web.host = "corvane.example";
         c.web.port = 0;
       },
       "127.0.0.1",
       8088,
       {"web.host", "web.port"}},
      {"both usable: the file's",
       [](Config& c) {
         c.web.host = "127.0.0.1";
         c.web.port = 9010;
         c.timezone = "Nowhere/Never";
       },
       "127.0.0.1",
       9010,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    write(valid_text([&](Config& c) {
      row.edit(c);
      c.web.username = "owner";
    }));
    auto r = recovered_at(row.host, row.port, row.replaced);
    ASSERT_TRUE(r);
    // The sign-in is the file's.
    EXPECT_EQ(r->config.web.username, "owner");
    EXPECT_EQ(r->config.web.password, real_hash());
    EXPECT_TRUE(r->recovery->auth_trusted);
  }
}

// A hand-written file read for recovery setting by setting, without an
// account copy or sessions beside it: a web setting that does not read
// takes no other with it, the service listens no wider than the file asks,
// and while the file names an account, first-run setup stays closed to the
// network.
TEST_F(Start, RecoveryTakesEachWebSettingThatReads) {
  struct Row {
    const char* name;
    std::string web;    // the "web" entry
    std::string other;  // another fault, or none
    std::string host;   // where recovery listens
    std::uint16_t port;
    std::vector<std::string> replaced;
    bool account;  // the file's account signs in
  };
  const std::string owner = "  auth_enabled: true\n  username: owner\n  password: owner-pw\n";
  const Row rows[] = {
      {"port 70000", "  host: 127.0.0.1\n  port: 70000\n" + owner, "", "127.0.0.1", 8088, {"web.port"}, true},
      {"port abc", "  host: 0.0.0.0\n  port: abc\n" + owner, "", "0.0.0.0", 8088, {"web.port"}, true},
      {"localhost and a bad zone",
       "  host: localhost\n  port: 9010\n" + owner,
       "timezone: Nowhere/Never\n",
       "127.0.0.1",
       9010,
       {"web.host"},
       true},
      {"localhost and a bad port",
       "  host: localhost\n  port: 70000\n" + owner,
       "",
       "127.0.0.1",
       8088,
       {"web.host", "web.port"},
       true},
      {"a host that does not read",
       "  host: [127.0.0.1]\n  port: 9011\n" + owner,
       "",
       "127.0.0.1",
       9011,
       {"web.host"},
       true},
      {"no address settings", owner, "", "0.0.0.0", 8088, {}, true},
      {"a password that does not read",
       "  host: 127.0.0.1\n  port: 9012\n  username: owner\n  password: [owner-pw]\n",
       "",
       "127.0.0.1",
       9012,
       {},
       false},
      {"a sign-in switch that does not read",
       "  host: localhost\n  port: 9013\n  auth_enabled: maybe\n  username: owner\n  password: owner-pw\n",
       "",
       "127.0.0.1",
       9013,
       {"web.host"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    write("charger_integration:\n  type: dummy\n" + row.other + "web:\n" + row.web);
    auto r = recovered_at(row.host, row.port, row.replaced);
    ASSERT_TRUE(r);
    if (row.account) {
      EXPECT_EQ(r->config.web.username, "owner");
      EXPECT_EQ(r->config.web.password, "owner-pw");
      EXPECT_TRUE(r->recovery->auth_trusted);
      EXPECT_EQ(r->default_web_password, false);
      EXPECT_FALSE(r->recovery->local_reset_required);
    } else {
      // The file names an account recovery cannot take: setup needs the
      // reset file on the device.
      EXPECT_NE(r->default_web_password, false);
      EXPECT_TRUE(r->recovery->local_reset_required);
    }
  }
}

// Recovery keeps what can be read of the file for the settings page: every
// other setting as the file has it, the faulty one at its default and named,
// the secrets as stored; the service itself still runs on the defaults.
TEST_F(Start, RecoveryKeepsTheSettingsItCanRead) {
  const auto owners = [](Config& c) {
    c.charger_integration = ChargerIntegration(integration::GoeHttp{"http://192.168.1.50", 3000, 15000});
    ScheduleItem window;
    window.active = true;
    window.start_time = "22:00";
    window.end_time = "06:00";
    window.max_current = 10.0f;
    c.schedule.items = {window};
    c.evcs.auto_mode_type = AutoModeType::BatteryPowered;
    c.poll_interval_ms = 2500;
    c.web.port = 54321;
    c.updates.access_token = "kept-token";
  };
  struct Row {
    const char* name;
    std::string_view from, to;  // the fault, written over the owner's file
    std::vector<std::string> defaulted;
    bool goe = true;
    std::string_view from2 = {}, to2 = {};  // a second one
  };
  const Row rows[] = {
      {"port out of its type's range", "port: 54321", "port: 99999", {"web.port"}},
      {"port that fails its check", "port: 54321", "port: 0", {"web.port"}},
      {"Auto setting out of its range",
       "start_soc_percent: 90\n",
       "start_soc_percent: 101\n",
       {"evcs.start_soc_percent"}},
      {"two faults",
       "port: 54321",
       "port: [1]",
       {"web.port", "evcs.start_soc_percent"},
       true,
       "start_soc_percent: 90\n",
       "start_soc_percent: 101\n"},
      {"unknown charger type", "type: goe_http", "type: teslacharger", {"charger_integration.type"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    std::string text = valid_text(owners);
    const auto at = text.find(row.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, row.from.size(), row.to);
    if (!row.from2.empty()) text.replace(text.find(row.from2), row.from2.size(), row.to2);
    write(text);
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->recovery);
    ASSERT_TRUE(r->recovery->kept);
    const Config& kept = *r->recovery->kept;
    EXPECT_EQ(r->recovery->defaulted, row.defaulted);
    EXPECT_EQ(kept.persistence_path, (dir() / "state.json").string());
    EXPECT_EQ(kept.schedule.items.size(), 1u);
    EXPECT_EQ(kept.evcs.auto_mode_type, AutoModeType::BatteryPowered);
    EXPECT_EQ(kept.poll_interval_ms, 2500u);
    EXPECT_EQ(kept.updates.access_token, "kept-token");
    EXPECT_EQ(std::holds_alternative<integration::GoeHttp>(kept.charger_integration.as_variant()), row.goe);
    // The sign-in is the one recovery answers with; the rest of the web
    // settings are the file's.
    EXPECT_EQ(kept.web.username, r->config.web.username);
    EXPECT_EQ(kept.web.password, r->config.web.password);
    EXPECT_EQ(kept.web.port, row.defaulted.front() == "web.port" ? 8088 : 54321);
    EXPECT_TRUE(kept.validate());
    // The service runs on the defaults, as before.
    EXPECT_FALSE(std::holds_alternative<integration::GoeHttp>(r->config.charger_integration.as_variant()));
    EXPECT_TRUE(r->config.schedule.items.empty());
  }

  // Schedule windows that cannot be read are left out whole and named once
  // each, by their place in the file (the later one after the first has
  // gone); the one between them is kept.
  {
    fresh();
    std::string text = valid_text([](Config& c) {
      for (const char* start : {"21:00", "22:00", "23:00"}) {
        ScheduleItem window;
        window.active = true;
        window.start_time = start;
        window.end_time = "06:00";
        window.max_current = 10.0f;
        c.schedule.items.push_back(window);
      }
    });
    for (const std::string_view start : {"21:00", "23:00"}) {
      const auto at = text.find(start);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, start.size(), "[1]");
    }
    write(text);
    auto r = run();
    ASSERT_TRUE(r && r->recovery && r->recovery->kept);
    EXPECT_EQ(r->recovery->defaulted, (std::vector<std::string>{"schedule.items.0", "schedule.items.2"}));
    ASSERT_EQ(r->recovery->kept->schedule.items.size(), 1u);
    EXPECT_EQ(r->recovery->kept->schedule.items.front().start_time, "22:00");
  }

  // Nothing readable: the form holds the defaults.
  for (const char* text : {"web: [\n", "- a list\n", "\xff"}) {
    fresh();
    write(text);
    auto r = run();
    ASSERT_TRUE(r && r->recovery);
    EXPECT_FALSE(r->recovery->kept) << text;
    EXPECT_TRUE(r->recovery->defaulted.empty());
  }
}

TEST_F(Start, PeblarHttpWaitsForModbusSettings) {
  const std::string text = valid_text([](Config& c) {
    c.charger_integration =
        ChargerIntegration(integration::PeblarHttp{"http://peblar.local", "tok", 3000, 15000});
  });
  write(text);
  for (int start = 0; start < 2; ++start) {
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->kind, ConfigLoadKind::Recovery);
    EXPECT_EQ(*r->recovery,
              (ConfigRecovery{path().string(), "peblar_modbus_migration", std::string(kNoticePeblarModbus),
                              "Open Settings for configuration recovery details.", true, false}));
    EXPECT_TRUE(std::holds_alternative<integration::PeblarHttp>(r->config.charger_integration.as_variant()));
    EXPECT_EQ(r->report.notices, std::vector<std::string>{std::string(kNoticePeblarModbus)});
    EXPECT_EQ(r->report.backup, (dir() / config_backup_name(text)).string());
    EXPECT_EQ(file(), text);
  }
}

// ------------------------------------------------------------ loaded

TEST_F(Start, MigrationIsPersistedOnce) {
  const std::string old_text = valid_text({}, /*current=*/false);
  write(old_text);
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->kind, ConfigLoadKind::Loaded);
  const std::string backup = (dir() / config_backup_name(old_text)).string();
  const MigrationReport report{{std::string(kNoticeUpgraded)}, backup};
  EXPECT_EQ(r->report, report);
  EXPECT_EQ(MigrationReport::load(path()), report);
  EXPECT_EQ(TempDir::read(backup), old_text);
  EXPECT_EQ(file(), "schema_version: 1\n" + old_text);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start finds nothing to change.
  const std::string migrated = file();
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, ConfigLoadKind::Loaded);
  EXPECT_EQ(again->report, report);
  EXPECT_EQ(file(), migrated);
  EXPECT_EQ(again->config, r->config);
}

TEST_F(Start, RepairsAndOverrides) {
  struct Row {
    const char* name;
    std::function<void(Config&)> edit;
    bool on_gx;
    std::vector<std::string> notices;
    std::function<void(const Config&)> check;
    bool current = true;
  };
  const Row rows[] = {
      {"state file outside the directory",
       [](Config& c) { c.persistence_path = "/elsewhere/state.json"; },
       false,
       {"Invalid persistence_path was reset to its default."},
       [this](const Config& c) { EXPECT_EQ(c.persistence_path, (dir() / "state.json").string()); }},
      {"log file outside the directory",
       [](Config& c) { c.logging.file = "/var/log/x.log"; },
       false,
       {"Invalid logging.file was reset to its default."},
       [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"one log file",
       [](Config& c) { c.logging.backup_count = 1; },
       false,
       {"Invalid logging.backup_count was reset to its default."},
       [](const Config& c) { EXPECT_EQ(c.logging.backup_count, 5u); }},
      {"GX port",
       [](Config& c) { c.modbus_server.port = 502; },
       true,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.modbus_server.port, 1502);
         EXPECT_TRUE(c.modbus_server.enabled);
         EXPECT_EQ(c.victron_gx.ip, "127.0.0.1");
       }},
      {"GX port in a migrated file",
       [](Config& c) { c.modbus_server.port = 502; },
       true,
       {std::string(kNoticeUpgraded)},
       [](const Config& c) {
         EXPECT_EQ(c.modbus_server.port, 1502);
         EXPECT_TRUE(c.victron_gx.enabled);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh();
    on_gx_ = row.on_gx;
    write(valid_text(row.edit, row.current));
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->kind, ConfigLoadKind::Loaded) << (r->recovery ? r->recovery->error : "");
    EXPECT_EQ(r->report.notices, row.notices);
    row.check(r->config);
    // A repair is written back, the running configuration as it is.
    if (!row.notices.empty()) {
      auto stored = Config::load(path());
      ASSERT_TRUE(stored && *stored);
      row.check(**stored);
    }
  }
}

// A position of 2 or more is mapped on every start without a rewrite.
TEST_F(Start, DeprecatedPositionIsMappedInMemory) {
  const std::string text = valid_text([](Config& c) { c.position = 2; });
  write(text);
  LogRecorder log;
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, ConfigLoadKind::Loaded);
  EXPECT_EQ(r->config.position, 0);
  EXPECT_EQ(file(), text);
  EXPECT_FALSE(has("config-migration.json"));
  EXPECT_GE(log.count({"WARN", "Deprecated wiring position; mapping to AC output (0)", "position=2"}), 1u);
}

TEST_F(Start, NamedInstance) {
  dir().write("instance.json",
              R"({"schema_version": 1, "name": "ev-two", "web_port": 9090, "mqtt_id": "corvane-ev-two-1"})");
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    if (with_file) write(valid_text());
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, with_file ? ConfigLoadKind::Loaded : ConfigLoadKind::DefaultsOnly);
    EXPECT_EQ(r->config.web.port, 9090);
    EXPECT_TRUE(r->config.victron_mqtt.enabled);
    EXPECT_EQ(r->config.victron_mqtt.device_id, "corvane_ev_two_1");
  }

  // An unreadable record ends the start-up, file or no file.
  dir().write("instance.json", "{");
  EXPECT_FALSE(run());
  std::filesystem::remove(path());
  EXPECT_FALSE(run());
}

// ------------------------------------------- failures and crashes in writes

// What a start with a migration writes, in order: the backup, the report,
// "config.yaml", the web account copy.
constexpr int kMigrationWrites = 4;
constexpr int kConfigWrite = 2;

constexpr PrivateWriteStep kSteps[] = {
    PrivateWriteStep::CreateParent,  PrivateWriteStep::OpenTemp,     PrivateWriteStep::WriteTemp,
    PrivateWriteStep::SyncTemp,      PrivateWriteStep::RestrictTemp, PrivateWriteStep::Rename,
    PrivateWriteStep::RestrictFinal, PrivateWriteStep::SyncDir,
};

struct SimulatedCrash {};

// Fails (with an errno value) or crashes (throws) at one step of the n-th
// write, counting writes from 0; counts the writes it saw.
class Faults final : public PrivateWriteFaults {
 public:
  Faults(int write, PrivateWriteStep step, bool crash) : write_(write), step_(step), crash_(crash) {
    set_private_write_faults(this);
  }
  ~Faults() override { set_private_write_faults(nullptr); }
  int before_step(PrivateWriteStep step, const std::filesystem::path&) override {
    if (step == PrivateWriteStep::CreateParent) ++seen_;
    if (seen_ != write_ || step != step_) return 0;
    if (crash_) throw SimulatedCrash{};
    return ENOSPC;
  }
  int writes() const { return seen_ + 1; }

 private:
  int write_;
  PrivateWriteStep step_;
  bool crash_;
  int seen_ = -1;
};

std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
  }
  return out;
}

TEST_F(Start, MigrationWritesAreCounted) {
  write(valid_text({}, false));
  Faults none(-1, PrivateWriteStep::CreateParent, false);
  ASSERT_TRUE(run());
  EXPECT_EQ(none.writes(), kMigrationWrites);
}

// A write that fails at any step: the start goes on with the validated
// settings; "config.yaml" is the old or the complete new file, never a
// part, and no temporary file is left behind.
TEST_F(Start, FailedWriteAtEachStep) {
  for (int w = 0; w < kMigrationWrites; ++w) {
    for (PrivateWriteStep step : kSteps) {
      SCOPED_TRACE(::testing::Message() << "write " << w << " step " << static_cast<int>(step));
      fresh();
      const std::string old_text = valid_text({}, false);
      write(old_text);
      AppResult<ConfigLoadOutcome> r = Err(AppError::generic("not run"));
      {
        Faults faults(w, step, /*crash=*/false);
        r = run();
      }
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->kind, ConfigLoadKind::Loaded);
      const bool saved = w > kConfigWrite || (w == kConfigWrite && step >= PrivateWriteStep::RestrictFinal);
      EXPECT_EQ(file(), saved ? "schema_version: 1\n" + old_text : old_text);
      // A failure in the migration's own writes is reported; one of the
      // account copy only warns.
      const bool reported = std::find(r->report.notices.begin(), r->report.notices.end(),
                                      kNoticeMigrationNotSaved) != r->report.notices.end();
      EXPECT_EQ(reported, w <= kConfigWrite);
      EXPECT_EQ(temporary_files(dir().path()), std::vector<std::string>{});
    }
  }
}

// A crash at any step: afterwards "config.yaml" is the old or the complete
// new file, the old content survives somewhere, and the next start ends
// with the migrated file.
TEST_F(Start, CrashAtEachStep) {
  for (int w = 0; w < kMigrationWrites; ++w) {
    for (PrivateWriteStep step : kSteps) {
      SCOPED_TRACE(::testing::Message() << "write " << w << " step " << static_cast<int>(step));
      fresh();
      const std::string old_text = valid_text({}, false);
      write(old_text);
      {
        Faults faults(w, step, /*crash=*/true);
        EXPECT_THROW((void)run(), SimulatedCrash);
      }
      const std::string after_crash = file();
      const std::string new_text = "schema_version: 1\n" + old_text;
      EXPECT_TRUE(after_crash == old_text || after_crash == new_text) << after_crash;
      if (after_crash == new_text) {
        EXPECT_EQ(TempDir::read(dir() / config_backup_name(old_text)), old_text);
      }
      EXPECT_EQ(after_crash == new_text,
                w > kConfigWrite || (w == kConfigWrite && step > PrivateWriteStep::Rename));

      auto restart = run();
      ASSERT_TRUE(restart) << restart.error().to_string();
      EXPECT_EQ(restart->kind, ConfigLoadKind::Loaded);
      EXPECT_EQ(file(), new_text);
    }
  }
}

}  // namespace
}  // namespace corvane::config::startup
