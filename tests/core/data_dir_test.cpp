// The data directory.
#include "core/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/private_file.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ChdirGuard;
using corvane::testing::mode_of;
using corvane::testing::TempDir;
using corvane::testing::UmaskGuard;

using Env = std::map<std::string, std::string>;

// What stands at the path of the machine file. File and Directory both count as present; Absent
// and DanglingLink do not.
enum class Machine { Absent, File, Directory, DanglingLink };

struct Case {
  const char* name;
  // A name missing from the map is an unset variable, while a name with an empty value is set but
  // empty. The rules treat the two differently for CORVANE_DATA_DIR.
  Env env;
  Machine machine;
  std::optional<std::string> passwd;  // nullopt: the look-up fails
  std::string expected;
};

// Builds sources from a fake environment, a machine file inside `tmp` and a
// password-database answer; counts the password-database look-ups.
DataDirSources sources_for(const TempDir& tmp, const Env& env, Machine machine,
                           std::optional<std::string> passwd, int* passwd_calls = nullptr) {
  DataDirSources s;
  // The map is captured by copy, since callers pass temporary braces that are gone when the
  // sources are used.
  s.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The path lies inside the temporary directory, so that directory has to outlive the returned
  // sources.
  fs::path m = tmp / "etc-venus-machine";
  switch (machine) {
    case Machine::Absent:
      break;
    case Machine::File:
      tmp.write("etc-venus-machine", "einstein\n");
      break;
    case Machine::Directory:
      fs::create_directory(m);
      break;
    case Machine::DanglingLink:
      // The target is never created, so the link itself exists but following it fails.
      fs::create_symlink(tmp / "nowhere", m);
      break;
  }
  s.machine_file = m;
  s.passwd_home = [passwd, passwd_calls]() {
    // The counter is reached through the caller's pointer, which must stay valid as long as the
    // sources are used; null means nobody counts.
    if (passwd_calls) ++*passwd_calls;
    return passwd;
  };
  return s;
}

