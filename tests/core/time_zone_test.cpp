#include "core/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvane::core {
namespace {

// Offsets read from this machine's zone files, compared with what Python's
// zoneinfo gives for the same instants. The 2045 cases lie after the files'
// last transition, where the zone's rule decides.
TEST(TimeZone, OffsetsOfSystemZones) {
  struct Case {
    const char* zone;
    std::int64_t t;
    std::int32_t offset;
    bool dst;
  } cases[] = {
      {"Europe/Amsterdam", 1711846799, 3600, false},  // 2024-03-31 00:59:59Z
      {"Europe/Amsterdam", 1711846800, 7200, true},
      {"Europe/Amsterdam", 1729990799, 7200, true},  // 2024-10-27 00:59:59Z
      {"Europe/Amsterdam", 1729990800, 3600, false},
      {"Europe/Amsterdam", 2374102799, 3600, false},  // 2045-03-26 00:59:59Z
      {"Europe/Amsterdam", 2374102800, 7200, true},
      {"Europe/Amsterdam", 2392851599, 7200, true},  // 2045-10-29 00:59:59Z
      {"Europe/Amsterdam", 2392851600, 3600, false},
      {"Australia/Sydney", 2368051200, 39600, true},  // 2045-01-15, summer
      {"Australia/Sydney", 2383689600, 36000, false},
      {"Asia/Kolkata", 1717200000, 19800, false},  // no daylight saving time
      {"Asia/Kolkata", 2853273600, 19800, false},
      {"America/Sao_Paulo", 2366841600, -10800, false},
  };
  for (const auto& c : cases) {
    const auto* zone = locate_zone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    const auto p = zone->period_at(c.t);
    EXPECT_EQ(p.offset, c.offset) << c.zone << " at " << c.t;
    EXPECT_EQ(p.dst, c.dst) << c.zone << " at " << c.t;
    EXPECT_LE(p.begin, c.t);
    EXPECT_GT(p.end, c.t);
  }
}

// The period around an instant ends at the next clock change and begins at
// the last one, in the files' table and in the rule after it: callers keep
// the offset until `end`.
TEST(TimeZone, PeriodsEndAtTheClockChanges) {
  const auto* amsterdam = locate_zone("Europe/Amsterdam");
  ASSERT_NE(amsterdam, nullptr);
  const auto summer2024 = amsterdam->period_at(1720000000);
  EXPECT_EQ(summer2024.begin, 1711846800);
  EXPECT_EQ(summer2024.end, 1729990800);
  const auto summer2045 = amsterdam->period_at(2380000000);
  EXPECT_EQ(summer2045.begin, 2374102800);
  EXPECT_EQ(summer2045.end, 2392851600);
  // Southern hemisphere: summer time spans the turn of the year.
  const auto* sydney = locate_zone("Australia/Sydney");
  ASSERT_NE(sydney, nullptr);
  const auto p = sydney->period_at(2368051200);  // 2045-01-15
  EXPECT_LT(p.begin, 2366841600);                // before 2045-01-01
  EXPECT_EQ(sydney->period_at(p.begin - 1).offset, 36000);
  EXPECT_EQ(sydney->period_at(p.end).offset, 36000);
}

TEST(TimeZone, NamesThatAreNoZoneFile) {
  for (const char* name :
       {"Nowhere/Zone", "", "Europe", "../zoneinfo/Europe/Amsterdam", "/etc/localtime", "Europe//Amsterdam",
        "Europe/Amsterdam/", "Europe/./Amsterdam", "Europe/Amster dam"}) {
    EXPECT_EQ(locate_zone(name), nullptr) << name;
  }
}

// A version 2 file without transitions: only its rule gives the offsets.
TEST(TimeZone, FileWithOnlyARule) {
  auto header = [](char version, std::uint32_t types, std::uint32_t chars) {
    std::string h = "TZif";
    h += version;
    h.append(15, '\0');
    for (const std::uint32_t n : {0u, 0u, 0u, 0u, types, chars}) {
      for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((n >> shift) & 0xff);
    }
    return h;
  };
  const std::string type("\x00\x00\x0e\x10\x00\x00", 6);  // +01:00, no DST, name at 0
  std::string file = header('2', 1, 4) + type + std::string("CET\0", 4);
  file += header('2', 1, 4) + type + std::string("CET\0", 4) + "\nCET-1CEST,M3.5.0,M10.5.0/3\n";
  const auto zone = TimeZone::parse(file);
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->period_at(1711846799).offset, 3600);
  EXPECT_EQ(zone->period_at(1711846800).offset, 7200);
  EXPECT_EQ(zone->period_at(1711846800).end, 1729990800);

  EXPECT_FALSE(TimeZone::parse(file.substr(0, 60)).has_value());
  EXPECT_FALSE(TimeZone::parse("TZjf" + file.substr(4)).has_value());
}

TEST(TimeZone, Rules) {
  const auto plain = TimeZone::parse_rule("<+0330>-3:30");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->std_offset, 12600);
  EXPECT_FALSE(plain->has_dst);

  const auto us = TimeZone::parse_rule("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(us.has_value());
  EXPECT_EQ(us->std_offset, -18000);
  EXPECT_EQ(us->dst_offset, -14400);
  EXPECT_EQ(us->start.time, 7200);

  const auto julian = TimeZone::parse_rule("XXX3YYY,J60/-1,300/25");
  ASSERT_TRUE(julian.has_value());
  EXPECT_EQ(julian->start.kind, 'J');
  EXPECT_EQ(julian->start.time, -3600);
  EXPECT_EQ(julian->end.kind, 'N');
  EXPECT_EQ(julian->end.time, 25 * 3600);

  for (const char* bad : {"", "C", "CET", "CET-1CEST", "CET-1CEST,M13.5.0,M10.5.0",
                          "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/3x", "<+03", "CET-25"}) {
    EXPECT_FALSE(TimeZone::parse_rule(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvane::core
