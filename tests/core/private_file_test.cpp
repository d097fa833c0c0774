// The private-file writer.
#include "core/private_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ChdirGuard;
using corvane::testing::mode_of;
using corvane::testing::TempDir;
using corvane::testing::UmaskGuard;

// The plain temporary name without random letters: "state.json" gives ".state.json.tmp" in the
// same directory. Tests use it to plant something there and to check that nothing stays there.
fs::path temp_of(const fs::path& p) {
  return p.parent_path() / ("." + p.filename().string() + ".tmp");
}

// The names of the temporary files ("*.tmp") in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  // Collects names without their directory. Links and directories count too, as the extension is
  // the only test.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
  }
  // Directory order is unspecified, so the names are sorted to compare with fixed lists; expected
  // lists have to be in byte order.
  std::sort(out.begin(), out.end());
  return out;
}

// With umask 022 a directory made with the usual 0777 would end as 0755, so 0700 here can only
// come from the mode the writer asks for.
TEST(PrivateFileTest, NewDirectoryIs0700AndFileIs0600) {
  UmaskGuard umask(022);
  TempDir tmp;
  fs::path dir = tmp / "data" / "nested";
  fs::path p = dir / "state.json";
  auto r = write_private_file(p, "{\"a\":1}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(p), "{\"a\":1}");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);  // missing ancestors too
  EXPECT_FALSE(fs::exists(temp_of(p)));
}

// The umask can take bits away but not add them. 027 clears bits of group and others, which 0700
// and 0600 do not have, so both modes come out whole.
TEST(PrivateFileTest, NewDirectoryModeIsSubjectToTheUmask) {
  UmaskGuard umask(027);
  TempDir tmp;
  auto r = write_private_file(tmp / "d" / "f", "x");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(tmp / "d"), 0700u);
  EXPECT_EQ(mode_of(tmp / "d" / "f"), 0600u);
}

// Narrowing applies to directories the write creates. One that was there before may be shared with
// others and keeps its 0755.
TEST(PrivateFileTest, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  fs::path dir = tmp / "open";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(write_private_file(dir / "f", "x"));
  EXPECT_EQ(mode_of(dir), 0755u);
}

// The old text is longer on purpose: writing over it in place without truncating would leave its
// tail behind. The 0644 of the old file must not carry over to the new one either.
TEST(PrivateFileTest, OverwriteOf0644FileLeaves0600) {
  TempDir tmp;
  fs::path p = tmp.write("config.yaml", "old content that is longer than the new one");
  ::chmod(p.c_str(), 0644);
  ASSERT_EQ(mode_of(p), 0644u);
  auto r = write_private_file(p, "new");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(fs::exists(temp_of(p)));
}

// Empty content is a valid write, not a request to do nothing: the file has to exist afterwards
// with size 0 and the private mode.
TEST(PrivateFileTest, EmptyContentGivesEmpty0600File) {
  TempDir tmp;
  fs::path p = tmp / "empty";
  auto r = write_private_file(p, "");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(p));
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_EQ(mode_of(p), 0600u);
}

TEST(PrivateFileTest, BinaryContentIsWrittenExactly) {
  TempDir tmp;
  std::string bytes;
  // 7 and 256 share no factor, so the low byte of i * 7 runs through all 256 values, line breaks
  // and NUL included, before it repeats.
  for (int i = 0; i < 256 * 1024; ++i) bytes.push_back(static_cast<char>(i * 7));
  bytes[10] = '\0';
  fs::path p = tmp / "private-key.der";
  ASSERT_TRUE(write_private_file(p, bytes));
  EXPECT_EQ(TempDir::read(p), bytes);
}

// The failure comes from the rename, after the temporary file has been written, so the writer has
// to clean up after itself on this path.
TEST(PrivateFileTest, RenameOntoADirectoryFailsRemovesTempAndLeavesTargetUnchanged) {
  TempDir tmp;
  fs::path p = tmp / "target";
  // Writing a file below "target" is what makes the target a directory; its content shows later
  // that nothing was replaced.
  tmp.write("target/inside.txt", "keep");
  auto r = write_private_file(p, "new content");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "I/O error: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(temp_of(p)));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(TempDir::read(p / "inside.txt"), "keep");
}

