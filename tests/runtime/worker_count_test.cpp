// Worker-count rules of the process entry, against fake /proc and /sys trees
// in a temporary directory.
#include "runtime/worker_count.hpp"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using ::testing::HasSubstr;

// Stands in the quota column for "no limit found", which is not the same as a quota of zero: the
// count then rests on the processors alone.
constexpr auto kUnlimited = std::nullopt;

// One file of a fake tree, relative to the root; a path ending in "/" is an
// empty directory.
struct Entry {
  // Has no leading slash, since it is joined to the temporary root. Absolute paths inside file
  // contents are looked up under that root too: a mount point "/cgroups/cpu" in a fake mountinfo
  // is built here as "cgroups/cpu/...".
  std::string path;
  std::string content;
};
using Tree = std::vector<Entry>;

// Lays the entries out under the temporary root in list order. The content of a directory entry is
// dropped. The directory form also serves to put something unreadable where a file is expected:
// kV2Group + "cpu.max/" creates a directory called cpu.max, so reading it as a file fails although
// the path exists.
void build(const TempDir& dir, const Tree& tree) {
  for (const auto& e : tree) {
    if (!e.path.empty() && e.path.back() == '/') {
      fs::create_directories(dir / e.path);
    } else {
      dir.write(e.path, e.content);
    }
  }
}

// ---------------------------------------------------------------- override

struct OverrideCase {
  // Also becomes the last part of the test's name through the lambda at the end of the table, so
  // it must be unique there and hold only characters googletest accepts in a test name.
  const char* name;
  // nullopt means the variable is not set, which is accepted. An empty string means it is set to
  // nothing, which is rejected.
  std::optional<std::string> value;
  // Accepted does not imply a number: NotSet has ok true and count nullopt, meaning "no override,
  // detect the count instead". Rejected rows leave it at nullopt and the test does not look at it.
  std::optional<std::size_t> count;  // when the value is accepted
  bool ok;
};

// googletest finds this through the argument's namespace, so it has to stay beside OverrideCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class WorkerThreadsOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(WorkerThreadsOverride, ReadsTheValue) {
  const auto& c = GetParam();
  std::optional<std::string_view> value;
  // The view points into the string held by the test parameter, which outlives the call below, so
  // no copy is needed.
  if (c.value) value = *c.value;
  const auto r = worker_threads_override(value);
  // Has to be an ASSERT: the branches below read either the value or the error, and each is only
  // there when the outcome matches c.ok.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  if (c.ok) {
    EXPECT_EQ(*r, c.count);
  } else {
    EXPECT_THAT(r.error(), HasSubstr("CORVANE_WORKER_THREADS"));
  }
}

