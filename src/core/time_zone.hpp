#pragma once

// Time zones of the system's zone database (/usr/share/zoneinfo, which every
// GX and every Debian machine has), read from their TZif files: the offset
// from UTC at an instant and the period around it in which that offset holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// A stretch of time [begin, end) in Unix seconds with one offset from UTC.
struct ZonePeriod {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int32_t offset = 0;  // seconds east of UTC
  bool dst = false;
};

class TimeZone {
 public:
  // The zone of a TZif file's bytes (version 1 to 4); none when malformed.
  static std::optional<TimeZone> parse(std::string_view tzif);

  ZonePeriod period_at(std::int64_t unix_seconds) const;

  // A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), which a TZif file of
  // version 2 or later carries for the instants after its last transition.
  struct Rule {
    struct Change {
      char kind = 'M';  // 'M' month.week.day, 'J' 1..365 without Feb 29, 'N' 0..365
      int month = 0, week = 0, day = 0;
      std::int32_t time = 7200;  // local seconds after midnight
    };
    std::int32_t std_offset = 0;  // seconds east of UTC
    std::int32_t dst_offset = 0;
    bool has_dst = false;
    Change start, end;
  };
  static std::optional<Rule> parse_rule(std::string_view text);

 private:
  struct Type {
    std::int32_t offset = 0;
    bool dst = false;
  };
  ZonePeriod from_rule(std::int64_t t, std::int64_t not_before) const;

  std::vector<std::int64_t> transitions_;
  std::vector<std::uint8_t> type_of_;  // per transition
  std::vector<Type> types_;
  std::optional<Rule> rule_;
};

// The zone `name` ("Europe/Amsterdam") of the directory `dir`, read once and
// kept for the program's life; null when `name` is not a zone file there or
// is not a plain relative name.
const TimeZone* locate_zone(std::string_view name, std::string_view dir = "/usr/share/zoneinfo");

}  // namespace corvane::core