// Fails the given step of every write with EACCES.
class FailStep final : public PrivateWriteFaults {
 public:
  // Registers itself as the hook that write_private_file asks before each step, and the destructor
  // takes it out again. The hook pointer must not outlive the object, and since the destructor
  // sets null instead of restoring an earlier hook, two of these must not overlap.
  explicit FailStep(PrivateWriteStep step) : step_(step) { set_private_write_faults(this); }
  ~FailStep() override { set_private_write_faults(nullptr); }
  // The result is an errno value: 0 lets the step go on, and anything else makes it fail with that
  // error.
  int before_step(PrivateWriteStep step, const fs::path&) override { return step == step_ ? EACCES : 0; }

 private:
  PrivateWriteStep step_;
};

// A failure at any step is reported; before the rename the old content stays,
// and no temporary file is left behind either way.
TEST(PrivateFileTest, FailureAtEachStepLeavesNoTemporary) {
  // Every round fails one step of an otherwise good write, in a fresh directory, so no round sees
  // the leftovers of another.
  const PrivateWriteStep steps[] = {PrivateWriteStep::CreateParent,  PrivateWriteStep::OpenTemp,
                                    PrivateWriteStep::WriteTemp,     PrivateWriteStep::SyncTemp,
                                    PrivateWriteStep::RestrictTemp,  PrivateWriteStep::Rename,
                                    PrivateWriteStep::RestrictFinal, PrivateWriteStep::SyncDir};
  for (PrivateWriteStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir tmp;
    fs::path p = tmp.write("state.json", "old");
    AppResult<void> r;
    {
      // The inner scope ends the fault before the results are read, so the checks below run
      // without the hook.
      FailStep fail(step);
      r = write_private_file(p, "new");
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "I/O error: Permission denied (os error 13)");
    // Relies on the enum being declared in the order the steps run. Up to and including Rename the
    // old text stays; when RestrictFinal or SyncDir fails, the new text is already in place. An
    // error therefore does not mean that the file is unchanged.
    EXPECT_EQ(TempDir::read(p), step <= PrivateWriteStep::Rename ? "old" : "new");
    EXPECT_EQ(temporaries(tmp.path()), std::vector<std::string>{});
  }
}

// A link planted where a temporary file could go is never followed: the
// file it points to keeps its content and mode, and the target ends up a
// regular file of our own.
TEST(PrivateFileTest, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
  // The victim lives in a directory of its own, so the link leads out of the one being written.
  TempDir outside;
  TempDir tmp;
  fs::path victim = outside.write("victim", "not yours");
  ::chmod(victim.c_str(), 0644);
  fs::path p = tmp.write("startup-status.json", "old");
  // Opening this name for writing in the usual way would follow the link and change the victim.
  // Its content would show a write through the link, and its 0644 a chmod through it.
  fs::create_symlink(victim, temp_of(p));
  auto r = write_private_file(p, "new");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(victim), "not yours");
  EXPECT_EQ(mode_of(victim), 0644u);
  // Renaming the planted link into place would make the target itself a link, which reading its
  // content alone would not reveal.
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(TempDir::read(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
}

// Temporaries of the file left by a crash are removed by its next write;
// those of other files, and names that only look alike, stay.
TEST(PrivateFileTest, StaleTemporariesOfTheFileAreRemoved) {
  TempDir tmp;
  fs::path p = tmp / "state.json";
  TempDir outside;
  fs::path victim = outside.write("victim", "keep");
  // A temporary of this file is named by a dot, the file name, a dot, eight letters or digits and
  // ".tmp". These two fit the pattern and have to go.
  tmp.write(".state.json.Ab3dE6gH.tmp", "partial");
  tmp.write(".state.json.zzzzzzzz.tmp", "partial");
  // A stale name may also be a link. The link is removed, and the file it points to has to keep
  // its text.
  fs::create_symlink(victim, tmp / ".state.json.q1w2e3r4.tmp");
  tmp.write(".other.json.Ab3dE6gH.tmp", "another file's");
  tmp.write(".state.json.x.tmp", "not one of ours");
  auto r = write_private_file(p, "fresh");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(p), "fresh");
  EXPECT_EQ(TempDir::read(victim), "keep");
  // One kept name belongs to another file, and the other has a single character where eight are
  // expected.
  EXPECT_EQ(temporaries(tmp.path()),
            (std::vector<std::string>{".other.json.Ab3dE6gH.tmp", ".state.json.x.tmp"}));
}

