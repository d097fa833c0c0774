// RFC 3339 date-time texts.
#include "core/rfc3339.hpp"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

// A text that fails to parse records a failure and yields the epoch, so the calling test goes on
// without reading an empty optional.
std::chrono::system_clock::time_point at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(std::chrono::system_clock::time_point{});
}

TEST(DateTime, UtcTextHasOnlyTheFractionDigitsItNeeds) {
  const auto base = at("2024-05-01T08:30:00Z");
  EXPECT_EQ(format_utc_datetime(base), "2024-05-01T08:30:00Z");
  EXPECT_EQ(format_utc_datetime(base + 250ms), "2024-05-01T08:30:00.250Z");
  // Fractions are written in groups of three digits: 250 ms gives .250, not .25, while 1 us needs
  // six digits and 1 ns nine.
  EXPECT_EQ(format_utc_datetime(base + 1us), "2024-05-01T08:30:00.000001Z");
  EXPECT_EQ(format_utc_datetime(base + 1ns), "2024-05-01T08:30:00.000000001Z");
  // A time before the epoch must round down to its day. Rounding toward zero would put -1 s on
  // 1970-01-01 with a negative time of day.
  EXPECT_EQ(format_utc_datetime(std::chrono::system_clock::time_point{} - 1s), "1969-12-31T23:59:59Z");
}

TEST(DateTime, ParsesRfc3339WithAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  // Offsets are subtracted to reach UTC: 10:30 at +02:00 is 08:30, and 01:00 at -07:30 is 08:30
  // too. A tenth fraction digit is dropped, not rounded.
  for (const Case& c : {
           Case{"2024-05-01T10:30:00+02:00", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01t08:30:00.5z", "2024-05-01T08:30:00.500Z"},
           Case{"2024-05-01 01:00:00-07:30", "2024-05-01T08:30:00Z"},
           Case{"2024-02-29T00:00:00.1234567891Z", "2024-02-29T00:00:00.123456789Z"},
           Case{"2023-02-29T00:00:00Z", nullptr}, Case{"2024-05-01T24:00:00Z", nullptr},
           Case{"2024-05-01T08:30:00", nullptr}, Case{"2024-05-01T08:30:00.Z", nullptr},
           Case{"2024-05-01T08:30:00+0200", nullptr}, Case{"2024-05-01T08:30:00Z ", nullptr},
           Case{"9999-12-31T23:59:59Z", nullptr},  // beyond the clock's range
       }) {
    auto t = parse_rfc3339(c.text);
    if (c.utc) {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(format_utc_datetime(*t), c.utc) << c.text;
    } else {
      EXPECT_FALSE(t.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane::core
