// The schedule revision: its text, its digest, what changes it and what
// does not, the number forms of the text and the expected-revision header.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/revisions.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/model.hpp"

namespace corvane::config {
namespace {

// The item of the worked example: weekdays 22:00 to 06:00 at 16 A, as the
// web interface writes it.
ScheduleItem weekday_night() {
  ScheduleItem item;
  item.active = true;
  item.days = {0, 1, 2, 3, 4};
  item.start_time = "22:00";
  item.end_time = "06:00";
  item.max_current = 16.0f;
  item.enabled = 1;
  return item;
}

// Returns a value, so gtest's ASSERT macros, which need a void function, cannot be used here. A
// text the model rejects is reported by EXPECT_TRUE and then yields a default Config, so the
// calling test runs on with that.
Config read_yaml(const std::string& text) {
  auto doc = parse_yaml_document(text);
  EXPECT_TRUE(doc) << doc.error().to_string();
  auto c = Config::from_yaml_value(*doc);
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : Config{};
}

TEST(ScheduleRevision, WorkedExamples) {
  // An empty schedule still has a text and a digest of its own; it is not treated as having no
  // revision.
  EXPECT_EQ(schedule_revision_text({}), R"({"items":[]})");
  EXPECT_EQ(schedule_revision({}), "eef46741adfc3a9f");

  const std::vector<ScheduleItem> items = {weekday_night()};
  const std::string text = schedule_revision_text(items);
  // The expected text fixes the key order, the lack of spaces, null for an unset limit, and the
  // presence of keys still at their defaults, such as days_mask and start.
  EXPECT_EQ(text,
            R"({"items":[{"active":true,"days":[0,1,2,3,4],"start_time":"22:00","end_time":"06:00",)"
            R"("max_current":16.0,"max_price_per_kwh":null,"min_battery_soc":null,"enabled":1,"days_mask":0,)"
            R"("start":"","end":""}]})");
  EXPECT_EQ(text.size(), 199u);
  EXPECT_EQ(schedule_revision(items), "a9fafb7d289b1324");
}

TEST(ScheduleRevision, NonScheduleChangeKeepsTheRevision) {
  const char* schedule =
      "schedule:\n"
      "  items:\n"
      "  - {active: true, days: [0, 1, 2, 3, 4], start_time: '22:00', end_time: '06:00', max_current: 16,\n"
      "     enabled: 1}\n"
      "  - {active: false, days: [6], start_time: '08:00', end_time: '09:00', max_current: 6.3,\n"
      "     max_price_per_kwh: 0.25, min_battery_soc: 40}\n";
  const Config a = read_yaml(schedule);
  // Other settings changed, and an item key the reader skips.
  std::string other = std::string(schedule) + "web: {host: h, port: 1}\nevcs: {start_soc_percent: 50}\n";
  // Replaces the 11 characters that close the first item, so the unknown key lands inside that
  // item's mapping. If the schedule text above loses this spelling, find returns npos and replace
  // throws.
  other.replace(other.find("enabled: 1}"), 11, "enabled: 1, note: x}");
  const Config b = read_yaml(other);
  // The two configurations have to differ, or equal revisions below would prove nothing.
  ASSERT_NE(a, b);
  const std::string revision = schedule_revision(a.schedule.items);
  EXPECT_EQ(schedule_revision(b.schedule.items), revision);
  EXPECT_EQ(schedule_revision(a.schedule.items).size(), 16u);

  // Written and read back in either form: the same revision, although the
  // JSON object shows 6.3 as 6.300000190734863.
  EXPECT_EQ(schedule_revision(read_yaml(a.to_yaml_text()).schedule.items), revision);
  auto json = a.to_json_value();
  ASSERT_TRUE(json);
  // The JSON object holds the float widened to a double, hence the long digits. Reading narrows it
  // to the same 32-bit value, so the revision survives the trip.
  EXPECT_EQ((*json)["schedule"]["items"][1]["max_current"].dump(), "6.300000190734863");
  auto from_json = Config::from_json_payload(nlohmann::json::parse(json->dump()));
  ASSERT_TRUE(from_json);
  EXPECT_EQ(schedule_revision(from_json->schedule.items), revision);
  EXPECT_NE(schedule_revision_text(a.schedule.items).find(R"("max_current":6.3,)"), std::string::npos);
}

TEST(ScheduleRevision, EveryItemChangeChangesIt) {
  // The second item differs in its start time. With two equal items the swap below would give back
  // the base list.
  ScheduleItem other = weekday_night();
  other.start_time = "07:00";
  const std::vector<ScheduleItem> base = {weekday_night(), other};

  using Change = void (*)(std::vector<ScheduleItem>&);
  // Each entry makes one change. Order and repetition of days count, so {1, 0, 2, 3, 4} and a
  // second 4 are changes even though the set of days stays the same. A price of 0.0 differs from
  // an unset one, and start counts even when it repeats the text of start_time.
  const Change changes[] = {
      [](auto& v) { std::swap(v[0], v[1]); },       [](auto& v) { v.pop_back(); },
      [](auto& v) { v.push_back(v[0]); },           [](auto& v) { v[0].active = false; },
      [](auto& v) { v[0].days = {1, 0, 2, 3, 4}; }, [](auto& v) { v[0].days.push_back(4); },
      [](auto& v) { v[0].end_time = "06:01"; },     [](auto& v) { v[0].max_current.reset(); },
      [](auto& v) { v[0].max_current = 16.5f; },    [](auto& v) { v[0].max_price_per_kwh = 0.0; },
      [](auto& v) { v[0].min_battery_soc = 50.0; }, [](auto& v) { v[0].enabled = 0; },
      [](auto& v) { v[0].days_mask = 31; },         [](auto& v) { v[0].start = "22:00"; },
      [](auto& v) { v[0].end = "06:00"; },
  };
  std::vector<std::string> seen = {schedule_revision(base)};
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // Starts from a fresh copy, so changes do not add up and a failure points at the single entry
    // named by the trace index.
    auto changed = base;
    changes[i](changed);
    const std::string revision = schedule_revision(changed);
    // Compares with the base and all earlier results, not just the base. The 15 changes and the
    // base must therefore give 16 different revisions.
    for (const auto& s : seen) EXPECT_NE(revision, s);
    seen.push_back(revision);
  }
}

TEST(ScheduleRevision, AbsentAndNonFiniteLimitsAreNull) {
  ScheduleItem absent = weekday_night();
  absent.max_current.reset();
  const std::string revision = schedule_revision(std::vector{absent});
  // Infinity of either sign and NaN are written as null, as JSON has no number for them. The
  // revision thus cannot tell such a limit from an absent one.
  for (float f : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    ScheduleItem item = weekday_night();
    item.max_current = f;
    EXPECT_EQ(schedule_revision(std::vector{item}), revision);
  }
  // The two double fields follow the same rule. The text is searched here because it shows both
  // nulls directly.
  ScheduleItem price = weekday_night();
  price.max_price_per_kwh = std::numeric_limits<double>::quiet_NaN();
  price.min_battery_soc = std::numeric_limits<double>::infinity();
  EXPECT_NE(
      schedule_revision_text(std::vector{price}).find(R"("max_price_per_kwh":null,"min_battery_soc":null)"),
      std::string::npos);
}

TEST(ScheduleRevision, NumberForms) {
  struct F64 {
    double value;
    const char* text;
  };
  // Plain decimals run from 1e-5 up to just below 1e16: 1e-5 gives 0.00001 but 9.5e-6 keeps its
  // exponent, and 9999999999999998.0 is plain but 1e16 gives 1e+16. A whole number ends in .0 only
  // in the plain form, a positive exponent carries its plus sign, and zero keeps its minus sign.
  const F64 f64_cases[] = {
      {16.0, "16.0"},     {1000.0, "1000.0"},   {12.5, "12.5"},
      {0.25, "0.25"},     {0.00025, "0.00025"}, {1e-5, "0.00001"},
      {9.5e-6, "9.5e-6"}, {1.5e-7, "1.5e-7"},   {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},    {2.5e20, "2.5e+20"},  {-0.05, "-0.05"},
      {-1e16, "-1e+16"},  {0.0, "0.0"},         {-0.0, "-0.0"},
      {0.1, "0.1"},       {1e308, "1e+308"},    {5e-324, "5e-324"},
  };
  for (const auto& c : f64_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(revision_number_text(c.value), c.text);
  }

  struct F32 {
    float value;
    const char* text;
  };
  // A separate table, because the value must reach the function as a float. The range of plain
  // decimals differs too: 1e-6 and 1e12 are plain, while 1e-7 and 1e13 take an exponent.
  const F32 f32_cases[] = {
      {6.3f, "6.3"},  // the 32-bit value's own shortest form, not 6.300000190734863
      {16.0f, "16.0"},
      {0.1f, "0.1"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {-6.5f, "-6.5"},
  };
  for (const auto& c : f32_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(revision_number_text(c.value), c.text);
  }

  // In the text of an item.
  ScheduleItem item = weekday_night();
  item.max_current = 6.3f;
  item.max_price_per_kwh = 1e16;
  // Negative zero compares equal to zero but has a text of its own.
  item.min_battery_soc = -0.0;
  EXPECT_NE(schedule_revision_text(std::vector{item})
                .find(R"("max_current":6.3,"max_price_per_kwh":1e+16,"min_battery_soc":-0.0,)"),
            std::string::npos);
}

TEST(ScheduleRevision, TextsAreJsonStrings) {
  ScheduleItem item = weekday_night();
  // Covers the short escapes, two control characters without one, and bytes that stay as they are:
  // 0x7f, the slash and a two-byte UTF-8 letter.
  item.start = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9";
  const std::string text = schedule_revision_text(std::vector{item});
  // The first half is a raw literal, so its backslashes are those expected in the text. The second
  // half is an ordinary literal, because \x7f has to become one byte there.
  EXPECT_NE(text.find(R"("start":"a\"b\\c\b\t\n\f\r\u0001\u001f)"
                      "\x7f/\xc3\xa9\",\"end\":\"\"}"),
            std::string::npos)
      << text;
  // The revision text is valid JSON whose item reads as the item.
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["items"][0]["start"], item.start);
}

TEST(ScheduleRevision, ExpectedRevisionHeader) {
  // The UTF-8 form of U+FFFD. It stands for the whole header, not just the bad byte, and cannot
  // equal a revision made of hex digits. A malformed header therefore stays distinct from an
  // absent one.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> expected;
  };
  // Spaces and tabs are trimmed at the ends only, and a blank header counts as absent. The NUL
  // case passes its length, since a view built from the bare literal would stop at the NUL and be
  // empty.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t  ", std::nullopt},
      {"eef46741adfc3a9f", "eef46741adfc3a9f"},
      {" \teef46741adfc3a9f  ", "eef46741adfc3a9f"},
      {"EEF46741ADFC3A9F", "EEF46741ADFC3A9F"},  // compared as given: matches no revision
      {"a b", "a b"},
      {"eef46741adfc3a9\xc3\xa9", replacement},
      {"eef46741adfc3a9f\x7f", replacement},
      {std::string_view("\0", 1), replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? std::string(*c.header) : "(none)");
    EXPECT_EQ(expected_revision(c.header), c.expected);
  }
}