// The accepted rows allow one leading plus and leading zeros, so "007" gives 7, and set no upper
// bound near the machine's size, as 512 shows. Spaces and line ends are not trimmed here, unlike
// the values in the cgroup v1 files. The Overflow row is 2 to the power of 64, one more than a
// 64-bit count can hold, and must be rejected, not wrapped round to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerThreadsOverride,
    ::testing::Values(
        OverrideCase{"NotSet", std::nullopt, std::nullopt, true},
        OverrideCase{"One", "1", 1, true},
        OverrideCase{"Three", "3", 3, true},
        OverrideCase{"LeadingZeros", "007", 7, true},
        OverrideCase{"LeadingPlus", "+3", 3, true},
        OverrideCase{"Large", "512", 512, true},
        OverrideCase{"Zero", "0", std::nullopt, false},
        OverrideCase{"PlusZero", "+0", std::nullopt, false},
        OverrideCase{"Word", "four", std::nullopt, false},
        OverrideCase{"Empty", "", std::nullopt, false},
        OverrideCase{"PlusAlone", "+", std::nullopt, false},
        OverrideCase{"Negative", "-1", std::nullopt, false},
        OverrideCase{"Fraction", "1.5", std::nullopt, false},
        OverrideCase{"LeadingSpace", " 3", std::nullopt, false},
        OverrideCase{"TrailingNewline", "3\n", std::nullopt, false},
        OverrideCase{"Hex", "0x10", std::nullopt, false},
        OverrideCase{"Overflow", "18446744073709551616", std::nullopt, false},
        OverrideCase{"NotUtf8", "\xff", std::nullopt, false},
        OverrideCase{"DigitsThenNotUtf8", "3\xc3", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the two endings of the message. "0" parses as a number and fails the range check, so it is
// told the minimum; "many" and the empty string never become a number and get the other text. The
// value is quoted, which keeps an empty one visible.
TEST(WorkerThreadsOverrideMessage, NamesTheVariableAndTheValue) {
  const auto zero = worker_threads_override("0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "invalid CORVANE_WORKER_THREADS value \"0\": must be at least 1");

  const auto word = worker_threads_override("many");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error(),
            "invalid CORVANE_WORKER_THREADS value \"many\": not a whole number of at least 1");

  const auto empty = worker_threads_override("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            "invalid CORVANE_WORKER_THREADS value \"\": not a whole number of at least 1");
}

// Escaping goes byte by byte only where it must: the stray byte becomes \xFF, quote, backslash and
// newline get their C escapes, and the valid two-byte character at the end passes through
// unchanged. The second value holds control characters, which are valid UTF-8, so it is refused
// for not being a number and not for its encoding.
TEST(WorkerThreadsOverrideMessage, ShowsBadBytesAndControlCharactersEscaped) {
  const auto bad = worker_threads_override("4\xff\"\\\n\xc3\xa9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid CORVANE_WORKER_THREADS value \"4\\xFF\\\"\\\\\\n\xc3\xa9\": not valid UTF-8 text");

  const auto tab = worker_threads_override("3\t\x01");
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error(),
            "invalid CORVANE_WORKER_THREADS value \"3\\t\\x01\": not a whole number of at least 1");
}

// The first three byte strings look well formed by their lead and continuation bytes, so a decoder
// that checks only those would let them through. The last one is the counterpart: a proper
// four-byte character passes the encoding check and fails later, with the message about numbers.
TEST(WorkerThreadsOverrideMessage, RejectsOverlongAndSurrogateEncodings) {
  EXPECT_FALSE(worker_threads_override("\xc0\xb3"));          // overlong "3"
  EXPECT_FALSE(worker_threads_override("\xed\xa0\x80"));      // U+D800
  EXPECT_FALSE(worker_threads_override("\xf4\x90\x80\x80"));  // above U+10FFFF
  const auto ok_text = worker_threads_override("\xf0\x9f\x98\x80");  // valid, not a number
  ASSERT_FALSE(ok_text);
  EXPECT_THAT(ok_text.error(), HasSubstr("not a whole number"));
}

TEST(WorkerThreadsEnv, ReadsTheProcessEnvironment) {
  const char* saved = ::getenv("CORVANE_WORKER_THREADS");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has changed the variable.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

  ASSERT_EQ(::unsetenv("CORVANE_WORKER_THREADS"), 0);
  EXPECT_FALSE(worker_threads_env().has_value());
  ASSERT_EQ(::setenv("CORVANE_WORKER_THREADS", "5", 1), 0);
  EXPECT_EQ(worker_threads_env(), std::optional<std::string_view>("5"));
  // Chains the two functions as a caller would: the text read from the environment is the
  // override, so the result is 5 on any machine.
  const auto r = worker_count(worker_threads_env());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5u);

  // Unset and empty mean different things to the parser, so an absent variable is removed again
  // and not set to "".
  if (previous) {
    ::setenv("CORVANE_WORKER_THREADS", previous->c_str(), 1);
  } else {
    ::unsetenv("CORVANE_WORKER_THREADS");
  }
}

// ---------------------------------------------------------------- cgroup quota

struct QuotaCase {
  const char* name;
  Tree tree;
  // Whole processors after rounding down, with a floor of 1, before the affinity is taken into
  // account.
  std::optional<std::size_t> quota;
  // The smaller of quota and 4, or 4 without a quota. V2AboveAffinity shows both columns apart:
  // 800000 / 100000 is a quota of 8, but 4 workers.
  std::size_t workers_with_affinity_4;
};

void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

// A group's limit is searched from its own directory up to the mount point, and the smallest limit
// met on the way wins. Each level gives limit divided by period, rounded down but at least 1:
// 399999 / 100000 is 3 and 50000 / 100000 is 1. In V2SmallestLevelWins the levels give 3, 2 and 9,
// so the quota is 2. A level set to "max" in v2, or to -1 in v1, adds no limit and the search goes
// on upwards.
class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