// At a start, the temporaries that killed writes left in the directory go,
// whichever file they were for; links among them are removed, not followed,
// and names that only look alike and directories stay. While a write holds
// the directory, nothing is removed.
TEST(PrivateFileTest, StartRemovesTheTemporariesOfKilledWrites) {
  TempDir tmp;
  TempDir outside;
  fs::path victim = outside.write("victim", "keep");
  tmp.write("config.yaml", "whole");
  tmp.write(".config.yaml.Ab3dE6gH.tmp", "partial");
  tmp.write(".state.json.zzzzzzzz.tmp", "");
  fs::create_symlink(victim, tmp / ".sessions.json.q1w2e3r4.tmp");
  tmp.write(".state.json.tmp", "an older writer's");
  tmp.write(".state.json.Ab3dE6g.tmp", "seven letters");
  tmp.write(".gx-management-0123456789abcdef0123456789abcdef.tmp", "another program's");
  tmp.write("..Ab3dE6gH.tmp", "no name");
  fs::create_directory(tmp / ".dir.Ab3dE6gH.tmp");
  // What has to stay, in the sorted order that temporaries() returns: an empty file name, a
  // directory, a name without the separating dot, seven letters instead of eight, and the plain
  // name without random letters.
  const std::vector<std::string> kept{"..Ab3dE6gH.tmp", ".dir.Ab3dE6gH.tmp",
                                      ".gx-management-0123456789abcdef0123456789abcdef.tmp",
                                      ".state.json.Ab3dE6g.tmp", ".state.json.tmp"};
  {
    // A write under way in another process holds the directory shared.
    int held = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A flock lock belongs to the open file description, so this separate open blocks a cleaner in
    // the same process just as another process would.
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    // The cleaner gives up and returns 0 while the directory is held. If it waited for the lock,
    // this test would hang, as the lock is released after the call.
    EXPECT_EQ(remove_stale_temporaries(tmp.path()), 0u);
    ::close(held);
    // The five kept names plus the three that are to be removed later, so nothing has gone yet.
    EXPECT_EQ(temporaries(tmp.path()).size(), kept.size() + 3);
  }
  // Closing the descriptor released the lock. The config and state temporaries and the sessions
  // link go now, which makes three.
  EXPECT_EQ(remove_stale_temporaries(tmp.path()), 3u);
  EXPECT_EQ(temporaries(tmp.path()), kept);
  EXPECT_EQ(TempDir::read(tmp / "config.yaml"), "whole");
  EXPECT_EQ(TempDir::read(victim), "keep");
  // A directory that does not exist counts as nothing to remove, so a first start needs no special
  // case.
  EXPECT_EQ(remove_stale_temporaries(tmp / "missing"), 0u);
}

// Writers of one path at the same time never share a temporary file: every
// write succeeds and the file always holds one complete text.
TEST(PrivateFileTest, ConcurrentWritersOfOnePath) {
  // Four threads write the same path fifty times each, with no lock between them in the test.
  TempDir tmp;
  fs::path p = tmp / "state.json";
  constexpr int kWriters = 4;
  constexpr int kWrites = 50;
  std::vector<std::string> texts;
  // Each writer has a text of one repeated letter, so a file mixed from two writes would match
  // none of the four.
  for (int w = 0; w < kWriters; ++w) texts.push_back(std::string(64 * 1024, static_cast<char>('a' + w)));
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop goes on changing it. Each thread
    // counts in its own slot, so the counters need no lock.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        if (!write_private_file(p, texts[w])) ++failures[w];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  // Which writer comes last is open, so any one of the complete texts is accepted.
  EXPECT_NE(std::find(texts.begin(), texts.end(), TempDir::read(p)), texts.end());
  EXPECT_EQ(temporaries(tmp.path()), std::vector<std::string>{});
}

