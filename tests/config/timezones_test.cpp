// The time-zone table against the time-zone database it was generated from.
#include <algorithm>
#include <fstream>
#include <iostream>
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
// field) of the installed database: the same names when it is the release
// the table came from.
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
  system.erase("Factory");
  std::vector<std::string> table(timezone_names().begin(), timezone_names().end());
  if (release == timezone_release()) {
    EXPECT_EQ(table, std::vector<std::string>(system.begin(), system.end()));
    return;
  }
  // Another release (the machine's tzdata was updated since the table was
  // made): a name is never taken out of the database, only turned into a
  // link, so every name the table accepts must still be found in it.
  std::cout << "installed time-zone database is " << release << ", the table is " << timezone_release()
            << "; regenerate it with tools/gen_timezones.py to update\n";
  for (const auto& name : table) EXPECT_TRUE(system.contains(name)) << name << " is not in " << kTzdata;
}

}  // namespace
}  // namespace corvane::config