// The settings revision follows every setting a page shows (the charger, a
// number, the schedule) and none of the secrets it does not show.
TEST(ConfigRevision, EverySettingShownButNoSecret) {
  const Config base = Config::default_config();
  const std::string revision = config_revision(base);
  EXPECT_EQ(revision.size(), 16u);
  // Lower-case hex digits only, which matters because the expected-revision header is compared
  // without folding case.
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A copy gives the same revision, so it depends on the values and not on the object.
  EXPECT_EQ(config_revision(Config(base)), revision);
  const std::pair<const char*, void (*)(Config&)> changes[] = {
      {"charger",
       [](Config& c) {
         c.charger_integration = ChargerIntegration(integration::GoeHttp{"http://10.0.0.9"});
       }},
      {"poll interval", [](Config& c) { c.poll_interval_ms += 1; }},
      {"schedule", [](Config& c) { c.schedule.items.emplace_back(); }},
      {"user name", [](Config& c) { c.web.username = "owner"; }},
  };
  for (const auto& [name, change] : changes) {
    Config changed = base;
    change(changed);
    // Each change is compared with the base only; the changed revisions are not compared with each
    // other.
    EXPECT_NE(config_revision(changed), revision) << name;
  }
  // Both secrets change at once, and the revision must still match. A client comparing revisions
  // will not notice a new password or token.
  Config secrets = base;
  secrets.web.password = "another-password";
  secrets.updates.access_token = "token";
  EXPECT_EQ(config_revision(secrets), revision);
}

}  // namespace
}  // namespace corvane::config