// A root path and an empty path have no parent to write into. They fail with a message that quotes
// the path as it was given, with both slashes of "//".
TEST(PrivateFileTest, RootPathHasNoParentDirectory) {
  auto r = write_private_file("/", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(r.error().message(), "Sensitive file path has no parent directory: /");
  EXPECT_EQ(r.error().to_string(), "I/O error: Sensitive file path has no parent directory: /");

  auto r2 = write_private_file("//", "x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "Sensitive file path has no parent directory: //");

  // The quoted path is empty here, so the message ends with the blank after the colon.
  auto r3 = write_private_file("", "x");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "Sensitive file path has no parent directory: ");
}

// The parent is created before the file name is checked. For "made/.." the parent is "made" and
// the last component names no file, so the call fails and yet leaves the new directory behind.
TEST(PrivateFileTest, ParentDirectoryComponentHasNoFileNameAfterParentIsCreated) {
  UmaskGuard umask(022);
  TempDir tmp;
  fs::path p = tmp / "made" / "..";
  auto r = write_private_file(p, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(r.error().message(), "Sensitive file path has no file name: " + p.string());
  EXPECT_TRUE(fs::is_directory(tmp / "made"));
  EXPECT_EQ(mode_of(tmp / "made"), 0700u);

  // A final "." is no file name either.
  auto r2 = write_private_file(tmp / ".", "x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "Sensitive file path has no file name: " + (tmp / ".").string());
}

// The plain temporary name is also gone after a write of its file, although
// remove_stale_temporaries leaves it alone. Neither its text nor its 0644 may reach the new file.
TEST(PrivateFileTest, StaleTempFileIsOverwrittenAndMovedIntoPlace) {
  TempDir tmp;
  fs::path p = tmp / "state.json";
  fs::path t = tmp.write(".state.json.tmp", "stale partial content from an earlier crash");
  ::chmod(t.c_str(), 0644);
  auto r = write_private_file(p, "fresh");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(p), "fresh");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(fs::exists(t));
}

// A bare name has an empty parent path, which stands for the current directory and must not be
// mistaken for a missing parent.
TEST(PrivateFileTest, SingleNameRelativePathIsWrittenInTheCurrentDirectoryAndSucceeds) {
  TempDir tmp;
  ChdirGuard cd(tmp.path());
  auto r = write_private_file("state.json", "relative");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(tmp / "state.json"), "relative");
  EXPECT_EQ(mode_of(tmp / "state.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp / ".state.json.tmp"));
  // Nothing else was created.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  // One entry means that neither a temporary file nor a stray directory was left next to the
  // result.
  EXPECT_EQ(entries, 1u);

  // The empty data directory joined with a name gives the same single-name path.
  auto r2 = write_private_file(fs::path("") / "sessions.json", "[]");
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(TempDir::read(tmp / "sessions.json"), "[]");
}

// Missing directories of a relative path are created below the current directory, each with mode
// 0700.
TEST(PrivateFileTest, RelativePathWithDirectoryPart) {
  UmaskGuard umask(022);
  TempDir tmp;
  ChdirGuard cd(tmp.path());
  auto r = write_private_file("sub/dir/file", "x");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(tmp / "sub" / "dir" / "file"), "x");
  EXPECT_EQ(mode_of(tmp / "sub"), 0700u);
  EXPECT_EQ(mode_of(tmp / "sub" / "dir"), 0700u);
}

// The two paths fail differently. With "sub" below the file, creating the directory meets a
// non-directory on the way (20); with the file itself as parent, the name to create is already
// taken (17).
TEST(PrivateFileTest, FileWhereADirectoryIsExpected) {
  TempDir tmp;
  tmp.write("blocker", "i am a file");
  auto r = write_private_file(tmp / "blocker" / "sub" / "state.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: Not a directory (os error 20)");

  auto r2 = write_private_file(tmp / "blocker" / "state.json", "x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "I/O error: File exists (os error 17)");
}

// The length 3 keeps the NUL inside the name. System calls end a path at the first NUL, so without
// the check the write would go to a shortened name, which is what the existence checks look for.
TEST(PrivateFileTest, NulByteInPath) {
  TempDir tmp;
  auto r = write_private_file(tmp / std::string("a\0b", 3), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(r.error().message(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(tmp / ".a"));
  EXPECT_FALSE(fs::exists(tmp / "a"));

  // In the directory part: fails at the directory creation.
  auto r2 = write_private_file(tmp / std::string("d\0x", 3) / "f", "x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "file name contained an unexpected NUL byte");
  // The part before the NUL must not have been created as a directory.
  EXPECT_FALSE(fs::exists(tmp / "d"));
}

TEST(PrivateFileTest, TrailingSeparatorNamesTheLastComponent) {
  TempDir tmp;
  // The rename onto "f/" fails because "f" is not a directory; nothing is
  // left behind.
  auto r = write_private_file(tmp.path().string() + "/f/", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  // The temporary file has to go on this failure path too, and no file "f" may appear without the
  // separator.
  EXPECT_EQ(temporaries(tmp.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(tmp / "f"));
}

// The mode is set outright, so the execute bits and the access of group and others all go.
TEST(SetPrivateModeTest, NarrowsAnExistingFile) {
  TempDir tmp;
  fs::path p = tmp.write("f", "x");
  ::chmod(p.c_str(), 0755);
  ASSERT_TRUE(set_private_mode(p));
  EXPECT_EQ(mode_of(p), 0600u);
}

// Setting the mode does not create the file: a missing one is an error and stays missing.
TEST(SetPrivateModeTest, MissingFileFails) {
  TempDir tmp;
  auto r = set_private_mode(tmp / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// An empty path means the current directory, which matches the parent path of a bare file name.
TEST(FsyncDirectoryTest, SyncsExistingAndCurrentDirectory) {
  TempDir tmp;
  EXPECT_TRUE(fsync_directory(tmp.path()));
  ChdirGuard cd(tmp.path());
  EXPECT_TRUE(fsync_directory(""));
  EXPECT_TRUE(fsync_directory("."));
}

TEST(FsyncDirectoryTest, MissingDirectoryFails) {
  TempDir tmp;
  auto r = fsync_directory(tmp / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
  // The same NUL check as for writes, reported before the path could be cut short at "x".
  auto r2 = fsync_directory(std::string("x\0y", 3));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "file name contained an unexpected NUL byte");
}

// The given mode applies to ancestors as well as to the last directory and is narrowed by the
// umask: 0777 without 022 gives 0755.
TEST(CreateDirAllTest, CreatesMissingAncestorsWithTheGivenMode) {
  UmaskGuard umask(022);
  TempDir tmp;
  ASSERT_TRUE(create_dir_all(tmp / "a" / "b" / "c", 0777));
  EXPECT_EQ(mode_of(tmp / "a"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a" / "b" / "c"), 0755u);
  // Existing directory: no error; trailing separator accepted.
  EXPECT_TRUE(create_dir_all(tmp.path().string() + "/a/b/", 0700));
  // An empty path needs no directory and succeeds.
  EXPECT_TRUE(create_dir_all("", 0700));
}

TEST(Utf8Test, LossyReplacementAndValidation) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  // The "b" after \xFF stands in a literal of its own because a hex escape takes in all hex digits
  // that follow, and "b" is one.
  const Case cases[] = {
      {"", ""},
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\xAF", R + R},                  // overlong: each byte on its own
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                      // truncated: one maximal subpart
      {"\xE2\x82"
       "x",
       R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98"
       "\xF0\x9F\x98\x80",
       R + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Text is valid exactly when the lossy form changes nothing, so each row checks both functions
    // against each other.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  // A path may hold bytes that are not UTF-8. For display the bad byte is replaced and the rest of
  // the path stays readable.
  EXPECT_EQ(path_display(fs::path("/home/\xFF/x")), "/home/" + R + "/x");
}

}  // namespace
}  // namespace corvane
