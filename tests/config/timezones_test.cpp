// The time-zone table against the time-zone database it was generated from.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/timezones.hpp"
#include "support/cannot_run.hpp"

namespace corvane::config {
namespace {

constexpr const char* kTzdata = "/usr/share/zoneinfo/tzdata.zi";

TEST(Timezones, StatedMembersAndOrder) {
  auto names = timezone_names();
  EXPECT_EQ(names.size(), 597u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.front(), "Africa/Abidjan");
  EXPECT_EQ(names.back(), "Zulu");
  for (const char* name : {"UTC", "Etc/UTC", "Europe/Kyiv", "Europe/Kiev", "America/Coyhaique", "GMT0"}) {
    EXPECT_TRUE(is_known_timezone(name)) << name;
  }
  for (const char* name : {"Factory", "utc", "Europe/Amsterdam ", "", "Europe"}) {
    EXPECT_FALSE(is_known_timezone(name)) << name;
  }
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Etc/GMT+1"), pos("Etc/GMT+10"));
  EXPECT_LT(pos("GMT"), pos("GMT+0"));
  EXPECT_LT(pos("GMT0"), pos("Greenwich"));
}

// Zones ("Z" lines) and links ("L" lines, the link name is the third
// field) of the installed database, when it is the release the table came
// from.
TEST(Timezones, MatchesTheSystemDatabase) {
  std::ifstream in(kTzdata);
  if (!in) CORVANE_CANNOT_RUN_HERE(kTzdata << " is missing (package tzdata); table not compared");
  std::string line;
  std::string release;
  std::set<std::string> system;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, a, b;
    fields >> kind >> a >> b;
    if (kind == "#" && a == "version") release = b;
    if (kind == "Z") system.insert(a);
    if (kind == "L") system.insert(b);
  }
  if (release != timezone_release()) {
    GTEST_SKIP() << "installed time-zone database is " << release << ", the table is " << timezone_release()
                 << "; regenerate it with tools/gen_timezones.py to update";
  }
  system.erase("Factory");
  std::vector<std::string> table(timezone_names().begin(), timezone_names().end());
  EXPECT_EQ(table, std::vector<std::string>(system.begin(), system.end()));
}

}  // namespace
}  // namespace corvane::config
