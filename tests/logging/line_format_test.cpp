#include "logging/line_format.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace corvane::logging {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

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
  EXPECT_EQ(
      line(Level::Warn, "seen: a\nb\\n \"c\" \xc2\x85\xe2\x80\xa8 \xc3\xa9 \x01",
           {display("d", "x\r\ny"), text("t", "\xe2\x80\xa9")}, {}),
      "2024-05-01T10:00:00.123456Z  WARN corvane::driver: seen: a\\nb\\n \"c\" \\u{85}\\u{2028} \xc3\xa9 "
      "\\u{1} d=x\\r\\ny t=\"\\u{2029}\"\n");
}

// Bytes that are not UTF-8 (an mDNS name, a peer's answer) show as \xNN,
// one per byte, in every field of text and JSON lines, so that the log file
// stays UTF-8 and a JSON line parses; a parsed JSON value reads as the text
// line shows it. Valid characters of any length pass unchanged.
TEST(LineFormat, BytesThatAreNotUtf8ShowAsEscapes) {
  struct Case {
    std::string_view in, shown;
  };
  const Case cases[] = {
      {"\x80", "\\x80"},  // a continuation byte alone
      {"a\xff"
       "b",
       "a\\xffb"},                                             // never in UTF-8
      {"\xc3", "\\xc3"},                                       // 2-byte form cut at the end
      {"\xe2\x82", "\\xe2\\x82"},                              // 3-byte form cut at the end
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},                     // 4-byte form cut at the end
      {"\xc3(x", "\\xc3(x"},                                   // cut by an ASCII byte, which stays
      {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},      // cut by a whole character, which stays
      {"\xc0\xaf", "\\xc0\\xaf"},                              // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                     // overlong "/" in three bytes
      {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},            // overlong "/" in four bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                     // a surrogate (U+D800)
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},            // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},   // a 5-byte form
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",  // é € 😀 U+FFFD
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    const std::string in(c.in);
    const auto text_line = line(Level::Warn, "name " + in, {display("d", in), text("t", in)}, {});
    EXPECT_EQ(text_line,
              fmt::format("2024-05-01T10:00:00.123456Z  WARN corvane::driver: name {0} d={0} t=\"{0}\"\n",
                          c.shown));
    const auto json_line = line(Level::Warn, in, {display("d", in), text("t", in)}, {.json = true});
    EXPECT_TRUE(is_valid_utf8(json_line));
    const auto parsed = nlohmann::json::parse(json_line);
    EXPECT_EQ(parsed["fields"], (nlohmann::json{{"message", c.shown}, {"d", c.shown}, {"t", c.shown}}));
  }
}

// Whatever bytes a text holds, every line is UTF-8 and one line, a JSON
// line parses, and a quoted value reads back to the bytes it was given.
TEST(LineFormat, AnyBytesMakeOneValidLine) {
  // The bytes where the decoding and the escapes change their rule.
  const std::string_view bytes =
      "\x00\x0a\x1b\x22\x41\x5c\x7f\x80\x85\x8f\x90\x9f\xa0\xa8"
      "\xbf\xc0\xc1\xc2\xc3\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff"sv;
  // The quoted debug form read back: \" \\ \n \r \t \0 \u{hex} \xNN.
  const auto unquote = [](std::string_view q) {
    std::string out;
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
      if (q[i] != '\\') {
        out += q[i];
        continue;
      }
      const char e = q[++i];
      if (e == 'x' || e == 'u') {
        const std::size_t from = e == 'x' ? i + 1 : i + 2;
        const std::size_t to = e == 'x' ? from + 2 : q.find('}', from);
        const auto code = std::stoul(std::string(q.substr(from, to - from)), nullptr, 16);
        if (e == 'x' || code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xc0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
          out += static_cast<char>(0xe0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (code & 0x3f));
        }
        i = e == 'x' ? to - 1 : to;
      } else {
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == '0' ? '\0' : e;
      }
    }
    return out;
  };
  // Every sequence of three of those bytes, each after a blank, in one text
  // per first byte.
  for (char a : bytes) {
    std::string in;
    for (char b : bytes) {
      for (char c : bytes) in += {' ', a, b, c};
    }
    SCOPED_TRACE(::testing::PrintToString(std::string(1, a)));
    const auto text_line = line(Level::Info, in, {text("t", in)}, {});
    const auto json_line = line(Level::Info, in, {text("t", in)}, {.json = true});
    EXPECT_TRUE(is_valid_utf8(text_line) && is_valid_utf8(json_line));
    EXPECT_EQ(std::count(text_line.begin(), text_line.end(), '\n'), 1);
    const auto quoted = text_line.substr(text_line.rfind(" t=\"") + 3);
    EXPECT_EQ(unquote(quoted.substr(0, quoted.size() - 1)), in);
    EXPECT_FALSE(nlohmann::json::parse(json_line, nullptr, false).is_discarded()) << json_line;
  }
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
