// Keeping "config.yaml" on disk: saving and loading back, the password at
// rest, the content-named backups and their pruning, the web account copy,
// and the named-instance record's demo flag.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/backup_bytes.hpp"
#include "config/instance.hpp"
#include "config/io/load.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/migration_report.hpp"
#include "config/model.hpp"
#include "config/save.hpp"
#include "config/web_account_copy.hpp"
#include "config/web_password.hpp"
#include "core/private_file.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

using corvane::testing::LogRecorder;
using corvane::testing::TempDir;

// A cheap hash for tests that need a stored hash.
std::string cheap_hash(std::string_view password) {
  auto h = hash_web_password(password, WebPasswordCost{1, 8, 1});
  EXPECT_TRUE(h);
  return h ? *h : std::string();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets a file's modification time (seconds since 1970).
void set_mtime(const std::filesystem::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

time_t mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// The line of `key` in a YAML text ("" when absent).
std::string yaml_line(const std::string& text, const std::string& key) {
  auto at = text.find("\n  " + key + ":");
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

// Makes every write fail at one step while it lives.
class FailingWrites final : public PrivateWriteFaults {
 public:
  explicit FailingWrites(PrivateWriteStep step) : step_(step) { set_private_write_faults(this); }
  ~FailingWrites() override { set_private_write_faults(nullptr); }
  int before_step(PrivateWriteStep step, const std::filesystem::path&) override {
    return step == step_ ? EIO : 0;
  }

 private:
  PrivateWriteStep step_;
};

// ------------------------------------------------------------------ save

TEST(ConfigSave, DefaultsSaveAndLoadBack) {
  TempDir dir;
  const auto path = dir / "config.yaml";
  const Config c = Config::default_config();
  ASSERT_TRUE(c.save(path));

  const std::string text = TempDir::read(path);
  EXPECT_TRUE(text.starts_with("schema_version: 1\nproduct_metrics_enabled: false\n")) << text;
  EXPECT_EQ(mode_of(path), 0600u);
  // The default account needs setup: no copy is kept of it.
  EXPECT_FALSE(std::filesystem::exists(dir / "config-web.json"));

  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no file" : loaded.error().to_string());
  Config back = **loaded;
  EXPECT_TRUE(is_password_hash(back.web.password)) << back.web.password;
  EXPECT_TRUE(is_default_web_password(back.web.password));
  back.web.password = c.web.password;
  EXPECT_EQ(back, c);
}

// Texts that would read back as another kind, or need escapes or blocks,
// come back unchanged.
TEST(ConfigSave, TextsThatNeedQuotingLoadBack) {
  const std::string texts[] = {"",
                               "true",
                               "False",
                               "null",
                               "~",
                               "10",
                               "-1.5",
                               ".inf",
                               "0x1F",
                               "yes",
                               "a: b",
                               "#x",
                               " lead",
                               "trail ",
                               "'q'",
                               "\"dq\"",
                               "tab\there",
                               "@x",
                               "line\nbreak",
                               "two\n\nlines\n",
                               "\u00fcn\u00ef"};
  TempDir dir;
  const auto path = dir / "config.yaml";
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    Config c = Config::default_config();
    c.web.password = cheap_hash("s3cret");
    c.web.username = t;
    c.evcs.custom_name = t;
    c.updates.access_token = t;
    c.victron_gx.ip = t;
    ASSERT_TRUE(c.save(path));
    auto loaded = Config::load(path);
    ASSERT_TRUE(loaded && *loaded) << TempDir::read(path);
    EXPECT_EQ((*loaded)->web.username, t);
    EXPECT_EQ((*loaded)->evcs.custom_name, t);
    EXPECT_EQ((*loaded)->updates.access_token, t);
    EXPECT_EQ((*loaded)->victron_gx.ip, t);
  }
}

// The password is kept as its hash: a plain one is hashed, a hash stays as
// it is, a blank one (no secret) stays as given and quoted.
TEST(ConfigSave, PasswordAtRest) {
  TempDir dir;
  const auto path = dir / "config.yaml";
  Config c = Config::default_config();
  c.web.password = "true";
  ASSERT_TRUE(c.save(path));
  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded && *loaded);
  const std::string stored = (*loaded)->web.password;
  EXPECT_TRUE(is_password_hash(stored));
  EXPECT_TRUE(verify_web_password(stored, "true"));
  EXPECT_EQ(TempDir::read(path).find("'true'"), std::string::npos);
  // The copy holds the same hash as the file.
  auto copy = read_web_account_copy(path);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->password, stored);

  // Saving the loaded configuration keeps the hash byte for byte.
  const std::string before = TempDir::read(path);
  ASSERT_TRUE((*loaded)->save(path));
  EXPECT_EQ(TempDir::read(path), before);

  for (const char* blank : {"", "   "}) {
    c.web.password = blank;
    ASSERT_TRUE(c.save(path));
    EXPECT_EQ(yaml_line(TempDir::read(path), "password"), "  password: '" + std::string(blank) + "'");
  }
}

