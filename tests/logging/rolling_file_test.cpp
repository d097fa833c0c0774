/*
 * Checks log files that switch by size and by date, on a real temporary folder: how a configured
 * path splits into folder, prefix and suffix, which names belong to the log set, and when a write
 * continues a file or starts the next. Index 0 is written as prefix.date.suffix, later ones as
 * prefix.date.index.suffix. The fixture shares one fake clock with the writer, so advancing it
 * between writes changes the UTC day without waiting.
 */
#include "logging/rolling_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

TEST(SplitLogPath, FolderPrefixAndSuffix) {
  struct Case {
    std::string_view path;
    std::string_view folder, prefix, suffix;
  };
  // A last component with an extension is a file name and splits at its last dot, so a.b.log gives
  // prefix a.b. Without one the whole path is the folder, and corvane and log fill in. By the
  // rules of std::filesystem, .hidden and .. have no extension.
  for (const auto& c : std::initializer_list<Case>{
           {"/data/x/service.txt", "/data/x", "service", "txt"},
           {"/data/x/logs", "/data/x/logs", "corvane", "log"},
           {"/data/x/logs/", "/data/x/logs/", "corvane", "log"},
           {"ev.log", ".", "ev", "log"},
           {"/ev.log", "/", "ev", "log"},
           {"/data/corvane/corvane.log", "/data/corvane", "corvane", "log"},
           {"/data/a.b.log", "/data", "a.b", "log"},
           {"/data/.hidden", "/data/.hidden", "corvane", "log"},
           {"/data/..", "/data/..", "corvane", "log"},
           {"/", "/", "corvane", "log"},
           {".", ".", "corvane", "log"},
           {"logs/ev.log/.", "logs", "ev", "log"},
       }) {
    auto parts = split_log_path(c.path);
    EXPECT_EQ(parts.folder, fs::path(c.folder)) << c.path;
    EXPECT_EQ(parts.prefix, c.prefix) << c.path;
    EXPECT_EQ(parts.suffix, c.suffix) << c.path;
  }
}

TEST(ScanLogDirectory, ListsOnlyTheLogSetOldestFirst) {
  TempDir dir;
  for (auto name : {"corvane.2024-05-02.log", "corvane.2024-05-01.10.log", "corvane.2024-05-01.2.log",
                    "corvane.2024-05-01.log",
                    // not members:
                    "corvane.log", "corvane..log", "corvane.2024-13-01.log", "corvane.2024-05-01.x.log",
                    "corvane.2024-05-01.1.2.log", "corvane.2024-05-01..log",
                    "corvane.2024-05-01.4294967296.log", "corvane.2024-05-01.log.gz", "other.2024-05-01.log",
                    "corvane.latest.log", "corvane.2024-05-01.1a.log"}) {
    dir.write(name, "x");
  }
  // Both names fit the pattern, but neither entry is a regular file; the symlink stays out
  // although its target is a member.
  fs::create_directory(dir / "corvane.2024-05-03.log");
  fs::create_symlink(dir / "corvane.2024-05-02.log", dir / "corvane.2024-05-04.log");
  dir.write("corvane.2024-05-01.4294967295.log", "x");

  auto set = scan_log_directory(dir.path(), "corvane", "log");
  std::vector<std::string> names;
  for (const auto& e : set) names.push_back(e.path.filename().string());
  // Order is by date and then by index as a number: as text, 10 would sort before 2.
  EXPECT_EQ(names, (std::vector<std::string>{"corvane.2024-05-01.log", "corvane.2024-05-01.2.log",
                                             "corvane.2024-05-01.10.log", "corvane.2024-05-01.4294967295.log",
                                             "corvane.2024-05-02.log"}));
  EXPECT_EQ(set[2], (LogFileEntry{"2024-05-01", 10, dir / "corvane.2024-05-01.10.log"}));
  EXPECT_TRUE(scan_log_directory(dir / "missing", "corvane", "log").empty());
}

