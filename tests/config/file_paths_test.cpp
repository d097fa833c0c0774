// The state file and the log file of a configuration must stay inside the
// data directory.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/file_paths.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

using corvane::testing::ChdirGuard;
using corvane::testing::TempDir;

// The field of the failure, "" when the paths pass.
std::string failing_field(const config::Config& next, const config::Config* previous,
                          const std::filesystem::path& dir) {
  auto r = validate_config_file_paths(next, previous, dir);
  return r ? "" : r.error().field();
}

TEST(ConfigFilePaths, StateAndLogFile) {
  TempDir dir;
  const std::string d = dir.path().string();
  std::filesystem::create_directory(dir / "logs");
  dir.write("plainfile", "");
  std::filesystem::create_symlink(dir / "state.json", dir / "link.json");
  std::filesystem::create_symlink("/tmp", dir / "logdir-link");
  std::filesystem::create_symlink("/tmp", dir / "sub-link");

  struct Row {
    std::string state;
    std::optional<std::string> log;
    const char* field;  // "" when it passes
  };
  const Row rows[] = {
      {d + "/state.json", std::nullopt, ""},
      {"  " + d + "/state.json\t", std::nullopt, ""},
      {d + "/sub/state.json", std::nullopt, ""},
      {d + "/state.JSON", std::nullopt, "persistence_path"},
      {d + "/.json", std::nullopt, "persistence_path"},
      {d + "/state", std::nullopt, "persistence_path"},
      {d + "/../" + dir.path().filename().string() + "/state.json", std::nullopt, "persistence_path"},
      {d + "2/state.json", std::nullopt, "persistence_path"},
      {d + "/link.json", std::nullopt, "persistence_path"},
      // A link among the folders on the way leads elsewhere as well.
      {d + "/sub-link/state.json", std::nullopt, "persistence_path"},
      {d + "/sub-link/x/state.json", std::nullopt, "persistence_path"},
      {"/var/lib/state.json", std::nullopt, "persistence_path"},
      {"", std::nullopt, "persistence_path"},
      // The state file is checked first.
      {"/var/lib/state.json", "/var/log/x.log", "persistence_path"},
      {d + "/state.json", d + "/corvane.log", ""},
      {d + "/state.json", d + "/logs", ""},
      {d + "/state.json", d + "/not-yet", ""},
      {d + "/state.json", "   ", ""},
      {d + "/state.json", d + "/plainfile", "logging.file"},
      {d + "/state.json", d + "/corvane.txt", "logging.file"},
      {d + "/state.json", "/var/log/corvane.log", "logging.file"},
      {d + "/state.json", d + "/logdir-link", "logging.file"},
      {d + "/state.json", d + "/sub-link/corvane.log", "logging.file"},
      {d + "/state.json", d + "/sub-link/logs", "logging.file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state + " | " + row.log.value_or("(none)"));
    config::Config c;
    c.persistence_path = row.state;
    c.logging.file = row.log;
    EXPECT_EQ(failing_field(c, nullptr, dir.path()), row.field);
  }
}

// The data directory may itself be reached through a link.
TEST(ConfigFilePaths, DataDirectoryBehindALink) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "data");
  config::Config c;
  c.persistence_path = (dir / "data" / "state.json").string();
  c.logging.file = (dir / "data" / "logs").string();
  EXPECT_EQ(failing_field(c, nullptr, dir / "data"), "");
}

TEST(ConfigFilePaths, MessagesNameTheDirectory) {
  config::Config c;
  c.persistence_path = "/x/state.txt";
  auto r = validate_config_file_paths(c, nullptr, "/data/corvane");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "Validation error: persistence_path - The state file must end in .json and must be inside the data "
      "directory /data/corvane");
  c.persistence_path = "/data/corvane/state.json";
  c.logging.file = "/x/y.log";
  r = validate_config_file_paths(c, nullptr, "/data/corvane");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "The log file must end in .log, or name a folder, and must be inside the data directory /data/corvane");
}

// An unchanged setting is not checked again; a changed or new one is.
TEST(ConfigFilePaths, AgainstThePreviousConfiguration) {
  TempDir dir;
  config::Config previous;
  previous.persistence_path = "/var/lib/state.json";
  previous.logging.file = "/var/log/corvane.log";
  config::Config next = previous;
  EXPECT_EQ(failing_field(next, &previous, dir.path()), "");
  next.logging.file.reset();
  EXPECT_EQ(failing_field(next, &previous, dir.path()), "");
  next.persistence_path = "/var/lib/other.json";
  EXPECT_EQ(failing_field(next, &previous, dir.path()), "persistence_path");
  next.persistence_path = (dir / "state.json").string();
  next.logging.file = "/var/log/other.log";
  EXPECT_EQ(failing_field(next, &previous, dir.path()), "logging.file");
}

TEST(ConfigFilePaths, RelativePathsFollowTheWorkingDirectory) {
  TempDir dir;
  config::Config c;
  c.persistence_path = "state.json";
  {
    ChdirGuard inside(dir.path());
    EXPECT_EQ(failing_field(c, nullptr, dir.path()), "");
  }
  TempDir other;
  ChdirGuard outside(other.path());
  EXPECT_EQ(failing_field(c, nullptr, dir.path()), "persistence_path");
}

}  // namespace
}  // namespace corvane::config