TEST(ConfigSave, FailedCopyOnlyWarns) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config-web.json");
  Config c = Config::default_config();
  c.web.password = cheap_hash("s3cret");
  LogRecorder log;
  ASSERT_TRUE(c.save(dir / "config.yaml"));
  EXPECT_EQ(log.count({"WARN", "corvane::config::io", "Could not keep a copy of the web account for recovery",
                       "error="}),
            1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "config.yaml"));
}

// A failed write reports its error, leaves the old file and does not touch
// the copy.
TEST(ConfigSave, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir.write("config.yaml", "old: 1\n");
  Config c = Config::default_config();
  c.web.password = cheap_hash("s3cret");
  {
    FailingWrites fail(PrivateWriteStep::Rename);
    auto r = c.save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  }
  EXPECT_EQ(TempDir::read(path), "old: 1\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "config-web.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".config.yaml.tmp"));
}

// Settings the next start would not read (larger than kConfigFileLimit
// once written) are not written: the old file stays.
TEST(ConfigSave, SettingsLargerThanAStartReadsAreNotWritten) {
  TempDir dir;
  const auto path = dir.write("config.yaml", "old: 1\n");
  Config c = Config::default_config();
  c.web.password = cheap_hash("s3cret");
  c.pricing.currency_symbol = std::string(kConfigFileLimit, 'x');
  auto r = c.save(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Config);
  EXPECT_NE(r.error().message().find("more than 1 MiB"), std::string::npos) << r.error().message();
  EXPECT_EQ(TempDir::read(path), "old: 1\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "config-web.json"));
}

// --------------------------------------------------------------- backups

constexpr const char* kAbcBackup =
    "config-backup-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.yaml";

TEST(ConfigBackup, MissingFileGivesNone) {
  TempDir dir;
  auto r = backup_config_file(dir / "config.yaml");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ConfigBackup, NamedByContentAndKeptOnce) {
  TempDir dir;
  const auto path = dir.write("config.yaml", "abc");
  auto first = backup_config_file(path);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (dir / kAbcBackup).string());
  EXPECT_EQ(TempDir::read(dir / kAbcBackup), "abc");
  EXPECT_EQ(mode_of(dir / kAbcBackup), 0600u);

  // The same content again: the existing backup is left alone.
  set_mtime(dir / kAbcBackup, 1000);
  auto second = backup_config_file(path);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(mtime_of(dir / kAbcBackup), 1000);

  dir.write("config.yaml", "abd");
  auto third = backup_config_file(path);
  ASSERT_TRUE(third && *third);
  EXPECT_NE(**third, **first);
  EXPECT_EQ(TempDir::read(**third), "abd");
}