// A log folder driven by a fake clock that starts on 2024-05-01 at noon.
class RollingLogFileTest : public ::testing::Test {
 protected:
  // The threshold is in bytes; kept counts files, the current one included, and 0 keeps them all.
  std::unique_ptr<RollingLogFile> make(std::uint64_t threshold, std::uint64_t kept) {
    return std::make_unique<RollingLogFile>(dir.path(), "corvane", "log", threshold, kept, clock);
  }
  std::string read(std::string_view name) const { return TempDir::read(dir / name); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(RollingLogFileTest, ContinuesTheHighestIndexBelowTheThreshold) {
  dir.write("corvane.2024-05-01.log", "old\n");
  dir.write("corvane.2024-05-01.2.log", "two\n");
  // The gap at index 1 is not filled: the highest index, 2, goes on. Its size is taken from disk,
  // 4 bytes, and the 5 new ones make 9.
  auto f = make(100, 0);
  ASSERT_TRUE(f->write("line\n"));
  EXPECT_EQ(read("corvane.2024-05-01.2.log"), "two\nline\n");
  EXPECT_EQ(f->current_size(), 9u);
}

TEST_F(RollingLogFileTest, StartsANewIndexWhenTheLastFileReachedTheThreshold) {
  dir.write("corvane.2024-05-01.log", "old\n");
  dir.write("corvane.2024-05-01.2.log", std::string(10, 'x'));
  // A file of 10 bytes is not below a threshold of 10, so index 2 counts as full and is left
  // untouched.
  auto f = make(10, 0);
  ASSERT_TRUE(f->write("line\n"));
  EXPECT_EQ(read("corvane.2024-05-01.3.log"), "line\n");
  EXPECT_EQ(read("corvane.2024-05-01.2.log"), std::string(10, 'x'));
}

TEST_F(RollingLogFileTest, SwitchesBySizeAndWritesAnOverlongLineWhole) {
  auto f = make(10, 0);
  ASSERT_TRUE(f->write("12345\n"));
  ASSERT_TRUE(f->write("1234\n"));                     // exactly 11 > 10: next index
  ASSERT_TRUE(f->write(std::string(25, 'L') + "\n"));  // too long for any file: written whole
  ASSERT_TRUE(f->write("x\n"));
  ASSERT_TRUE(f->write(""));  // nothing to do
  EXPECT_EQ(read("corvane.2024-05-01.log"), "12345\n");
  EXPECT_EQ(read("corvane.2024-05-01.1.log"), "1234\n");
  EXPECT_EQ(read("corvane.2024-05-01.2.log"), std::string(25, 'L') + "\n");
  EXPECT_EQ(read("corvane.2024-05-01.3.log"), "x\n");
  EXPECT_EQ(f->current_path(), dir / "corvane.2024-05-01.3.log");
}

TEST_F(RollingLogFileTest, TheFirstLineOfANewUtcDayStartsAtIndexZero) {
  // Each 6-byte line fills a file exactly, so three lines end at index 2.
  auto f = make(6, 0);
  ASSERT_TRUE(f->write("a1234\n"));
  ASSERT_TRUE(f->write("b1234\n"));
  ASSERT_TRUE(f->write("c1234\n"));
  EXPECT_EQ(f->current_path(), dir / "corvane.2024-05-01.2.log");
  clock->advance(11h + 59min + 59s);
  ASSERT_TRUE(f->write("d\n"));  // 23:59:59 still the first of May
  EXPECT_EQ(f->current_path(), dir / "corvane.2024-05-01.3.log");
  clock->advance(1s);
  // The current file holds 2 bytes and has room for 2 more under the threshold of 6, so the new
  // date alone causes this switch.
  ASSERT_TRUE(f->write("e\n"));
  EXPECT_EQ(read("corvane.2024-05-02.log"), "e\n");
}

TEST_F(RollingLogFileTest, KeepsTheNewestFilesUpToTheCountIncludingTheCurrentOne) {
  for (auto name : {"corvane.2024-04-29.log", "corvane.2024-04-30.log", "corvane.2024-04-30.1.log",
                    "corvane.2024-05-01.log"}) {
    dir.write(name, std::string(10, 'x'));
  }
  dir.write("corvane.2024-13-01.log", "not ours");
  dir.write("notes.txt", "not ours");
  auto f = make(10, 3);
  ASSERT_TRUE(f->write("new\n"));  // the 2024-05-01 file is full: index 1 starts
  // Five files belong to the set after the switch and three stay: 04-30.1, 05-01 and 05-01.1. The
  // list is in text order, where 1 comes before the l of log. Names outside the set neither count
  // nor get removed.
  EXPECT_EQ(files(),
            (std::vector<std::string>{"corvane.2024-04-30.1.log", "corvane.2024-05-01.1.log",
                                      "corvane.2024-05-01.log", "corvane.2024-13-01.log", "notes.txt"}));
}

TEST_F(RollingLogFileTest, KeepsEverythingWhenTheCountIsZero) {
  for (auto name : {"corvane.2024-04-28.log", "corvane.2024-04-29.log", "corvane.2024-04-30.log"}) {
    dir.write(name, "x\n");
  }
  auto f = make(4, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->write("abc\n"));
  EXPECT_EQ(files().size(), 7u);
}

TEST_F(RollingLogFileTest, KeepingOneFileLeavesOnlyTheCurrentOne) {
  dir.write("corvane.2024-04-30.log", "x\n");
  auto f = make(4, 1);
  ASSERT_TRUE(f->write("abc\n"));
  ASSERT_TRUE(f->write("def\n"));
  EXPECT_EQ(files(), (std::vector<std::string>{"corvane.2024-05-01.1.log"}));
}

TEST_F(RollingLogFileTest, AnUnusableFolderFailsAndTheNextLineTriesAgain) {
  auto folder = dir / "later";
  // Construction does not report the missing folder; the failure shows at the write.
  RollingLogFile f(folder, "corvane", "log", 100, 0, clock);
  auto r = f.write("a\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
  // The failure is not remembered: once the folder exists the same object works, and the refused
  // line is not written later.
  fs::create_directory(folder);
  ASSERT_TRUE(f.write("b\n"));
  EXPECT_EQ(TempDir::read(folder / "corvane.2024-05-01.log"), "b\n");
}

TEST_F(RollingLogFileTest, ANewFileIsCreatedWithTheUmaskMode) {
  // The expected mode depends on the process-wide mask, so it is pinned: a creation mode of 0666
  // less 022 is 0644.
  auto old = ::umask(022);
  auto f = make(100, 0);
  ASSERT_TRUE(f->write("a\n"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "corvane.2024-05-01.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace corvane::logging