TEST(ResolveDataDirTest, RulesInOrder) {
  // The bytes FF and FE occur nowhere in valid UTF-8.
  const std::string bad = "/srv/\xFF\xFE";
  // The order is explicit directory, machine file, XDG_DATA_HOME, HOME, password database,
  // fallback. Many rows also fill a lower source with a different path, so a rule applied too late
  // shows in the result. Relative paths are not treated alike: XDG_DATA_HOME "x" is passed over,
  // while HOME "h" gives "h/.local/share/corvane".
  const Case cases[] = {
      {"explicit dir wins over GX device",
       {{"CORVANE_DATA_DIR", "/srv/corvane"}},
       Machine::File,
       "/root",
       "/srv/corvane"},
      {"explicit dir used unchanged, relative",
       {{"CORVANE_DATA_DIR", "rel/dir/"}},
       Machine::Absent,
       std::nullopt,
       "rel/dir/"},
      {"explicit empty dir gives empty path",
       {{"CORVANE_DATA_DIR", ""}, {"HOME", "/home/u"}},
       Machine::File,
       "/root",
       ""},
      {"explicit dir not UTF-8 is passed over (GX)",
       {{"CORVANE_DATA_DIR", bad}},
       Machine::File,
       "/root",
       "/data/corvane"},
      {"explicit dir not UTF-8 is passed over (XDG)",
       {{"CORVANE_DATA_DIR", bad}, {"XDG_DATA_HOME", "/xdg"}},
       Machine::Absent,
       std::nullopt,
       "/xdg/corvane"},
      {"GX device by machine file",
       {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
       Machine::File,
       "/root",
       "/data/corvane"},
      {"GX device: machine file of any kind", {}, Machine::Directory, std::nullopt, "/data/corvane"},
      {"dangling machine link cannot be examined",
       {{"HOME", "/home/u"}},
       Machine::DanglingLink,
       std::nullopt,
       "/home/u/.local/share/corvane"},
      {"XDG_DATA_HOME absolute",
       {{"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/home/u"}},
       Machine::Absent,
       "/root",
       "/xdg/data/corvane"},
      {"XDG_DATA_HOME with trailing separator",
       {{"XDG_DATA_HOME", "/x/"}},
       Machine::Absent,
       std::nullopt,
       "/x/corvane"},
      {"XDG_DATA_HOME relative is passed over",
       {{"XDG_DATA_HOME", "x"}, {"HOME", "/home/u"}},
       Machine::Absent,
       "/root",
       "/home/u/.local/share/corvane"},
      {"XDG_DATA_HOME empty is passed over",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       Machine::Absent,
       std::nullopt,
       "/home/u/.local/share/corvane"},
      {"HOME with trailing separator",
       {{"HOME", "/home/u/"}},
       Machine::Absent,
       std::nullopt,
       "/home/u/.local/share/corvane"},
      {"HOME root", {{"HOME", "/"}}, Machine::Absent, std::nullopt, "/.local/share/corvane"},
      {"HOME relative is used", {{"HOME", "h"}}, Machine::Absent, std::nullopt, "h/.local/share/corvane"},
      {"HOME empty: password database",
       {{"HOME", ""}},
       Machine::Absent,
       "/home/pw",
       "/home/pw/.local/share/corvane"},
      {"HOME unset: password database",
       {},
       Machine::Absent,
       "/var/lib/svc",
       "/var/lib/svc/.local/share/corvane"},
      {"HOME empty, no entry: fallback", {{"HOME", ""}}, Machine::Absent, std::nullopt, "./data/corvane"},
      {"HOME unset, entry with empty home: fallback", {}, Machine::Absent, "", "./data/corvane"},
      {"nothing at all: fallback",
       {{"XDG_DATA_HOME", "rel"}},
       Machine::Absent,
       std::nullopt,
       "./data/corvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps the machine file of one row from deciding the next.
    TempDir tmp;
    auto s = sources_for(tmp, c.env, c.machine, c.passwd);
    // The native text is compared and not the path, because path equality ignores doubled
    // separators: "/x//corvane" would pass for "/x/corvane".
    EXPECT_EQ(resolve_data_dir(s).native(), c.expected);
    // Exactly one separator joins directory and file name: "rel/dir/" gives "rel/dir/state.json".
    // An empty directory gives the bare name, since a separator in front would point to the root.
    std::string state = c.expected.empty()         ? "state.json"
                        : c.expected.back() == '/' ? c.expected + "state.json"
                                                   : c.expected + "/state.json";
    EXPECT_EQ(default_persistence_path(s), state);
  }
}

TEST(ResolveDataDirTest, PasswordDatabaseOnlyAskedWhenHomeIsMissingOrEmpty) {
  TempDir tmp;
  int calls = 0;
  auto s = sources_for(tmp, {{"HOME", "/home/u"}}, Machine::Absent, "/home/pw", &calls);
  EXPECT_EQ(resolve_data_dir(s), fs::path("/home/u/.local/share/corvane"));
  EXPECT_EQ(calls, 0);

  auto s2 = sources_for(tmp, {{"HOME", ""}}, Machine::Absent, "/home/pw", &calls);
  EXPECT_EQ(resolve_data_dir(s2), fs::path("/home/pw/.local/share/corvane"));
  // The counter is shared by both sources and was 0 before, so this is the single look-up made for
  // the empty HOME.
  EXPECT_EQ(calls, 1);
}

TEST(ResolveDataDirTest, EachCallLooksAfresh) {
  TempDir tmp;
  auto s = sources_for(tmp, {{"HOME", "/home/u"}}, Machine::Absent, std::nullopt);
  EXPECT_EQ(resolve_data_dir(s), fs::path("/home/u/.local/share/corvane"));
  // The same sources object is used again after the file appears. HOME is still set, but the
  // machine file ranks above it, so a remembered first answer would show here.
  tmp.write("etc-venus-machine", "x");
  EXPECT_EQ(resolve_data_dir(s), fs::path("/data/corvane"));
}

TEST(ResolveDataDirTest, MissingLookupsMoveOn) {
  DataDirSources s;  // no environment, no password database
  // Calling an empty std::function throws std::bad_function_call, so the resolver has to test both
  // look-ups before it uses them. With no other source left, the fallback applies.
  s.env = nullptr;
  s.passwd_home = nullptr;
  s.machine_file = "";
  EXPECT_EQ(resolve_data_dir(s), fs::path("./data/corvane"));
}

TEST(DefaultPersistencePathTest, InvalidUtf8IsReplaced) {
  TempDir tmp;
  auto s = sources_for(tmp,
                       {{"HOME",
                         "/home/\xFF"
                         "u"}},
                       Machine::Absent, std::nullopt);
  // The directory keeps the raw byte so that it still names the real place on disk. HOME is used
  // even though it is not UTF-8, unlike CORVANE_DATA_DIR.
  EXPECT_EQ(resolve_data_dir(s).native(),
            "/home/\xFF"
            "u/.local/share/corvane");
  // The persistence path is a text and must be valid UTF-8, so the bad byte becomes U+FFFD, the
  // bytes EF BF BD. For such a home it no longer spells the same file name as the directory does.
  EXPECT_EQ(default_persistence_path(s), "/home/\xEF\xBF\xBDu/.local/share/corvane/state.json");
}

TEST(DataDirProductionTest, SystemSourcesGiveAPath) {
  // The real environment decides; the result is one of the rule outcomes.
  fs::path d = resolve_data_dir();
  std::string text = d.native();
  const char* env = std::getenv("CORVANE_DATA_DIR");
  // Follows the rule that an explicit directory counts only when it is UTF-8. It may be empty, so
  // the check for a non-empty result belongs to the other branch alone.
  if (env && is_valid_utf8(env)) {
    EXPECT_EQ(text, env);
  } else {
    EXPECT_FALSE(text.empty());
  }
  EXPECT_EQ(default_persistence_path(), path_display(d / "state.json"));
  // As root here the password database has an entry with a home directory.
  if (::getuid() == 0) {
    auto home = passwd_home_dir();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
  }
}

TEST(EmptyDataDirTest, WritesIntoTheEmptyDataDirSucceed) {
  TempDir tmp;
  // An empty data directory stands for the working directory, so the test has to work inside the
  // temporary one. The guard is declared after it and is therefore destroyed first.
  ChdirGuard cd(tmp.path());
  auto s = sources_for(tmp, {{"CORVANE_DATA_DIR", ""}}, Machine::Absent, std::nullopt);
  fs::path dir = resolve_data_dir(s);
  ASSERT_TRUE(dir.empty());
  EXPECT_EQ(default_persistence_path(s), "state.json");

  ::chmod(tmp.path().c_str(), 0755);
  // The empty path must act on the working directory: its mode goes from 0755 to 0700, where
  // passing "" on to the system would fail.
  auto made = create_private_dir(dir);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(mode_of(tmp.path()), 0700u);

  auto r = write_private_file(dir / "state.json", "{}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(TempDir::read(tmp / "state.json"), "{}");
  EXPECT_EQ(mode_of(tmp / "state.json"), 0600u);
  // A finished write leaves no temporary file beside its target.
  EXPECT_FALSE(fs::exists(tmp / ".state.json.tmp"));

  // The second write goes through the text form of the path and meets an existing file, whose
  // content it must replace in full.
  auto r2 = write_private_file(default_persistence_path(s), "{\"v\":2}");
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(TempDir::read(tmp / "state.json"), "{\"v\":2}");
}

TEST(CreatePrivateDirTest, CreatesParentsWithUmaskModeAndTheDirectoryPrivate) {
  // With this mask a new parent gets 0777 less 022 = 0755. The last directory is 0700 regardless
  // of the mask, and the existing parent has the unusual mode 0751 so that a change to it would
  // show.
  UmaskGuard umask(022);
  TempDir tmp;
  fs::path a = tmp / "a";
  fs::create_directory(a);
  ::chmod(a.c_str(), 0751);
  auto r = create_private_dir(a / "b" / "c");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(a), 0751u);
  EXPECT_EQ(mode_of(a / "b"), 0755u);
  EXPECT_EQ(mode_of(a / "b" / "c"), 0700u);
}

TEST(CreatePrivateDirTest, ParentsFollowTheUmask) {
  // Here the parent is private too, but only through the mask: 0777 less 077 = 0700.
  UmaskGuard umask(077);
  TempDir tmp;
  ASSERT_TRUE(create_private_dir(tmp / "p" / "q"));
  EXPECT_EQ(mode_of(tmp / "p"), 0700u);
  EXPECT_EQ(mode_of(tmp / "p" / "q"), 0700u);
}

TEST(CreatePrivateDirTest, ExistingWideDirectoryIsNarrowed) {
  TempDir tmp;
  fs::path d = tmp / "data";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0755);
  auto r = create_private_dir(d);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(d), 0700u);
  // A narrower existing mode is set to exactly 0700 as well.
  ::chmod(d.c_str(), 0500);
  // 0500 already shuts out others but denies the owner writing, so the state file could not be
  // created there.
  ASSERT_TRUE(create_private_dir(d));
  EXPECT_EQ(mode_of(d), 0700u);
}

