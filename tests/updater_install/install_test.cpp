// Installing a package into a temporary installation directory: what each
// archive gives, and what a failure or a crash at every file-system step
// leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "tar_builder.hpp"
#include "updater/install.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using testing::TarBuilder;
using Tree = std::map<std::string, std::string>;

const std::string kEio = "Input/output error (os error 5)";

// Every entry below `root`: files with their content, "<dir>" and "<link>".
Tree snapshot(const fs::path& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // Tested first because is_directory follows a link, and a link to a directory would be listed
    // as "<dir>".
    if (it->is_symlink()) {
      t[rel] = "<link>";
    } else if (it->is_directory()) {
      t[rel] = "<dir>";
    } else {
      t[rel] = TempDir::read(it->path());
    }
  }
  return t;
}

const Tree kOld = {{"corvane", "old-binary"},
                   {"webui", "<dir>"},
                   {"webui/index.html", "old-page"},
                   {"update-watchdog.sh", "old-watchdog"}};
// Of the backups only corvane.old outlasts a successful installation; those of the web UI and the
// watchdog are removed at its end.
const Tree kNew = {{"corvane", "new-binary"},
                   {"corvane.old", "old-binary"},
                   {"webui", "<dir>"},
                   {"webui/index.html", "new-page"},
                   {"webui/js", "<dir>"},
                   {"webui/js/app.js", "new-script"},
                   {"update-watchdog.sh", "new-watchdog"}};

// Removal comes last and goes by exact key: erasing "webui" leaves "webui/index.html" in the map,
// so a caller lists the paths below a directory as well.
Tree with(Tree t, const Tree& more, const std::set<std::string>& without = {}) {
  for (const auto& [k, v] : more) t[k] = v;
  for (const auto& k : without) t.erase(k);
  return t;
}

// StepsRunInOrderAndTheRenameIsSynced spells out the extraction steps of these entries in this
// order, so a change here also changes its expected list.
std::string full_package() {
  return TarBuilder()
      .file("corvane", "new-binary")
      .dir("webui")
      .file("webui/index.html", "new-page")
      .dir("webui/js")
      .file("webui/js/app.js", "new-script")
      .file("update-watchdog.sh", "new-watchdog")
      .gz();
}

class Install : public ::testing::Test {
 protected:
  // The map is sorted, so "webui" is created before "webui/index.html" is written. Table tests
  // call this again for each row after removing the whole root, because it does not delete
  // leftovers itself.
  void SetUp() override {
    fs::create_directory(root_dir());
    for (const auto& [path, content] : kOld) {
      if (content == "<dir>") {
        fs::create_directories(root_dir() / path);
      } else {
        tmp_.write("root/" + path, content);
      }
    }
  }
  // The hook points to an object local to a test, which is gone once the test body returns, also
  // after a failed ASSERT. Clearing it keeps the next test from calling into it.
  void TearDown() override { set_install_faults(nullptr); }

  fs::path root_dir() const { return tmp_ / "root"; }
  InstallRoot root() const { return {root_dir(), root_dir() / "corvane"}; }

  AppResult<void> install(const std::string& package_bytes, InstallLock* with_lock = nullptr) {
    // Written beside the root and not in it, so the package does not show up in the snapshots.
    const auto path = tmp_.write("corvane-9.9.9-x86_64-unknown-linux-gnu.tar.gz", package_bytes);
    VerifiedPackage package{"corvane-9.9.9-x86_64-unknown-linux-gnu.tar.gz",
                            UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), std::nullopt};
    // The handle is used from wherever it stands: the installer rewinds it.
    char skip[3];
    // Moves the offset to 3, past the two magic bytes and the method byte of gzip, so without a
    // rewind the header check would fail. A package passed to this helper needs at least three
    // bytes.
    EXPECT_EQ(::read(package.file.get(), skip, sizeof skip), 3);
    return install_update_package(package, root(), with_lock ? *with_lock : lock_);
  }
  static std::string result(const AppResult<void>& r) { return r ? "ok" : r.error().to_string(); }

  TempDir tmp_;
  // An installation broken off by an exception leaves its lock marked, and later ones with that
  // lock are refused. The crash test therefore brings its own locks.
  InstallLock lock_;
};