// Takes each tree through three layers: the quota alone, the quota combined with the processor
// counts, and worker_count without an override, which must agree with the second. A failure in the
// first check points at reading the tree, one only in the later checks at the combining.
TEST_P(CgroupQuota, ReadsTheTree) {
  const auto& c = GetParam();
  TempDir dir;
  build(dir, c.tree);
  EXPECT_EQ(cgroup_cpu_quota(dir.path()), c.quota);
  // The online count of 64 is far from the other numbers, so a result that used it in place of the
  // affinity would stand out.
  EXPECT_EQ(available_parallelism(dir.path(), CpuCounts{.affinity = 4, .online = 64}),
            c.workers_with_affinity_4);
  const auto r = worker_count(std::nullopt, dir.path(), CpuCounts{.affinity = 4, .online = 64});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c.workers_with_affinity_4);
}

// Common pieces of the trees.
const Entry kV2Line{"proc/self/cgroup", "0::/app.slice/corvane.service\n"};
// A v2 group counts only if this file exists in its directory: V2NoControllersFile has a good
// cpu.max and still ends up unlimited. The content plays no part, as other rows leave the file
// empty and their limits are read.
const Entry kV2Controllers{"sys/fs/cgroup/app.slice/corvane.service/cgroup.controllers", "cpu io memory\n"};
// The group, its parent and the mount point are the three levels of the v2 walk, in that order. A
// cpu.max that is missing, unreadable, not UTF-8 or malformed is skipped and the walk continues.
// An empty file, an empty first line or a first line without a second field ends the walk, keeping
// what was found so far: in V2EmptyFileEndsTheWalk the group's 2 stands, although the mount point
// below it in the table says 1.
const std::string kV2Group = "sys/fs/cgroup/app.slice/corvane.service/";
const std::string kV2Parent = "sys/fs/cgroup/app.slice/";
const std::string kV2Mount = "sys/fs/cgroup/";

// The controller list of a line must contain "cpu" as a whole item; "cpuacct" or "cpuset" alone
// does not qualify. Here that picks the second line and its path /docker/abc. When several v1
// lines qualify the last one is used, while for v2 the first "0::" line is. The path is the rest
// of the line after the second colon, so it may itself contain colons.
const Entry kV1Line{"proc/self/cgroup",
                    "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"};
// This and the next are the fixed mount points, tried in this order. The first one in which the
// group's directory exists is used and the other is ignored, even if the chosen directory holds no
// files: V1FirstExistingCandidateOnly stays unlimited despite a limit of 1 in the second.
const std::string kV1Cpu = "sys/fs/cgroup/cpu/";
const std::string kV1CpuAcct = "sys/fs/cgroup/cpu,cpuacct/";

// Adds the membership line and the controllers file that a v2 group needs to be noticed. Rows
// about one of these being absent or different spell out their whole tree instead.
Tree v2(std::vector<Entry> more) {
  Tree t{kV2Line, kV2Controllers};
  t.insert(t.end(), more.begin(), more.end());
  return t;
}

// Adds only the membership line. The group's directory, or a mountinfo that leads to it, has to
// come from the row; v1({}) is thus the case where no mount is found.
Tree v1(std::vector<Entry> more) {
  Tree t{kV1Line};
  t.insert(t.end(), more.begin(), more.end());
  return t;
}

// Builds a line in the /proc/self/mountinfo layout: root and mount point are the fourth and fifth
// fields, and filesystem type, source and super options follow the lone dash. The defaults
// describe a mount that qualifies, so a row overrides just the part that should disqualify it. The
// root is cut from the group's path before the rest is added to the mount point: root "/docker" at
// "/cgroups/cpu" turns /docker/abc into /cgroups/cpu/abc.
std::string mountinfo_line(const std::string& root, const std::string& mount_point,
                           const std::string& fs_type = "cgroup",
                           const std::string& super_options = "rw,cpu,cpuacct") {
  return "35 25 0:30 " + root + " " + mount_point +
         " rw,nosuid,nodev,noexec,relatime shared:13 - " + fs_type + " cgroup " + super_options + "\n";
}