// A password written by hand reaches a backup only as its hash, in place
// of the value's own bytes (quotes, tag or block indicator included); the
// rest of the file is kept byte for byte.
TEST(ConfigBackup, ClearPasswordKeptAsItsHash) {
  struct Case {
    const char* name;
    std::string before;  // the text before the value
    std::string value;   // the value as written
    std::string after;   // the text after the value
    std::string password;
  };
  const std::vector<Case> cases = {
      {"plain", "schema_version: 1\nweb:\n  host: 0.0.0.0\n  password: ", "s3cret pass",
       "\n  username: admin\nupdates: {}\n", "s3cret pass"},
      {"double-quoted", "web:\n  password: ", R"("s3\"cr#t")", " # note\n", "s3\"cr#t"},
      {"single-quoted, last line without break", "web:\n  port: 1\n  password: ", "'it''s'", "", "it's"},
      {"flow mapping", "web: {host: h, password: ", R"("x,y")", ", port: 1}\n", "x,y"},
      {"tagged", "web:\n  password: ", "!!str 12345", "\nx: 1\n", "12345"},
      {"literal block", "web:\n  password: ", "|\n    line one\n", "  port: 1\n", "line one\n"},
      // The parser counts characters, the text is bytes.
      {"after letters beyond ASCII", "charger_integration:\n  username: J\xC3\xBCrg\xC3\xABn\nweb:\n  password: ",
       "s3cret", "\n  port: 1\n", "s3cret"},
      {"after a byte order mark", "\xEF\xBB\xBFweb:\n  host: h\n  password: ", "s3cret", "\n", "s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.before + c.value + c.after;
    auto kept = config_bytes_for_backup(text, WebPasswordCost{1, 8, 1});
    ASSERT_TRUE(kept) << kept.error().to_string();
    ASSERT_TRUE(kept->starts_with(c.before + "'$argon2id$")) << *kept;
    const bool block = c.value.starts_with('|');
    const std::string tail = (block ? "\n" : "") + c.after;
    ASSERT_TRUE(kept->ends_with("'" + tail)) << *kept;
    const std::string phc =
        kept->substr(c.before.size() + 1, kept->size() - c.before.size() - 2 - tail.size());
    EXPECT_TRUE(is_password_hash(phc)) << phc;
    EXPECT_TRUE(verify_web_password(phc, c.password));
    EXPECT_EQ(kept->find(c.password), std::string::npos);
    // The result reads back with the hash as the password.
    auto doc = parse_yaml_document(*kept);
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->find("web")->find("password")->as_string(), phc);
  }
}

// Nothing to hide, or no telling where the value stands: the bytes as
// they are.
TEST(ConfigBackup, BytesKeptWhenNoClearPasswordCanBeFound) {
  const std::string hashed = "web:\n  password: '" + cheap_hash("pw") + "'\n";
  for (const std::string& text :
       {std::string("abc"), std::string("web:\n  password: ''\n"), std::string("web:\n  password: '  '\n"),
        std::string("web:\n  username: a\n"), std::string("password: top\nweb: {}\n"),
        std::string("web: [password, x]\n"), std::string("web:\n  nested:\n    password: x\n"), hashed,
        std::string("a: &p secret\nweb:\n  password: *p\n"),
        std::string("web:\n  password: x\n  password: y\n"), std::string("web: {password: [")}) {
    auto kept = config_bytes_for_backup(text, WebPasswordCost{1, 8, 1});
    ASSERT_TRUE(kept) << text;
    EXPECT_EQ(*kept, text);
  }
}