TEST_F(Install, FullPackageReplacesEverythingAndKeepsTheOldBinary) {
  ASSERT_EQ(result(install(full_package())), "ok");
  EXPECT_EQ(snapshot(root_dir()), kNew);
  struct stat st {};
  ASSERT_EQ(::stat((root_dir() / "corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_dir() / "update-watchdog.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "the watchdog is run through /bin/sh, never made executable";

  // A second installation goes again (corvane.old is replaced).
  ASSERT_EQ(result(install(TarBuilder().file("corvane", "third").gz())), "ok");
  // One earlier binary is kept: "new-binary" has taken the place of "old-binary". The package has
  // no web UI or watchdog, so those of the first installation stay.
  EXPECT_EQ(snapshot(root_dir()), with(kNew, {{"corvane", "third"}, {"corvane.old", "new-binary"}}));
}

TEST_F(Install, ArchiveTable) {
  const std::string unsafe = "Update error: Archive contains unsafe path entry";
  const std::string unsupported = "Update error: Archive contains unsupported entry type";
  const std::string missing = "Update error: Package missing 'corvane' binary after extraction";
  // This is 6 + 120 + 5 = 131 characters, more than the 100 bytes of the name field in a tar
  // header, so the name needs an extension record.
  const std::string long_name = "webui/" + std::string(120, 'n') + ".html";
  const Tree binary_only = {{"corvane", "new-binary"}, {"corvane.old", "old-binary"}};
  // The root changes only after the whole archive has been read, so the refused rows end in kOld
  // even where a good corvane comes before the bad entry. An unsafe path is refused even in an
  // entry that would be skipped, while a link is refused only where it would be installed: lib/y
  // is passed over, webui/x is not. The last row builds on binary_only because a new web UI
  // replaces the old directory as a whole, index.html included.
  struct Case {
    const char* what;
    std::string package;
    std::string result;
    Tree after;
  } cases[] = {
      {"../ in a skipped entry", TarBuilder().file("corvane", "new-binary").file("../evil", "x").gz(), unsafe,
       kOld},
      {"../ below webui", TarBuilder().file("corvane", "new-binary").file("webui/../../evil", "x").gz(),
       unsafe, kOld},
      {"an absolute entry", TarBuilder().file("/etc/evil", "x").file("corvane", "new-binary").gz(), unsafe,
       kOld},
      {"an absolute name from a PAX header", TarBuilder().pax_file("/tmp/evil", "x").gz(), unsafe, kOld},
      {"./corvane is corvane", TarBuilder().file("./corvane", "new-binary").gz(), "ok",
       with(kOld, binary_only)},
      {"other files are skipped",
       TarBuilder()
           .file("README", "r")
           .dir("lib")
           .file("lib/x.so", "x")
           .symlink("lib/y", "x.so")
           .file("corvane", "new-binary")
           .gz(),
       "ok", with(kOld, binary_only)},
      {"a symbolic link under webui",
       TarBuilder().file("corvane", "new-binary").dir("webui").symlink("webui/x", "/etc/passwd").gz(),
       unsupported, kOld},
      {"a hard link as corvane", TarBuilder().entry("corvane", '1', "", "other").gz(), unsupported, kOld},
      {"corvane is a directory", TarBuilder().dir("corvane").file("webui/index.html", "new-page").gz(),
       missing, kOld},
      {"everything below one folder", TarBuilder().dir("pkg").file("pkg/corvane", "new-binary").gz(), missing,
       kOld},
      {"no corvane", TarBuilder().file("update-watchdog.sh", "new-watchdog").gz(), missing, kOld},
      {"not gzip data", TarBuilder().file("corvane", "new-binary").tar(),
       "Update error: Invalid archive entry: incorrect header check", kOld},
      {"a truncated archive", full_package().substr(0, full_package().size() / 2),
       "Update error: Invalid archive entry: unexpected end of file", kOld},
      {"a broken header checksum",
       [] {
         std::string tar = TarBuilder().file("corvane", "new-binary").tar();
         // Changes the name after the header checksum was stored. Compression follows, so the gzip
         // layer is intact and the error comes from the tar header.
         tar[0] = 'k';
         return TarBuilder::gzip(tar);
       }(),
       "Update error: Invalid archive entry: archive header checksum mismatch", kOld},
      {"GNU long and PAX names",
       TarBuilder()
           .gnu_long_file(long_name, "long")
           .pax_file("webui/pax/page.html", "pax")
           .file("corvane", "new-binary")
           .gz(),
       "ok",
       with(binary_only, {{"webui", "<dir>"},
                          {long_name, "long"},
                          {"webui/pax", "<dir>"},
                          {"webui/pax/page.html", "pax"},
                          {"update-watchdog.sh", "old-watchdog"}})},
  };
  for (const auto& c : cases) {
    // Each case starts from the old installation.
    fs::remove_all(root_dir());
    SetUp();
    EXPECT_EQ(result(install(c.package)), c.result) << c.what;
    EXPECT_EQ(snapshot(root_dir()), c.after) << c.what;
  }
}

TEST_F(Install, LeftoverWebUiBackupRefusesBeforeTouchingAnything) {
  // webui.old is also the name under which the installer keeps the current web UI, so going on
  // would put this older copy at risk.
  tmp_.write("root/webui.old/index.html", "older-page");
  const Tree before = snapshot(root_dir());
  EXPECT_EQ(result(install(full_package())),
            "Update error: Previous web UI backup exists at " + (root_dir() / "webui.old").string() +
                ". Recover or remove that backup before retrying; it has not been overwritten.");
  EXPECT_EQ(snapshot(root_dir()), before);
  // A package without a web interface is not concerned by it.
  EXPECT_EQ(result(install(TarBuilder().file("corvane", "new-binary").gz())), "ok");
}

TEST_F(Install, FirstInstallationCreatesWithoutBackups) {
  // SetUp has already filled the root. It is emptied so that there is nothing to back up and no
  // corvane.old appears.
  fs::remove_all(root_dir());
  fs::create_directory(root_dir());
  ASSERT_EQ(result(install(full_package())), "ok");
  EXPECT_EQ(snapshot(root_dir()), with(kNew, {}, {"corvane.old"}));
}

// Fails the listed steps with EIO, or throws at the first one when `crash`.
class Faults final : public InstallFaults {
 public:
  Faults(std::set<InstallStep> steps, bool crash) : steps_(std::move(steps)), crash_(crash) {}
  // The return value is the errno with which the step fails, and 0 lets it run. Listing two steps
  // can fail a first attempt together with its fallback or its restore.
  int before_step(InstallStep step, const fs::path&) override {
    if (!steps_.count(step)) return 0;
    // The exception unwinds the installer's stack, so destructors still run, which they would not
    // in a killed process.
    if (crash_) throw std::runtime_error("crash");
    return EIO;
  }

 private:
  std::set<InstallStep> steps_;
  bool crash_;
};

TEST_F(Install, FailureAtEveryStep) {
  using S = InstallStep;
  const std::string io = "I/O error: " + kEio;
  // What a failed watchdog step leaves: the new web UI in place, the old one as webui.old and the
  // binary untouched. A further full package is then refused until that backup is moved away.
  const Tree new_webui_kept = with(kOld, {{"webui/index.html", "new-page"},
                                          {"webui/js", "<dir>"},
                                          {"webui/js/app.js", "new-script"},
                                          {"webui.old", "<dir>"},
                                          {"webui.old/index.html", "old-page"}});
  const std::string retained = "Original web UI retained at " + (root_dir() / "webui.old").string() +
                               "; restore it to " + (root_dir() / "webui").string() +
                               " before retrying. Do not delete the backup.";
  // Where a step has a second way, one failure still ends in "ok": a web UI that cannot be
  // renamed, or a binary that cannot be staged at first, is copied instead. Failing the second way
  // too gives an error, except for the binary's backup, which may be absent after a successful
  // installation. SyncDirectory and RemoveBackups come after the binary's rename, so their failure
  // no longer changes the result.
  struct Case {
    std::set<InstallStep> steps;
    // The doubled "Update error: " in one row is expected: a failed restore wraps the complete
    // text of the error that came before it.
    std::string result;
    // A failure at a binary step puts the web UI and the watchdog back, unless the restore fails
    // as well. After a failed BinaryRename corvane.old remains, with the same content as corvane.
    // A failed WatchdogRename leaves the new script as update-watchdog.new; when WatchdogRestore
    // fails, the old script exists only as update-watchdog.old.
    Tree after;
  } cases[] = {
      {{S::CreateStaging}, io, kOld},
      {{S::ExtractDirectory}, io, kOld},
      {{S::ExtractFile}, io, kOld},
      {{S::ExtractWrite}, "Update error: Failed to extract corvane: " + kEio, kOld},
      {{S::WebUiBackup}, io, kOld},
      {{S::WebUiRename}, "ok", kNew},  // the prepared copy stands in
      {{S::WebUiRename, S::WebUiPrepare}, io, kOld},
      {{S::WebUiRename, S::WebUiCopy}, io, kOld},
      {{S::WebUiRename, S::WebUiPreparedRename}, io, kOld},
      {{S::WebUiRename, S::WebUiPrepare, S::WebUiRestoreRename},
       "Update error: " + io + "; could not restore the previous web UI: " + kEio + ". " + retained,
       with(kOld, {{"webui.old", "<dir>"}, {"webui.old/index.html", "old-page"}},
            {"webui", "webui/index.html"})},
      {{S::WatchdogBackup}, io, new_webui_kept},
      {{S::WatchdogCopy}, io, new_webui_kept},
      {{S::WatchdogRename}, io, with(new_webui_kept, {{"update-watchdog.new", "new-watchdog"}})},
      {{S::WatchdogCopy, S::WatchdogRestore},
       io,
       with(new_webui_kept, {{"update-watchdog.old", "old-watchdog"}}, {"update-watchdog.sh"})},
      {{S::BinaryStage}, "ok", kNew},  // copied instead
      {{S::BinaryStage, S::BinaryStageCopy},
       "Update error: Failed to stage update: " + kEio + "; copy fallback failed: " + kEio,
       kOld},
      {{S::BinarySync}, "Update error: Failed to prepare staged binary: " + kEio, kOld},
      {{S::BinaryMode}, "Update error: Failed to prepare staged binary: " + kEio, kOld},
      {{S::BinaryBackupLink}, "ok", kNew},  // copied instead
      {{S::BinaryBackupLink, S::BinaryBackupCopy}, "ok", with(kNew, {}, {"corvane.old"})},
      {{S::BinaryRename},
       "Update error: Failed to apply update: " + kEio,
       with(kOld, {{"corvane.old", "old-binary"}})},
      {{S::BinaryRename, S::WebUiRestoreRemove},
       "Update error: Update error: Failed to apply update: " + kEio +
           "; could not restore the previous web UI: " + kEio + ". " + retained,
       with(new_webui_kept, {{"corvane.old", "old-binary"}})},
      {{S::SyncDirectory}, "ok", kNew},
      {{S::RemoveBackups},
       "ok",
       with(kNew, {{"webui.old", "<dir>"},
                   {"webui.old/index.html", "old-page"},
                   {"update-watchdog.old", "old-watchdog"}})},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_dir());
    SetUp();
    Faults faults(c.steps, false);
    set_install_faults(&faults);
    std::string label;
    for (auto s : c.steps) label += std::to_string(static_cast<int>(s)) + " ";
    EXPECT_EQ(result(install(full_package())), c.result) << "steps " << label;
    // Cleared while faults still exists, since that object ends with this round of the loop.
    set_install_faults(nullptr);
    EXPECT_EQ(snapshot(root_dir()), c.after) << "steps " << label;
  }
}

// Records the steps of an installation.
class StepLog final : public InstallFaults {
 public:
  int before_step(InstallStep step, const fs::path&) override {
    // Drops only direct repeats, such as several writes of one file. A step that comes back after
    // another one is recorded again, as the extraction steps are.
    if (steps.empty() || steps.back() != step) steps.push_back(step);
    return 0;
  }
  std::vector<InstallStep> steps;
};

TEST_F(Install, StepsRunInOrderAndTheRenameIsSynced) {
  using S = InstallStep;
  StepLog log;
  set_install_faults(&log);
  ASSERT_EQ(result(install(full_package())), "ok");
  // Repeated steps are shown once.
  const std::vector<InstallStep> expected = {
      S::CreateStaging,    S::ExtractDirectory, S::ExtractFile,    S::ExtractWrite,  // corvane
      S::ExtractDirectory, S::ExtractFile,      S::ExtractWrite,  // webui, webui/index.html
      S::ExtractDirectory, S::ExtractFile,      S::ExtractWrite,  // webui/js, webui/js/app.js
      S::ExtractDirectory, S::ExtractFile,      S::ExtractWrite,  // update-watchdog.sh
      S::WebUiBackup,      S::WebUiRename,      S::WatchdogBackup, S::WatchdogCopy,
      S::WatchdogRename,   S::BinaryStage,      S::BinarySync,     S::BinaryMode,
      S::BinaryBackupLink, S::BinaryRename,     S::SyncDirectory,  S::RemoveBackups,
  };
  // Equality also shows that no fallback step, such as WebUiPrepare or BinaryStageCopy, runs when
  // nothing fails. The binary is synced and its backup made before the rename puts it in place;
  // the directory is synced afterwards because the rename is a change to the directory.
  EXPECT_EQ(log.steps, expected);
}

TEST_F(Install, CrashAtEveryStepLeavesAWorkingProgram) {
  // Relies on the steps being numbered from 0 without gaps and on RemoveBackups being the last; a
  // step placed after it would not be tried.
  for (int s = 0; s <= static_cast<int>(InstallStep::RemoveBackups); ++s) {
    fs::remove_all(root_dir());
    SetUp();
    InstallLock lock;
    Faults faults({static_cast<InstallStep>(s)}, true);
    set_install_faults(&faults);
    // Stays false for a step that only a fallback reaches, such as WebUiCopy: the installation
    // then completes and its lock remains usable.
    bool crashed = false;
    try {
      (void)install(full_package(), &lock);
    } catch (const std::runtime_error&) {
      crashed = true;
    }
    set_install_faults(nullptr);
    const auto binary = TempDir::read(root_dir() / "corvane");
    // The binary is put in place by a rename, which swaps the name in one move, so a crash must
    // leave the old or the new content whole and not a mixture.
    EXPECT_TRUE(binary == "old-binary" || binary == "new-binary") << "step " << s;
    if (crashed) {
      EXPECT_EQ(result(install(full_package(), &lock)),
                "Update error: Previous update installation was interrupted")
          << "step " << s;
    }
    // A fresh process installs, or refuses only for the web UI backup.
    InstallLock fresh;
    // The new lock has no mark of the crash, but the root is kept as the crash left it, so this
    // installation has to cope with the leftovers.
    const auto again = result(install(full_package(), &fresh));
    if (again == "ok") {
      EXPECT_EQ(TempDir::read(root_dir() / "corvane"), "new-binary") << "step " << s;
    } else {
      // Reached when the crash came after the old web UI was moved aside and before the backups
      // were removed: webui.old is still there and must not be overwritten.
      EXPECT_TRUE(again.starts_with("Update error: Previous web UI backup exists at "))
          << "step " << s << ": " << again;
    }
  }
}

}  // namespace
}  // namespace corvane::updater