// Neighbours that must be passed over: the first two have another filesystem type, and the third
// is a cgroup mount without the cpu option.
const std::string kOtherMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "25 22 0:23 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "30 25 0:26 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:12 - cgroup cgroup "
    "rw,memory\n";

// Many rows plant a tempting wrong limit, usually 1, in the place that must not be read, so a
// wrong choice changes the result. For v1, mountinfo is consulted only when neither fixed mount
// point has the group, and its first matching line is final: V1MountinfoCandidateMissing does not
// go on to "/later". A root matches by whole path components, so "/dock" does not cover
// /docker/abc. In the hybrid rows the v1 limit of 3 beats the v2 limit of 1, whichever line comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Table, CgroupQuota,
    ::testing::Values(
        // ---- no cgroup information
        QuotaCase{"NoCgroupFile", {}, kUnlimited, 4},
        QuotaCase{"EmptyCgroupFile", {{"proc/self/cgroup", ""}}, kUnlimited, 4},
        QuotaCase{"CgroupFileIsADirectory", {{"proc/self/cgroup/", ""}}, kUnlimited, 4},
        QuotaCase{"NoQualifyingLine",
                  {{"proc/self/cgroup", "5:cpuset:/x\n3:cpuacct:/x\n2:cpuacct,cpuset:/x\nnonsense\n"},
                   {kV1Cpu + "x/cpu.cfs_quota_us", "100000\n"},
                   {kV1Cpu + "x/cpu.cfs_period_us", "100000\n"},
                   {"sys/fs/cgroup/x/cgroup.controllers", ""},
                   {"sys/fs/cgroup/x/cpu.max", "100000 100000\n"}},
                  kUnlimited, 4},

        // ---- cgroup v2
        QuotaCase{"V2OneAndAHalfProcessors",
                  v2({{kV2Group + "cpu.max", "150000 100000\n"}}), 1, 1},
        QuotaCase{"V2HalfAProcessorStillOne",
                  v2({{kV2Group + "cpu.max", "50000 100000\n"}}), 1, 1},
        QuotaCase{"V2MaxAtEveryLevel",
                  v2({{kV2Group + "cpu.max", "max 100000\n"},
                      {kV2Parent + "cpu.max", "max 100000\n"},
                      {kV2Mount + "cpu.max", "max 100000\n"}}),
                  kUnlimited, 4},
        QuotaCase{"V2NestedMaxParentTwo",
                  v2({{kV2Group + "cpu.max", "max 100000\n"},
                      {kV2Parent + "cpu.max", "200000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2SmallestLevelWins",
                  v2({{kV2Group + "cpu.max", "300000 100000\n"},
                      {kV2Parent + "cpu.max", "200000 100000\n"},
                      {kV2Mount + "cpu.max", "900000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2MountPointItselfCounts",
                  v2({{kV2Mount + "cpu.max", "300000 100000\n"}}), 3, 3},
        QuotaCase{"V2AboveAffinity", v2({{kV2Group + "cpu.max", "800000 100000\n"}}), 8, 4},
        QuotaCase{"V2RoundsDown", v2({{kV2Group + "cpu.max", "399999 100000\n"}}), 3, 3},
        QuotaCase{"V2NoControllersFile",
                  {kV2Line, {kV2Group + "cpu.max", "150000 100000\n"}}, kUnlimited, 4},
        QuotaCase{"V2NoGroupDirectory", {kV2Line}, kUnlimited, 4},
        QuotaCase{"V2MissingFilesWalkOn",
                  v2({{kV2Mount + "cpu.max", "200000 100000\n"}}), 2, 2},
        QuotaCase{"V2UnreadableFileWalksOn",
                  v2({{kV2Group + "cpu.max/", ""}, {kV2Parent + "cpu.max", "200000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2NotUtf8WalksOn",
                  v2({{kV2Group + "cpu.max", "100000 100000\n\xff\n"},
                      {kV2Parent + "cpu.max", "200000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2NonNumericWalksOn",
                  v2({{kV2Group + "cpu.max", "100000x 100000\n"},
                      {kV2Parent + "cpu.max", "200000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2NegativeLimitWalksOn",
                  v2({{kV2Group + "cpu.max", "-100000 100000\n"},
                      {kV2Parent + "cpu.max", "300000 100000\n"}}),
                  3, 3},
        QuotaCase{"V2ZeroPeriodWalksOn",
                  v2({{kV2Group + "cpu.max", "100000 0\n"},
                      {kV2Parent + "cpu.max", "200000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2DoubleSpaceWalksOn",
                  v2({{kV2Group + "cpu.max", "100000  100000\n"},
                      {kV2Parent + "cpu.max", "200000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2EmptyFileEndsTheWalk",
                  v2({{kV2Group + "cpu.max", "200000 100000\n"},
                      {kV2Parent + "cpu.max", ""},
                      {kV2Mount + "cpu.max", "100000 100000\n"}}),
                  2, 2},
        QuotaCase{"V2EmptyFirstLineEndsTheWalk",
                  v2({{kV2Group + "cpu.max", "\n100000 100000\n"},
                      {kV2Parent + "cpu.max", "100000 100000\n"}}),
                  kUnlimited, 4},
        QuotaCase{"V2NoSecondFieldEndsTheWalk",
                  v2({{kV2Group + "cpu.max", "max\n"},
                      {kV2Parent + "cpu.max", "100000 100000\n"}}),
                  kUnlimited, 4},
        QuotaCase{"V2OnlyTheFirstLineCounts",
                  v2({{kV2Group + "cpu.max", "max 100000\n100000 100000\n"}}), kUnlimited, 4},
        QuotaCase{"V2NoLineEnd", v2({{kV2Group + "cpu.max", "200000 100000"}}), 2, 2},
        QuotaCase{"V2CarriageReturnLineEnd", v2({{kV2Group + "cpu.max", "200000 100000\r\n"}}), 2, 2},
        QuotaCase{"V2ThirdFieldIgnored", v2({{kV2Group + "cpu.max", "200000 100000 extra\n"}}), 2, 2},
        QuotaCase{"V2LeadingPlus", v2({{kV2Group + "cpu.max", "+200000 +100000\n"}}), 2, 2},
        QuotaCase{"V2RootGroup",
                  {{"proc/self/cgroup", "0::/\n"},
                   {"sys/fs/cgroup/cgroup.controllers", "cpu\n"},
                   {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
                  2, 2},
        QuotaCase{"V2OnlyFirstV2LineTaken",
                  {{"proc/self/cgroup", "0::/a\n0::/b\n"},
                   {"sys/fs/cgroup/a/cgroup.controllers", ""},
                   {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
                   {"sys/fs/cgroup/b/cgroup.controllers", ""},
                   {"sys/fs/cgroup/b/cpu.max", "100000 100000\n"}},
                  3, 3},
        QuotaCase{"V2PathWithColon",
                  {{"proc/self/cgroup", "0::/odd:name\n"},
                   {"sys/fs/cgroup/odd:name/cgroup.controllers", ""},
                   {"sys/fs/cgroup/odd:name/cpu.max", "200000 100000\n"}},
                  2, 2},

        // ---- cgroup v1
        QuotaCase{"V1QuotaMinusOne",
                  v1({{kV1Cpu + "docker/abc/cpu.cfs_quota_us", "-1\n"},
                      {kV1Cpu + "docker/abc/cpu.cfs_period_us", "100000\n"}}),
                  kUnlimited, 4},
        QuotaCase{"V1TwoProcessors",
                  v1({{kV1Cpu + "docker/abc/cpu.cfs_quota_us", "200000\n"},
                      {kV1Cpu + "docker/abc/cpu.cfs_period_us", "100000\n"}}),
                  2, 2},
        QuotaCase{"V1HalfAProcessorStillOne",
                  v1({{kV1Cpu + "docker/abc/cpu.cfs_quota_us", "50000\n"},
                      {kV1Cpu + "docker/abc/cpu.cfs_period_us", "100000\n"}}),
                  1, 1},
        QuotaCase{"V1WalksUpToTheMountPoint",
                  v1({{kV1Cpu + "docker/abc/cpu.cfs_quota_us", "-1\n"},
                      {kV1Cpu + "docker/abc/cpu.cfs_period_us", "100000\n"},
                      {kV1Cpu + "docker/cpu.cfs_quota_us", "300000\n"},
                      {kV1Cpu + "docker/cpu.cfs_period_us", "100000\n"},
                      {kV1Cpu + "cpu.cfs_quota_us", "200000\n"},
                      {kV1Cpu + "cpu.cfs_period_us", "100000\n"}}),
                  2, 2},
        QuotaCase{"V1TrimmedValues",
                  v1({{kV1Cpu + "docker/abc/cpu.cfs_quota_us", " \t300000 \n"},
                      {kV1Cpu + "docker/abc/cpu.cfs_period_us", "\n100000\r\n"}}),
                  3, 3},
        QuotaCase{"V1ZeroPeriod",
                  v1({{kV1Cpu + "docker/abc/cpu.cfs_quota_us", "100000\n"},
                      {kV1Cpu + "docker/abc/cpu.cfs_period_us", "0\n"}}),
                  kUnlimited, 4},
        QuotaCase{"V1PeriodMissing",
                  v1({{kV1Cpu + "docker/abc/cpu.cfs_quota_us", "100000\n"}}), kUnlimited, 4},
        QuotaCase{"V1SecondFixedMountPoint",
                  v1({{kV1CpuAcct + "docker/abc/cpu.cfs_quota_us", "200000\n"},
                      {kV1CpuAcct + "docker/abc/cpu.cfs_period_us", "100000\n"}}),
                  2, 2},
        QuotaCase{"V1FirstExistingCandidateOnly",
                  v1({{kV1Cpu + "docker/abc/", ""},
                      {kV1CpuAcct + "docker/abc/cpu.cfs_quota_us", "100000\n"},
                      {kV1CpuAcct + "docker/abc/cpu.cfs_period_us", "100000\n"}}),
                  kUnlimited, 4},
        QuotaCase{"V1MountinfoFallback",
                  v1({{kV1Cpu + "cpu.cfs_quota_us", "100000\n"},  // mount exists, group does not
                      {kV1Cpu + "cpu.cfs_period_us", "100000\n"},
                      {"proc/self/mountinfo",
                       kOtherMounts + mountinfo_line("/docker", "/cgroups/cpu")},
                      {"cgroups/cpu/abc/cpu.cfs_quota_us", "300000\n"},
                      {"cgroups/cpu/abc/cpu.cfs_period_us", "100000\n"}}),
                  3, 3},
        QuotaCase{"V1MountinfoWholeGroupAsRoot",
                  v1({{"proc/self/mountinfo",
                       kOtherMounts + mountinfo_line("/docker/abc", "/sys/fs/cgroup/cpu,cpuacct")},
                      {kV1CpuAcct + "cpu.cfs_quota_us", "200000\n"},
                      {kV1CpuAcct + "cpu.cfs_period_us", "100000\n"}}),
                  2, 2},
        QuotaCase{"V1MountinfoSkipsNonMatchingLines",
                  v1({{"proc/self/mountinfo",
                       "short line\n\n" + kOtherMounts +
                           mountinfo_line("/", "/wrong/type", "cgroup2", "rw,cpu") +
                           mountinfo_line("/", "/wrong/options", "cgroup", "rw,cpuacct,cpuset") +
                           mountinfo_line("/dock", "/wrong/prefix") +
                           mountinfo_line("docker", "/wrong/no_slash") +
                           mountinfo_line("/docker", "/right") +
                           mountinfo_line("/", "/later")},
                      {"wrong/type/docker/abc/cpu.cfs_quota_us", "100000\n"},
                      {"wrong/type/docker/abc/cpu.cfs_period_us", "100000\n"},
                      {"wrong/options/docker/abc/cpu.cfs_quota_us", "100000\n"},
                      {"wrong/options/docker/abc/cpu.cfs_period_us", "100000\n"},
                      {"wrong/prefix/ker/abc/cpu.cfs_quota_us", "100000\n"},
                      {"wrong/prefix/ker/abc/cpu.cfs_period_us", "100000\n"},
                      {"wrong/prefix/abc/cpu.cfs_quota_us", "100000\n"},
                      {"wrong/prefix/abc/cpu.cfs_period_us", "100000\n"},
                      {"wrong/no_slash/abc/cpu.cfs_quota_us", "100000\n"},
                      {"wrong/no_slash/abc/cpu.cfs_period_us", "100000\n"},
                      {"right/abc/cpu.cfs_quota_us", "300000\n"},
                      {"right/abc/cpu.cfs_period_us", "100000\n"},
                      {"later/docker/abc/cpu.cfs_quota_us", "100000\n"},
                      {"later/docker/abc/cpu.cfs_period_us", "100000\n"}}),
                  3, 3},
        QuotaCase{"V1MountinfoCandidateMissing",
                  v1({{"proc/self/mountinfo",
                       mountinfo_line("/docker", "/missing") + mountinfo_line("/", "/later")},
                      {"later/docker/abc/cpu.cfs_quota_us", "100000\n"},
                      {"later/docker/abc/cpu.cfs_period_us", "100000\n"}}),
                  kUnlimited, 4},
        QuotaCase{"V1NoMountFound", v1({}), kUnlimited, 4},
        QuotaCase{"V1LaterLineReplacesEarlier",
                  {{"proc/self/cgroup", "3:cpu:/first\n4:cpuacct,cpu:/second\n"},
                   {kV1Cpu + "first/cpu.cfs_quota_us", "100000\n"},
                   {kV1Cpu + "first/cpu.cfs_period_us", "100000\n"},
                   {kV1Cpu + "second/cpu.cfs_quota_us", "300000\n"},
                   {kV1Cpu + "second/cpu.cfs_period_us", "100000\n"}},
                  3, 3},

        // ---- hybrid: v1 beats v2 in either order
        QuotaCase{"HybridV2LineFirst",
                  {{"proc/self/cgroup", "0::/u\n4:cpu,cpuacct:/v\n"},
                   {"sys/fs/cgroup/u/cgroup.controllers", ""},
                   {"sys/fs/cgroup/u/cpu.max", "100000 100000\n"},
                   {kV1Cpu + "v/cpu.cfs_quota_us", "300000\n"},
                   {kV1Cpu + "v/cpu.cfs_period_us", "100000\n"}},
                  3, 3},
        QuotaCase{"HybridV1LineFirst",
                  {{"proc/self/cgroup", "4:cpu,cpuacct:/v\n0::/u\n"},
                   {"sys/fs/cgroup/u/cgroup.controllers", ""},
                   {"sys/fs/cgroup/u/cpu.max", "100000 100000\n"},
                   {kV1Cpu + "v/cpu.cfs_quota_us", "300000\n"},
                   {kV1Cpu + "v/cpu.cfs_period_us", "100000\n"}},
                  3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- counts

struct CountsCase {
  const char* name;
  // Both counts are optional. An affinity of 0 is treated like a missing one and falls back to the
  // online count.
  CpuCounts cpus;
  std::optional<std::string> cpu_max;  // v2 cpu.max of the group; nullopt: no cgroup file
  std::size_t expected;
};

void PrintTo(const CountsCase& c, std::ostream* os) { *os << c.name; }

// The base is the affinity, or the online count if the affinity is absent or 0, or 1 if neither
// helps. The quota can only lower that base: with nothing known, a quota of 3 still gives 1.
class AvailableParallelism : public ::testing::TestWithParam<CountsCase> {};

TEST_P(AvailableParallelism, CombinesCountsAndQuota) {
  const auto& c = GetParam();
  TempDir dir;
  // Without a cpu.max the directory stays empty, which means no quota. The text goes in unchanged,
  // so it has to be a complete line as the kernel would write it.
  if (c.cpu_max) build(dir, v2({{kV2Group + "cpu.max", *c.cpu_max}}));
  EXPECT_EQ(available_parallelism(dir.path(), c.cpus), c.expected);
}

// For AffinityZeroOnlineCapped the affinity of 0 gives way to 16 online, and 300000 / 100000 caps
// that at 3. NoAffinityOnlineCapped goes from 6 to half a processor, which is raised to 1.
// OnlineZero shows that the result never drops to 0, even when both counts say so.
INSTANTIATE_TEST_SUITE_P(
    Table, AvailableParallelism,
    ::testing::Values(
        CountsCase{"AffinityNoQuota", {.affinity = 4, .online = 16}, std::nullopt, 4},
        CountsCase{"AffinityBelowQuota", {.affinity = 4, .online = 16}, "800000 100000\n", 4},
        CountsCase{"AffinityAboveQuota", {.affinity = 4, .online = 16}, "200000 100000\n", 2},
        CountsCase{"AffinityZeroUsesOnline", {.affinity = 0, .online = 16}, std::nullopt, 16},
        CountsCase{"AffinityZeroOnlineCapped", {.affinity = 0, .online = 16}, "300000 100000\n", 3},
        CountsCase{"NoAffinityUsesOnline", {.affinity = std::nullopt, .online = 6}, std::nullopt, 6},
        CountsCase{"NoAffinityOnlineCapped", {.affinity = std::nullopt, .online = 6}, "50000 100000\n",
                   1},
        CountsCase{"NothingKnown", {.affinity = std::nullopt, .online = std::nullopt}, std::nullopt, 1},
        CountsCase{"NothingKnownWithQuota", {.affinity = std::nullopt, .online = std::nullopt},
                   "300000 100000\n", 1},
        CountsCase{"OnlineZero", {.affinity = 0, .online = 0}, std::nullopt, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- worker_count

TEST(WorkerCount, OverrideWinsOverAffinityAndQuota) {
  TempDir dir;
  build(dir, v2({{kV2Group + "cpu.max", "50000 100000\n"}}));
  const CpuCounts cpus{.affinity = 16, .online = 32};
  // Establishes that detection would give 1 here, since half a processor counts as one. The 3 and
  // 64 below can then come only from the override.
  ASSERT_EQ(available_parallelism(dir.path(), cpus), 1u);

  const auto r = worker_count("3", dir.path(), cpus);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3u);

  // 64 is above the affinity, the online count and the quota alike: an explicit value is not
  // capped.
  const auto big = worker_count("64", dir.path(), cpus);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(*big, 64u);
}

// A bad value must not fall back silently to detection, which would give 4 here. The error has to
// name the variable so that the user knows what to correct.
TEST(WorkerCount, BadOverrideIsAnErrorWhateverTheMachine) {
  TempDir dir;
  const CpuCounts cpus{.affinity = 4, .online = 4};
  for (const std::string_view bad : {"0", "word", "", "-2", "2.0", "\xfe"}) {
    // Names the value in the failure output, as one loop covers all of them.
    SCOPED_TRACE(std::string(bad));
    const auto r = worker_count(bad, dir.path(), cpus);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("CORVANE_WORKER_THREADS"));
  }
  const auto word = worker_count("word", dir.path(), cpus);
  ASSERT_FALSE(word);
  EXPECT_THAT(word.error(), HasSubstr("\"word\""));
}

// 150000 / 100000 rounds down to 1, which is below the affinity of 4. Any other result would mean
// that the quota was left out or rounded up.
TEST(WorkerCount, UnsetUsesAvailableParallelism) {
  TempDir dir;
  build(dir, v2({{kV2Group + "cpu.max", "150000 100000\n"}}));
  const auto r = worker_count(std::nullopt, dir.path(), CpuCounts{.affinity = 4, .online = 8});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

// ---------------------------------------------------------------- this machine

TEST(SystemCpuCounts, MatchesTheProcess) {
  // The expected numbers come straight from the system calls, because they depend on where the
  // test runs. The two can differ: a process pinned to 2 of 8 processors has an affinity of 2 and
  // 8 online.
  const auto counts = system_cpu_counts();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // Comparing the optional with a plain number also fails when it is empty, so no separate check
  // is needed.
  EXPECT_EQ(counts.affinity, static_cast<std::size_t>(CPU_COUNT(&set)));
  ASSERT_TRUE(counts.online.has_value());
  EXPECT_EQ(*counts.online, static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

// Reads the real machine, with the root and the counts left to their defaults. The limits of the
// host are unknown, so only relations are checked: at least 1, not above a quota if there is one,
// and the same number from worker_count.
TEST(SystemCpuCounts, RealRootGivesAtLeastOneWorker) {
  const auto quota = cgroup_cpu_quota();
  if (quota) {
    EXPECT_GE(*quota, 1u);
  }
  const std::size_t n = available_parallelism();
  EXPECT_GE(n, 1u);
  if (quota) {
    EXPECT_LE(n, *quota);
  }
  const auto r = worker_count(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, n);
}

}  // namespace
}  // namespace corvane::runtime