TEST(ConfigBackup, BackupOfAHandWrittenPasswordHoldsItsHash) {
  TempDir dir;
  const std::string text = "schema_version: 1\nweb:\n  username: admin\n  password: hunter2hunter2\n";
  const auto path = dir.write("config.yaml", text);
  auto backup = backup_config_file(path);
  ASSERT_TRUE(backup && *backup);
  const std::string kept = TempDir::read(**backup);
  EXPECT_EQ(kept.find("hunter2"), std::string::npos);
  EXPECT_TRUE(kept.starts_with(
      "schema_version: 1\nweb:\n  username: admin\n  password: '$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(kept.ends_with("'\n"));
  EXPECT_EQ(std::filesystem::path(**backup).filename(), config_backup_name(kept));
  EXPECT_EQ(mode_of(**backup), 0600u);
  EXPECT_EQ(TempDir::read(path), text);  // the file itself is the next save's
}

// A file larger than a start reads is not copied: a copy would only take
// as much again of the device's storage.
TEST(ConfigBackup, AFileLargerThanAStartReadsIsNotCopied) {
  TempDir dir;
  const auto path = dir.write("config.yaml", std::string(kConfigFileLimit + 1, '#'));
  auto r = backup_config_file(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(file_refusal_of(r.error()), FileRefusal::TooLarge);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
            1);
}

// Seven backups: the oldest is named by the migration report and the
// newest is the current content's, so the second and third oldest go.
// Entries that are not regular files with a backup name never count.
TEST(ConfigBackup, PrunesTheOldestBeyondFive) {
  TempDir dir;
  auto name = [](char digit) { return "config-backup-" + std::string(64, digit) + ".yaml"; };
  const std::vector<std::string> older = {name('1'), name('A'), name('3'), name('4'), name('5'), name('6')};
  for (std::size_t i = 0; i < older.size(); ++i) {
    dir.write(older[i], "old");
    set_mtime(dir / older[i], static_cast<time_t>(100 * (i + 1)));
  }
  ASSERT_TRUE(MigrationReport::save(dir / "config-migration.json", {{}, (dir / older[0]).string()}));
  // Never candidates, though older than all: a directory, a symbolic link,
  // a name with 63 digits.
  std::filesystem::create_directory(dir / name('7'));
  set_mtime(dir / name('7'), 1);
  std::filesystem::create_symlink(dir / older[1], dir / name('8'));
  set_mtime(dir / name('8'), 1);
  const std::string short_name = "config-backup-" + std::string(63, '9') + ".yaml";
  dir.write(short_name, "x");
  set_mtime(dir / short_name, 1);

  const auto path = dir.write("config.yaml", "abc");
  auto r = backup_config_file(path);
  ASSERT_TRUE(r && *r);

  for (const auto& gone : {older[1], older[2]}) EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  for (const auto& kept :
       {older[0], older[3], older[4], older[5], std::string(kAbcBackup), name('7'), short_name}) {
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / name('8')));
}

// ------------------------------------------------------ web account copy

TEST(WebAccountCopy, AccountsThatNeedSetupAreNotKept) {
  struct Row {
    const char* name;
    bool auth;
    std::string password;
  };
  const Row rows[] = {
      {"default password", true, "mirabel"},
      {"default password hashed", true, cheap_hash("mirabel")},
      {"three spaces", true, "   "},
      {"empty", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto copy = dir.write("config-web.json", "older copy");
    WebConfig web;
    web.auth_enabled = row.auth;
    web.password = row.password;
    ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web));
    EXPECT_EQ(TempDir::read(copy), "older copy");
  }

  // With authentication off the account is kept whatever its password.
  TempDir dir;
  WebConfig open;
  open.auth_enabled = false;
  open.password = "";
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", open));
  EXPECT_EQ(read_web_account_copy(dir / "config.yaml"), open);
}

// Whether an account uses the built-in password is known without hashing
// except for a stored hash, which only the full check answers.
TEST(WebAccountCopy, DefaultPasswordKnownWithoutHashing) {
  struct Row {
    const char* name;
    bool auth;
    std::string password;
    std::optional<bool> known;
    bool uses_default;
  };
  const Row rows[] = {
      {"authentication off", false, "mirabel", false, false},
      {"empty", true, "", true, true},
      {"blank", true, " \t ", true, true},
      {"plain default", true, "mirabel", true, true},
      {"plain other", true, "Mirabel", false, false},
      {"hashed default", true, cheap_hash("mirabel"), std::nullopt, true},
      {"hashed other", true, cheap_hash("s3cret"), std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WebConfig web;
    web.auth_enabled = row.auth;
    web.password = row.password;
    EXPECT_EQ(known_default_web_password(web), row.known);
    EXPECT_EQ(uses_default_web_password(web), row.uses_default);
  }
}

// The start-up passes the answer of its one check on: the copy then trusts
// it instead of checking again.
TEST(WebAccountCopy, ACheckedAnswerIsTakenAsGiven) {
  TempDir dir;
  WebConfig web{"0.0.0.0", 8088, true, "admin", cheap_hash("s3cret"), {}};
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web, /*uses_default=*/true));
  EXPECT_FALSE(std::filesystem::exists(dir / "config-web.json"));
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web, /*uses_default=*/false));
  EXPECT_EQ(read_web_account_copy(dir / "config.yaml"), web);
}

