// The reading side of the log files: the path, the choice of the current
// file among the directory's entries, the read window and the path shown in
// the support bundle.
#include "web/logs/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace corvane::web::logs {
namespace {

namespace fs = std::filesystem;

// Sets the modification time of `p` (without following a link).
void set_mtime(const fs::path& p, time_t sec, long nsec = 0) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(LogFilePath, ConfiguredOrDefault) {
  const fs::path data = "/data/corvane";
  EXPECT_EQ(log_file_path(std::nullopt, data), "/data/corvane/corvane.log");
  EXPECT_EQ(log_file_path(std::string("  \t "), data), "/data/corvane/corvane.log");
  EXPECT_EQ(log_file_path(std::string(""), data), "/data/corvane/corvane.log");
  EXPECT_EQ(log_file_path(std::string("  /var/log/ev/charger.txt "), data), "/var/log/ev/charger.txt");
  EXPECT_EQ(log_file_path(std::string("ev.log"), data), "ev.log");
}

TEST(FindLatestLogFile, OnlyTheWritersNamesAndRegularFilesCount) {
  testing::TempDir dir;
  const auto log_path = (dir / "corvane.log").string();
  EXPECT_EQ(find_latest_log_file_blocking(log_path), std::nullopt);  // nothing yet

  // Newest first among the names that can never be chosen.
  struct File {
    const char* name;
    time_t mtime;
  };
  const std::vector<File> files = {
      {"corvane.log", 900},        {"corvane.2026-03-14.log.gz", 899}, {"corvane.2026-03-14.1a.log", 898},
      {"corvane.latest.log", 897}, {"corvane.2026-02-30.log", 896},    {"other.2026-03-14.log", 895},
      {"corvane..log", 894},       {"corvane.2026-03-14.log", 100},    {"corvane.2026-03-14.1.log", 200},
  };
  for (const auto& f : files) {
    dir.write(f.name, "x\n");
    set_mtime(dir / f.name, f.mtime);
  }
  EXPECT_EQ(find_latest_log_file_blocking(log_path), dir / "corvane.2026-03-14.1.log");

  // Nanoseconds decide within a second.
  set_mtime(dir / "corvane.2026-03-14.log", 200, 5);
  EXPECT_EQ(find_latest_log_file_blocking(log_path), dir / "corvane.2026-03-14.log");

  // A newer symbolic link with a matching name and a newer directory with a
  // matching name are never chosen.
  dir.write("target.txt", "y\n");
  fs::create_symlink(dir / "target.txt", dir / "corvane.2026-03-15.log");
  set_mtime(dir / "target.txt", 5000);
  set_mtime(dir / "corvane.2026-03-15.log", 5000);
  fs::create_directory(dir / "corvane.2026-03-16.log");
  set_mtime(dir / "corvane.2026-03-16.log", 6000);
  EXPECT_EQ(find_latest_log_file_blocking(log_path), dir / "corvane.2026-03-14.log");
}

TEST(FindLatestLogFile, EqualTimesKeepTheFirstListed) {
  testing::TempDir dir;
  for (const char* name :
       {"corvane.2026-03-14.log", "corvane.2026-03-14.1.log", "corvane.2026-03-14.2.log"}) {
    dir.write(name, "x\n");
    set_mtime(dir / name, 1000, 7);
  }
  fs::path first;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    first = e.path();
    break;
  }
  EXPECT_EQ(find_latest_log_file_blocking((dir / "corvane.log").string()), first);
}

TEST(FindLatestLogFile, StemAndExtensionFromThePath) {
  testing::TempDir dir;
  dir.write("corvane.2026-03-14.log", "a\n");
  dir.write("ev.2026-03-14.txt", "b\n");
  dir.write("sub/corvane.2026-03-14.3.log", "c\n");
  // A path without an extension is the directory itself.
  EXPECT_EQ(find_latest_log_file_blocking(dir.path().string()), dir / "corvane.2026-03-14.log");
  EXPECT_EQ(find_latest_log_file_blocking((dir / "ev.txt").string()), dir / "ev.2026-03-14.txt");
  EXPECT_EQ(find_latest_log_file_blocking((dir / "sub").string()), dir / "sub/corvane.2026-03-14.3.log");
  EXPECT_EQ(find_latest_log_file_blocking((dir / "missing/corvane.log").string()), std::nullopt);
  EXPECT_EQ(find_latest_log_file_blocking((dir / "corvane.2026-03-14.log/x.log").string()), std::nullopt);
}

