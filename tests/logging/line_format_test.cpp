#include "logging/line_format.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::logging {
namespace {

using namespace std::chrono;

// 2024-05-01T10:00:00.123456789Z
const ports::UtcTime kTime = ports::UtcTime(seconds(1714557600)) + nanoseconds(123456789);

std::string line(Level level, std::string_view message, std::initializer_list<Field> fields,
                 LineStyle style) {
  return format_line(LogEvent{kTime, level, "corvane::driver", message,
                              std::span<const Field>(fields.begin(), fields.size())},
                     style);
}

TEST(LineFormat, TextLineShape) {
  EXPECT_EQ(line(Level::Info, "Charger connected",
                 {value("current", 16.0f), text("model", "Eve \"Pro\"\n"), display("state", "Charging"),
                  value("phases", 3), value("energy", std::uint64_t{18446744073709551615u}),
                  value("ok", true), value("ratio", 0.25)},
                 {}),
            "2024-05-01T10:00:00.123456Z  INFO corvane::driver: Charger connected current=16.0 "
            "model=\"Eve \\\"Pro\\\"\\n\" state=Charging phases=3 energy=18446744073709551615 ok=true "
            "ratio=0.25\n");
}

TEST(LineFormat, LevelsAreRightAlignedInFiveCharacters) {
  for (auto [level, shown] :
       std::initializer_list<std::pair<Level, std::string_view>>{{Level::Trace, "TRACE"},
                                                                 {Level::Debug, "DEBUG"},
                                                                 {Level::Info, " INFO"},
                                                                 {Level::Warn, " WARN"},
                                                                 {Level::Error, "ERROR"}}) {
    EXPECT_EQ(line(level, "m", {}, {}),
              fmt::format("2024-05-01T10:00:00.123456Z {} corvane::driver: m\n", shown));
  }
}

TEST(LineFormat, ColouredTextLineDimsTimestampAndTargetAndColoursTheLevel) {
  auto l = line(Level::Warn, "Low", {value("v", -1)}, {.json = false, .color = true});
  EXPECT_EQ(l,
            "\x1b[2m2024-05-01T10:00:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mcorvane::driver:\x1b[0m "
            "Low v=-1\n");
}

TEST(LineFormat, JsonLineKeysInOrderAndNeverColoured) {
  auto l = line(Level::Error, "Failed \"x\"",
                {value("current", 6.5f), text("model", "a\\b"), display("state", "Charging"), value("n", 7),
                 value("ok", false), value("bad", std::numeric_limits<double>::quiet_NaN())},
                {.json = true, .color = true});
  EXPECT_EQ(
      l, R"({"timestamp":"2024-05-01T10:00:00.123456Z","level":"ERROR","fields":{"message":"Failed \"x\"",)"
         R"("current":6.5,"model":"a\\b","state":"Charging","n":7,"ok":false,"bad":null},)"
         R"("target":"corvane::driver"})"
         "\n");
  EXPECT_EQ(line(Level::Info, "ctl\x01", {}, {.json = true}),
            R"({"timestamp":"2024-05-01T10:00:00.123456Z","level":"INFO","fields":{"message":"ctl\u0001"},)"
            R"("target":"corvane::driver"})"
            "\n");
}

// A value from outside (a name another station announces, a peer's answer)
// cannot break a line or forge the next one: every control character of the
// message and of every field shows as an escape, in text and in JSON lines,
// and the rest of the text stays as it was.
TEST(LineFormat, ControlCharactersNeverBreakALine) {
  const std::string forged = "2024-05-01T10:00:00.000000Z ERROR corvane::driver: Charger fault";
  const std::string name = "evil\n" + forged + "\r\x1b[2J\t\x7f\xe2\x80\xa8";
  for (bool json : {false, true}) {
    for (bool color : {false, true}) {
      const auto l = line(Level::Warn, "Another station: " + name,
                          {display("fields", "component=mdns," + name), text("name", name)},
                          {.json = json, .color = color});
      SCOPED_TRACE(l);
      EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
      EXPECT_EQ(l.back(), '\n');
      EXPECT_EQ(l.find('\r'), std::string::npos);
      EXPECT_EQ(l.find('\x7f'), std::string::npos);
      EXPECT_EQ(l.find("\x1b[2J"), std::string::npos);
      EXPECT_EQ(l.find("\xe2\x80\xa8"), std::string::npos);
    }
  }
  // Shown as escapes: C0 controls, DEL, C1 controls (NEL among them) and the
  // Unicode line and paragraph separators; other text as it is.
  EXPECT_EQ(line(Level::Warn, "seen: a\nb\\n \"c\" \xc2\x85\xe2\x80\xa8 \xc3\xa9 \x01",
                 {display("d", "x\r\ny"), text("t", "\xe2\x80\xa9")}, {}),
            "2024-05-01T10:00:00.123456Z  WARN corvane::driver: seen: a\\nb\\n \"c\" \\u{85}\\u{2028} \xc3\xa9 "
            "\\u{1} d=x\\r\\ny t=\"\\u{2029}\"\n");
}

TEST(LineFormat, FloatsUseTheirDebugForm) {
  EXPECT_EQ(line(Level::Info, "m", {value("a", 16.0), value("b", 1e-7), value("c", 6.3f)}, {}),
            "2024-05-01T10:00:00.123456Z  INFO corvane::driver: m a=16.0 b=1e-7 c=6.3\n");
}

TEST(LineFormat, TimestampsAndDatesInUtc) {
  EXPECT_EQ(format_timestamp(ports::UtcTime(seconds(0))), "1970-01-01T00:00:00.000000Z");
  // Microseconds are cut, not rounded.
  EXPECT_EQ(format_timestamp(ports::UtcTime(seconds(1714607999)) + nanoseconds(999999999)),
            "2024-05-01T23:59:59.999999Z");
  EXPECT_EQ(format_utc_date(ports::UtcTime(seconds(1714608000))), "2024-05-02");
  EXPECT_EQ(format_utc_date(ports::UtcTime(seconds(951782400))), "2000-02-29");
}

TEST(LineFormat, CalendarDates) {
  for (std::string_view ok : {"2024-05-01", "2024-02-29", "1999-12-31"})
    EXPECT_TRUE(is_calendar_date(ok)) << ok;
  for (std::string_view bad : {"2024-13-01", "2026-02-30", "2023-02-29", "2024-5-01", "24-05-01",
                               "2024-05-01x", "2024/05/01", "2024-00-10", "2024-05-00", ""}) {
    EXPECT_FALSE(is_calendar_date(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::logging