TEST(CreatePrivateDirTest, FileInTheWayFails) {
  TempDir tmp;
  fs::path f = tmp.write("file", "x");
  auto r = create_private_dir(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  // An existing path is accepted only if it is a directory. For a plain file the system's own
  // error is passed on, here EEXIST, which is 17 on Linux.
  EXPECT_EQ(r.error().to_string(), "I/O error: File exists (os error 17)");
  EXPECT_EQ(TempDir::read(f), "x");

  auto r2 = create_private_dir(f / "sub");
  ASSERT_FALSE(r2);
  // With the file as a parent the error is a different one, ENOTDIR (20).
  EXPECT_EQ(r2.error().to_string(), "I/O error: Not a directory (os error 20)");
}

TEST(CreatePrivateDirTest, RelativePath) {
  UmaskGuard umask(022);
  TempDir tmp;
  ChdirGuard cd(tmp.path());
  // This is the path of the last fallback rule, so neither part of it need exist beforehand. Just
  // the final directory is made private; "data" takes its mode from the mask.
  ASSERT_TRUE(create_private_dir("./data/corvane"));
  EXPECT_EQ(mode_of(tmp / "data"), 0755u);
  EXPECT_EQ(mode_of(tmp / "data" / "corvane"), 0700u);
}

}  // namespace
}  // namespace corvane::core