TEST(ReadLogFile, WindowFromStartOrEnd) {
  testing::TempDir dir;
  auto content = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  const std::string exact = content(kLogReadWindow);
  const std::string over = content(kLogReadWindow + 1);
  dir.write("exact.log", exact);
  dir.write("over.log", over);
  dir.write("empty.log", "");

  struct Case {
    const char* file;
    bool from_end;
    std::string expected;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"exact.log", true, exact, false},        {"exact.log", false, exact, false},
      {"over.log", true, over.substr(1), true}, {"over.log", false, over.substr(0, kLogReadWindow), true},
      {"empty.log", true, "", false},
  };
  for (const auto& c : cases) {
    auto w = read_log_file_blocking(dir / c.file, c.from_end);
    ASSERT_TRUE(w) << c.file;
    EXPECT_TRUE(w->bytes == c.expected) << c.file << " from_end=" << c.from_end;
    EXPECT_EQ(w->truncated, c.truncated) << c.file;
  }
  auto missing = read_log_file_blocking(dir / "missing.log", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

// Read a block of lines at a time, the window is the one read whole, cut
// only after line ends (a line longer than a block is a block of its own;
// the window's last bytes end where they end).
TEST(ReadLogFile, BlocksOfLinesMakeUpTheWindow) {
  constexpr std::uint64_t kWindow = 100'000;
  testing::TempDir dir;
  std::string lines;
  for (int i = 0; lines.size() < kWindow + 5000; ++i) lines += "line " + std::to_string(i) + "\n";
  dir.write("lines.log", lines);
  dir.write("long.log", "a\n" + std::string(300, 'x') + "\nb\nunended");
  dir.write("empty.log", "");
  struct Case {
    const char* file;
    bool from_end;
    std::size_t block;
  };
  const std::vector<Case> cases = {
      {"lines.log", true, 4096}, {"lines.log", false, 4096}, {"lines.log", true, 1000},
      {"long.log", false, 100},  {"long.log", true, 1},      {"empty.log", true, 100},
  };
  for (const auto& c : cases) {
    auto whole = LogWindowReader::open(dir / c.file, c.from_end, kWindow);
    ASSERT_TRUE(whole) << c.file;
    const auto expected = *whole->read_all();
    auto reader = LogWindowReader::open(dir / c.file, c.from_end, kWindow);
    ASSERT_TRUE(reader) << c.file;
    std::vector<std::string> blocks;
    auto read = reader->read_lines(c.block, [&](std::string_view b) { blocks.emplace_back(b); });
    ASSERT_TRUE(read) << c.file;
    std::string joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_FALSE(blocks[i].empty()) << c.file;
      if (i + 1 < blocks.size()) {
        EXPECT_TRUE(blocks[i].ends_with('\n')) << c.file << " block " << i;
      }
      // A block holds about `block` bytes, or one line beyond them.
      EXPECT_LE(blocks[i].size(), 2 * c.block + 301) << c.file << " block " << i;
      joined += blocks[i];
    }
    EXPECT_EQ(joined, expected) << c.file << " from_end=" << c.from_end << " block=" << c.block;
    EXPECT_EQ(reader->truncated(), whole->truncated()) << c.file;
  }
}

TEST(RedactLogPath, FinalNameOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"/data/corvane/corvane.2026-03-14.log", "<redacted-path>/corvane.2026-03-14.log"},
      {" /data/corvane/corvane.log ", "<redacted-path>/corvane.log"},
      {"/", "<redacted-path>"},
      {".", "<redacted-path>"},
      {"..", "<redacted-path>"},
      {"/srv/logs/", "<redacted-path>/logs"},
      {"ev.log", "<redacted-path>/ev.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_path(c.in), c.out) << c.in;
}

// The log names its own file in its first line; the bundle shows it as the
// logs section shows the file, and a longer path that merely ends the same
// way stays.
TEST(RedactLogFolders, TheLogFolderWhereverItStandsAsAPath) {
  struct Case {
    const char* text;
    const char* configured;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"Logging initialized - file_level: INFO, file: /data/corvane/corvane.log\n",
       "/data/corvane/corvane.log",
       "Logging initialized - file_level: INFO, file: <redacted-path>/corvane.log\n"},
      {"state /data/corvane/state.json and dir /data/corvane.", " /data/corvane/corvane.log ",
       "state <redacted-path>/state.json and dir <redacted-path>."},
      {"/mnt/data/corvane/x /data/corvanes/y /data/corvane-2/z", "/data/corvane/corvane.log",
       "/mnt/data/corvane/x /data/corvanes/y /data/corvane-2/z"},
      {"file: /srv//logs/ev.log", "/srv//logs/ev.log", "file: <redacted-path>/ev.log"},
      {"file: /srv/logs/ev.log", "/srv/x/../logs/ev.log", "file: <redacted-path>/ev.log"},
      {"file: logs/ev.log", "logs/ev.log", "file: logs/ev.log"},
      {"file: /ev.log", "/ev.log", "file: /ev.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_folders(c.text, {c.configured}), c.out) << c.text;
  EXPECT_EQ(redact_log_folders("a /one/x.log b /two/y.log", {"/one/corvane.log", "/two/corvane.log"}),
            "a <redacted-path>/x.log b <redacted-path>/y.log");
}

}  // namespace
}  // namespace corvane::web::logs