TEST(WebAccountCopy, WrittenForm) {
  TempDir dir;
  const std::string hash = cheap_hash("s3cret");
  WebConfig web{"0.0.0.0", 8443, true, "ops", hash, {}};
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web));
  const auto path = dir / "config-web.json";
  EXPECT_EQ(TempDir::read(path),
            "{\n  \"schema_version\": 1,\n  \"web\": {\n    \"host\": \"0.0.0.0\",\n    \"port\": 8443,\n"
            "    \"auth_enabled\": true,\n    \"username\": \"ops\",\n    \"password\": \"" +
                hash + "\",\n    \"cors_allowed_origins\": []\n  }\n}");
  EXPECT_EQ(mode_of(path), 0600u);

  web.cors_allowed_origins = {"https://a.example", "https://b.example"};
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web));
  EXPECT_NE(TempDir::read(path).find("    \"cors_allowed_origins\": [\n      \"https://a.example\",\n"
                                     "      \"https://b.example\"\n    ]\n  }\n}"),
            std::string::npos);
}

// A plain password is never kept in clear; saving the same account again
// reuses the hash already there and rewrites nothing.
TEST(WebAccountCopy, PlainPasswordIsHashedOnceAndNotRewritten) {
  TempDir dir;
  WebConfig web{"0.0.0.0", 8088, true, "admin", "s3cret", {}};
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web));
  const auto path = dir / "config-web.json";
  const std::string first = TempDir::read(path);
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
  auto kept = read_web_account_copy(dir / "config.yaml");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(verify_web_password(kept->password, "s3cret"));

  set_mtime(path, 1000);
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web));
  EXPECT_EQ(TempDir::read(path), first);
  EXPECT_EQ(mtime_of(path), 1000);

  // Another password gets a new hash.
  web.password = "other";
  ASSERT_TRUE(save_web_account_copy(dir / "config.yaml", web));
  kept = read_web_account_copy(dir / "config.yaml");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(verify_web_password(kept->password, "other"));
}

TEST(WebAccountCopy, ReadingForRecovery) {
  const WebConfig full{"h", 8443, false, "ops", "pw", {"https://a.example"}};
  const WebConfig minimal{"h", 1, true, "admin", std::string(DEFAULT_WEB_PASSWORD), {}};
  const std::string full_web =
      R"({"host": "h", "port": 8443, "auth_enabled": false, "username": "ops", "password": "pw",)"
      R"( "cors_allowed_origins": ["https://a.example"]})";
  struct Row {
    const char* name;
    std::string text;
    std::optional<WebConfig> expected;
  };
  const Row rows[] = {
      {"full", R"({"schema_version": 1, "web": )" + full_web + "}\n  ", full},
      {"only host and port", R"({"web": {"host": "h", "port": 1}, "schema_version": 7})", minimal},
      {"other keys skipped", R"({"x": [1], "schema_version": 1, "web": {"host": "h", "port": 1}, "y": 2})",
       minimal},
      {"list form", R"([1, {"host": "h", "port": 1}])", minimal},
      {"no schema version", R"({"web": {"host": "h", "port": 1}})", std::nullopt},
      {"negative schema version", R"({"schema_version": -1, "web": {"host": "h", "port": 1}})", std::nullopt},
      {"no web", R"({"schema_version": 1})", std::nullopt},
      {"port 70000", R"({"schema_version": 1, "web": {"host": "h", "port": 70000}})", std::nullopt},
      {"trailing text", R"({"schema_version": 1, "web": {"host": "h", "port": 1}} x)", std::nullopt},
      {"repeated key", R"({"schema_version": 1, "schema_version": 1, "web": {"host": "h", "port": 1}})",
       std::nullopt},
      {"repeated other key", R"({"x": 1, "x": 2, "schema_version": 1, "web": {"host": "h", "port": 1}})",
       std::nullopt},
      {"list of three", R"([1, {"host": "h", "port": 1}, 2])", std::nullopt},
      {"origins not texts",
       R"({"schema_version": 1, "web": {"host": "h", "port": 1, "cors_allowed_origins": [1]}})",
       std::nullopt},
      {"not JSON", "schema_version: 1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    dir.write("config-web.json", row.text);
    EXPECT_EQ(read_web_account_copy(dir / "config.yaml"), row.expected);
  }
  TempDir empty;
  EXPECT_EQ(read_web_account_copy(empty / "config.yaml"), std::nullopt);
}

// ------------------------------------------------------- named instance

TEST(InstanceFile, Reading) {
  const std::string good =
      R"({"schema_version": 1, "name": "ev-two", "web_port": 9090, "mqtt_id": "corvane-ev-two-ab12")";
  struct Row {
    const char* name;
    std::string text;
    std::optional<Instance> expected;
    AppError::Kind error = AppError::Kind::Generic;  // when nothing is expected
  };
  const Row rows[] = {
      {"without demo", good + "}", Instance{9090, "corvane-ev-two-ab12", 1, "ev-two", false}},
      {"with demo", good + R"(, "demo": true})", Instance{9090, "corvane-ev-two-ab12", 1, "ev-two", true}},
      {"list form", R"([1, "a", 1024, "m", true])", Instance{1024, "m", 1, "a", true}},
      {"extra key", good + R"(, "other": 1})", std::nullopt, AppError::Kind::Serialization},
      {"repeated key", good + R"(, "name": "x"})", std::nullopt, AppError::Kind::Serialization},
      {"port 70000", R"({"schema_version": 1, "name": "a", "web_port": 70000, "mqtt_id": "m"})", std::nullopt,
       AppError::Kind::Serialization},
      {"missing mqtt_id", R"({"schema_version": 1, "name": "a", "web_port": 9000})", std::nullopt,
       AppError::Kind::Serialization},
      {"trailing text", good + "} x", std::nullopt, AppError::Kind::Serialization},
      {"port below 1024", R"({"schema_version": 1, "name": "a", "web_port": 1023, "mqtt_id": "m"})",
       std::nullopt, AppError::Kind::Config},
      {"name with capitals", R"({"schema_version": 1, "name": "Abc", "web_port": 9000, "mqtt_id": "m"})",
       std::nullopt, AppError::Kind::Config},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    dir.write("instance.json", row.text);
    auto r = read_instance_file(dir.path());
    if (row.expected) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, row.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), row.error) << r.error().to_string();
    }
  }
  TempDir none;
  auto missing = read_instance_file(none.path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(InstanceFile, ClearDemoFlag) {
  TempDir dir;
  ASSERT_TRUE(Instance::clear_demo_flag(dir.path()));  // no record: nothing to do
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  const Instance demo{9090, "corvane-a-1", 1, "a", true};
  ASSERT_TRUE(write_instance_file(dir / "instance.json", demo));
  EXPECT_EQ(TempDir::read(dir / "instance.json"),
            "{\n  \"schema_version\": 1,\n  \"name\": \"a\",\n  \"web_port\": 9090,\n"
            "  \"mqtt_id\": \"corvane-a-1\",\n  \"demo\": true\n}");
  ASSERT_TRUE(Instance::clear_demo_flag(dir.path()));
  auto cleared = read_instance_file(dir.path());
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_FALSE((*cleared)->demo);
  EXPECT_EQ((*cleared)->web_port, 9090);

  // Without the flag the file is left alone.
  set_mtime(dir / "instance.json", 1000);
  ASSERT_TRUE(Instance::clear_demo_flag(dir.path()));
  EXPECT_EQ(mtime_of(dir / "instance.json"), 1000);
}

}  // namespace
}  // namespace corvane::config
