// The `evcs`, `schedule`, `pricing` and `updates` sections: every EVCS key
// against its type, width and default; the reading order of the flattened
// groups; each section's required keys, absent-section values, failures and
// written forms. Every document is read on the YAML road and, as a JSON
// value, on the JSON road.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/json_doc.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/io/yaml_writer.hpp"
#include "config/model.hpp"

namespace corvane::config {
namespace {

// Reads on both roads; both must agree.
ReadResult<Config> read_both(const std::string& yaml) {
  // The text is parsed once and the same document feeds both roads, the JSON one through
  // doc_to_json. A difference between the two results therefore comes from the section readers or
  // that conversion, not from two parses.
  auto doc = parse_yaml_document(yaml);
  // Text that is not valid YAML never reaches a section reader. Its parser error is handed on with
  // an empty key path, so a table row expecting a section's path would fail on it.
  if (!doc) return Err(ReadError{doc.error().to_string(), {}});
  auto from_yaml = Config::from_yaml_value(*doc);
  auto from_json = Config::from_json_payload(doc_to_json(*doc));
  // The checks here record a mismatch without stopping, because gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller still gets a result and goes on with its
  // own checks.
  EXPECT_EQ(from_yaml.has_value(), from_json.has_value()) << yaml;
  if (from_yaml && from_json) {
    EXPECT_EQ(*from_yaml, *from_json) << yaml;
  } else if (!from_yaml && !from_json) {
    // Only the messages are compared when both roads fail. Paths are not, so a path checked by a
    // caller is the one reported by the JSON road.
    EXPECT_EQ(from_yaml.error().message, from_json.error().message) << yaml;
    return from_json;  // carries the key path
  }
  // Reached when both roads succeed, and also when just one does. In the second case the mismatch
  // is already recorded above and the caller sees the YAML road's outcome.
  return from_yaml;
}

// One document that must be refused. The message is compared as a whole, and the path is in dotted
// form with list indexes in brackets, as in "schedule.items[0].days[1]".
struct SectionFailure {
  std::string yaml;
  const char* message;
  const char* path;
};

// Runs each row through both roads. A row that unexpectedly reads well ends this helper at the
// ASSERT, so the rows after it are not tried; a wrong message or path is recorded and the loop
// goes on.
void expect_failures(std::span<const SectionFailure> cases) {
  for (const SectionFailure& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = read_both(c.yaml);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().path.to_string(), c.path);
  }
}

// The text of one section of the written YAML, from its key line up to the
// next top-level key.
std::string yaml_section(const std::string& yaml, const std::string& key) {
  // The line break in front ties the match to column 0, so an indented key of the same name is not
  // taken for the section. It also means that a key on the very first line of the text is not
  // found.
  auto start = yaml.find("\n" + key + ":");
  if (start == std::string::npos) return {};
  ++start;
  auto end = start;
  // Each pass moves end to the start of the next line and goes on while that line is indented. For
  // "pricing:\n  a: 1\nupdates:" it steps over the "  a: 1" line and stops at the "u". The size
  // check ends the walk when the section is the last one and its final line has a line break.
  do {
    end = yaml.find('\n', end) + 1;
  } while (end < yaml.size() && yaml[end] == ' ');
  return yaml.substr(start, end - start);
}

// ---------------------------------------------------------------------------
// EVCS: the key table.

enum class Type { U8, U16, I16, F32, Bool, Phase };

// One grouped key with its type and default. The type picks the probes to try, and default_text
// serves as the expected text for YAML and, except for F32, for the JSON value too. A key added to
// the section needs a row here at its written position, or the test of the whole written section
// fails.
struct EvcsKey {
  const char* key;
  Type type;
  const char* default_text;  // as written in "config.yaml"
};

// In the order in which the section is written.
const EvcsKey kEvcsKeys[] = {
    {"start_soc_percent", Type::U8, "90"},
    {"off_grid_min_soc_percent", Type::U8, "20"},
    {"battery_emulation", Type::Bool, "false"},
    {"emulated_battery_power_w", Type::I16, "0"},
    {"emulated_battery_soc_percent", Type::U8, "100"},
    {"allow_battery_grid_power", Type::Bool, "true"},
    {"battery_grid_power_timeout_min", Type::U16, "30"},
    {"allow_low_excess_solar", Type::Bool, "false"},
    {"low_excess_power_w", Type::U16, "500"},
    {"start_abort_delay_s", Type::U16, "10"},
    {"start_delay_max_s", Type::U16, "300"},
    {"on_grid_detection_threshold_w", Type::U8, "10"},
    {"feed_in_start_delay_s", Type::U16, "30"},
    {"feed_in_stop_delay_s", Type::U16, "60"},
    {"feed_in_start_grid_1p_w", Type::I16, "-500"},
    {"feed_in_start_grid_3p_w", Type::I16, "-1400"},
    {"feed_in_increase_grid_w", Type::I16, "-250"},
    {"feed_in_decrease_grid_w", Type::I16, "250"},
    {"feed_in_battery_discharge_w", Type::I16, "-100"},
    {"feed_in_current_step_a", Type::F32, "0.2"},
    {"feed_in_time_step_ms", Type::U16, "1000"},
    {"battery_start_delay_s", Type::U16, "30"},
    {"battery_stop_delay_s", Type::U16, "60"},
    {"balance_power_w", Type::U16, "500"},
    {"balance_soc_max_percent", Type::U8, "80"},
    {"sun_power_start_w", Type::U16, "100"},
    {"grid_start_threshold_w", Type::U16, "25"},
    {"battery_decrease_threshold_w", Type::U16, "400"},
    {"grid_decrease_threshold_w", Type::U16, "400"},
    {"discharge_detect_s", Type::U16, "7"},
    {"next_try_timeout_s", Type::U16, "45"},
    {"battery_time_step_s", Type::U16, "15"},
    {"battery_current_step_a", Type::F32, "1.0"},
    {"feed_in_detection_grid_w", Type::I16, "-1500"},
    {"feed_in_detection", Type::Bool, "false"},
    {"full_battery_soc_percent", Type::U8, "99"},
    {"multiple_relay_charging", Type::Bool, "false"},
    {"manual_mode_phase", Type::Phase, "single_phase"},
    {"auto_mode_phase", Type::Phase, "single_phase"},
    {"three_phase_power_w", Type::U16, "4800"},
    {"single_phase_power_w", Type::U16, "4300"},
    {"phase_switch_interval_s", Type::U16, "60"},
    {"relay_switch_delay_s", Type::U16, "10"},
    {"phase_conditions_delay_s", Type::U16, "10"},
    {"relays_off_delay_ms", Type::U16, "2000"},
    {"manual_phase_from_state", Type::Bool, "false"},
    {"auto_phase_from_state", Type::Bool, "false"},
    {"overload_protection", Type::Bool, "false"},
    {"input_current_limit_a", Type::F32, "15.0"},
    {"overload_restart_delay_s", Type::U8, "10"},
    {"overload_cutoff_delay_s", Type::U8, "5"},
    {"overload_reduction_timeout_min", Type::U8, "5"},
    {"overload_reduction_count", Type::U8, "1"},
    {"overload_reduction_percent", Type::U8, "20"},
    {"inverter_temperature_protection", Type::Bool, "true"},
    {"inverter_temperature_hold_s", Type::U16, "60"},
};

// These two switches are left out of both written forms while false. The table still lists them so
// that their reading is probed, and the tests of the written defaults ask here which rows to skip.
bool written_only_when_true(const std::string& key) {
  return key == "manual_phase_from_state" || key == "auto_phase_from_state";
}

// A value given for a key of a type: read and written back as `written`, or
// refused with `message` (the section's path).
struct Probe {
  // A raw piece of YAML pasted into a flow mapping, so its quotes count: '5' gives a string where
  // 5 gives an integer.
  const char* given;
  const char* written;  // nullptr: refused
  const char* message;
};

// The probes sit on the edges of each type: the last value that fits, the first that does not, and
// values of a neighbouring kind. They go with the type and not with the key, so a key read with
// the wrong width or sign fails on at least one of them.
std::vector<Probe> probes(Type t) {
  switch (t) {
    // Both ends of the range are accepted and one step beyond each is refused. A number written
    // with a fraction is refused even when it is whole, so 90.0 does not pass for 90. An explicit
    // null is an error too and does not stand for the default.
    case Type::U8:
      return {{"0", "0", nullptr},
              {"255", "255", nullptr},
              {"256", nullptr, "invalid value: integer `256`, expected u8"},
              {"-1", nullptr, "invalid value: integer `-1`, expected u8"},
              {"90.0", nullptr, "invalid type: floating point `90.0`, expected u8"},
              {"null", nullptr, "invalid type: null, expected u8"}};
    case Type::U16:
      return {{"65535", "65535", nullptr},
              {"65536", nullptr, "invalid value: integer `65536`, expected u16"},
              {"-1", nullptr, "invalid value: integer `-1`, expected u16"},
              {"'5'", nullptr, "invalid type: string \"5\", expected u16"}};
    // The signed range is not symmetric: -32768 fits while 32768 does not. A key read as u16 by
    // mistake would refuse the first probe.
    case Type::I16:
      return {{"-32768", "-32768", nullptr},
              {"32767", "32767", nullptr},
              {"32768", nullptr, "invalid value: integer `32768`, expected i16"},
              {"-32769", nullptr, "invalid value: integer `-32769`, expected i16"},
              {"-5.0", nullptr, "invalid type: floating point `-5.0`, expected i16"}};
    // An integer is accepted for a float and gains a fraction when written, so 16 becomes 16.0.
    // The value -0.1 has to come back in its short form, not as the longer digits that the 32-bit
    // value shows once widened to a double.
    case Type::F32:
      return {{"16", "16.0", nullptr},
              {"-0.1", "-0.1", nullptr},
              {"'0.5'", nullptr, "invalid type: string \"0.5\", expected f32"},
              {"null", nullptr, "invalid type: null, expected f32"}};
    // "true" is the one accepted probe here. A probe expecting a written "false" would fail for
    // the two switches that are left out of the file while false.
    case Type::Bool:
      return {{"true", "true", nullptr},
              {"1", nullptr, "invalid type: integer `1`, expected a boolean"},
              {"'false'", nullptr, "invalid type: string \"false\", expected a boolean"}};
    // A variant is given as its name or as a map with that name as the key. The map's value must
    // be empty, for which both null and {} count, while 1 is refused. Names are matched with their
    // case, so Three_Phase is unknown.
    case Type::Phase:
      return {{"three_phase", "three_phase", nullptr},
              {"{single_or_three_phase: null}", "single_or_three_phase", nullptr},
              {"{three_phase: {}}", "three_phase", nullptr},
              {"Three_Phase", nullptr,
               "unknown variant `Three_Phase`, expected one of `three_phase`, `single_phase`, "
               "`single_or_three_phase`"},
              {"{single_phase: 1}", nullptr, "invalid type: integer `1`, expected unit"},
              {"0", nullptr, "invalid type: integer `0`, expected string or map"}};
  }
  // Every enumerator returns above; this line covers a value outside them, which would give no
  // probes.
  return {};
}

TEST(EvcsSection, KeysDefaultsAndOrderAsWritten) {
  const Config c = Config::default_config();
  // The expected section is built from the key table and compared as one text, so a missing,
  // extra, misplaced or differently formatted key shows up. The two keys written here belong to
  // the section itself and come before the grouped ones.
  std::string expected = "evcs:\n  custom_name: null\n  auto_mode_type: gx_controlled\n";
  for (const auto& k : kEvcsKeys) {
    if (!written_only_when_true(k.key)) expected += fmt::format("  {}: {}\n", k.key, k.default_text);
  }
  EXPECT_EQ(yaml_section(c.to_yaml_text(), "evcs"), expected);

  auto json = c.to_json_value();
  ASSERT_TRUE(json);
  const auto& evcs = (*json)["evcs"];
  // The two own keys and every grouped key but the two switches left out.
  EXPECT_EQ(evcs.size(), std::size(kEvcsKeys));
  EXPECT_TRUE(evcs["custom_name"].is_null());
  EXPECT_EQ(evcs["auto_mode_type"], "gx_controlled");
  for (const auto& k : kEvcsKeys) {
    SCOPED_TRACE(k.key);
    // Presence is asked with contains because evcs is a const reference, and nlohmann's operator[]
    // on a const object must not be used with a key that is not there.
    if (written_only_when_true(k.key)) {
      EXPECT_FALSE(evcs.contains(k.key));
    } else if (k.type == Type::F32) {
      ASSERT_TRUE(evcs[k.key].is_number_float());
      // A 32-bit value is widened to a double for JSON, so 0.2 is held as about 0.20000000298. The
      // expected value takes the same way through stof; comparing with the double 0.2 would fail.
      EXPECT_EQ(evcs[k.key].get<double>(), static_cast<double>(std::stof(k.default_text)));
    } else if (k.type == Type::Phase) {
      EXPECT_EQ(evcs[k.key], k.default_text);
    } else {
      // The JSON text of an integer or a boolean is the same as its YAML text, so the table's
      // default serves for both. A phase would be dumped with quotes, which is why it is compared
      // as a value in the branch before.
      EXPECT_EQ(evcs[k.key].dump(), k.default_text);
    }
  }
}

TEST(EvcsSection, EveryKeyReadsItsTypeWidthAndSign) {
  for (const auto& k : kEvcsKeys) {
    for (const Probe& p : probes(k.type)) {
      // Doubled braces are literal ones for fmt, so this gives, for example, "evcs:
      // {start_soc_percent: 256}". The other keys are absent and take their defaults, which leaves
      // the probed key as the one possible cause of a refusal.
      const std::string yaml = fmt::format("evcs: {{{}: {}}}\n", k.key, p.given);
      SCOPED_TRACE(yaml);
      auto r = read_both(yaml);
      if (p.written == nullptr) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, p.message);
        EXPECT_EQ(r.error().path.to_string(), "evcs." + std::string(k.key));
        continue;
      }
      ASSERT_TRUE(r) << r.error().message;
      // The line breaks on both sides make this match a whole line, so neither a longer key with
      // the same ending nor a value with more digits can satisfy it.
      const std::string line = fmt::format("\n  {}: {}\n", k.key, p.written);
      EXPECT_NE(r->to_yaml_text().find(line), std::string::npos);
    }
  }
}

TEST(EvcsSection, FailuresAndTheirOrder) {
  // A row with two bad values shows the reading order: the one named in the error was read first.
  // Bare words such as x are strings in YAML. A section key with nothing after it is null and is
  // refused, unlike a section that is left out.
  const SectionFailure cases[] = {
      {"evcs: 5", "invalid type: integer `5`, expected struct EvcsConfig", "evcs"},
      {"evcs:", "invalid type: null, expected struct EvcsConfig", "evcs"},
      {"evcs: {custom_name: 5}", "invalid type: integer `5`, expected a string", "evcs.custom_name"},
      {"evcs: {auto_mode_type: Feed_In}",
       "unknown variant `Feed_In`, expected one of `feed_in`, `battery_powered`, `gx_controlled`",
       "evcs.auto_mode_type"},
      {"evcs: {auto_mode_type: 1}", "invalid type: integer `1`, expected string or map",
       "evcs.auto_mode_type"},
      // The own keys are read during the walk, before any grouped key.
      {"evcs: {balance_power_w: x, custom_name: [a]}", "invalid type: sequence, expected a string",
       "evcs.custom_name"},
      // The groups are read after the walk, Auto-mode keys first, then
      // phase switching, then overload, whatever the key order says.
      // The failing member is named all the same.
      {"evcs: {auto_mode_phase: x, start_soc_percent: 300}", "invalid value: integer `300`, expected u8",
       "evcs.start_soc_percent"},
      {"evcs: {input_current_limit_a: x, manual_mode_phase: 5}",
       "invalid type: integer `5`, expected string or map", "evcs.manual_mode_phase"},
      // Within a group, in key order.
      {"evcs: {balance_power_w: x, start_soc_percent: 300}", "invalid type: string \"x\", expected u16",
       "evcs.balance_power_w"},
  };
  expect_failures(cases);
}

TEST(EvcsSection, OwnKeysAndIgnoredKeys) {
  auto absent = read_both("{}");
  auto empty = read_both("evcs: {}");
  ASSERT_TRUE(absent && empty);
  EXPECT_EQ(absent->evcs, EvcsConfig{});
  EXPECT_EQ(empty->evcs, EvcsConfig{});

  // The unknown keys low_soc_enabled and foo are passed over whatever their values, and the known
  // keys around them are still read. The mode is given in its map form with null as the empty
  // value.
  auto c = read_both(
      "evcs: {custom_name: null, auto_mode_type: {battery_powered: null}, low_soc_enabled: true,\n"
      "       foo: [1], start_soc_percent: 80}\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_FALSE(c->evcs.custom_name);
  EXPECT_EQ(c->evcs.auto_mode_type, AutoModeType::BatteryPowered);
  EXPECT_EQ(c->evcs.auto_mode.start_soc_percent, 80);
  EXPECT_EQ(c->to_yaml_text().find("low_soc_enabled"), std::string::npos);

  // An empty name stays an empty name.
  auto named = read_both("evcs: {custom_name: ''}");
  ASSERT_TRUE(named);
  // No name and an empty name are different values. The first is written as null and the second as
  // '', so the difference is still there after a save.
  EXPECT_EQ(named->evcs.custom_name, std::optional<std::string>(""));
  EXPECT_NE(named->to_yaml_text().find("  custom_name: ''\n"), std::string::npos);
}

TEST(EvcsSection, FromStateSwitchesAreWrittenOnlyWhenTrue) {
  // One switch is given as false and the other as true, so a single document shows both outcomes.
  // A false that was given explicitly is dropped on writing just like one that was never given.
  auto c = read_both("evcs: {manual_phase_from_state: false, auto_phase_from_state: true}");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->evcs.phase_switch.manual_phase_from_state);
  EXPECT_TRUE(c->evcs.phase_switch.auto_phase_from_state);
  const std::string yaml = c->to_yaml_text();
  // The neighbouring lines are part of the text looked for, which fixes the place of the written
  // switch: straight after relays_off_delay_ms, as the other switch is left out between them, and
  // before the overload group.
  EXPECT_NE(yaml.find("  relays_off_delay_ms: 2000\n  auto_phase_from_state: true\n  overload_protection:"),
            std::string::npos);
  EXPECT_EQ(yaml.find("manual_phase_from_state"), std::string::npos);
  auto json = c->to_json_value();
  ASSERT_TRUE(json);
  EXPECT_FALSE((*json)["evcs"].contains("manual_phase_from_state"));
  EXPECT_EQ((*json)["evcs"]["auto_phase_from_state"], true);
}

// ---------------------------------------------------------------------------
// Schedule.

TEST(ScheduleSection, Failures) {
  // A wrong type is reported as soon as it is met and a missing field only after the walk: an item
  // holding just "start_time: 5" fails on the 5, though other required keys are absent. A missing
  // field has no path of its own, so the path names the struct around it. Structs may also be
  // given as lists; an item has 11 fields, so 12 values are too many.
  const SectionFailure cases[] = {
      {"schedule:", "invalid type: null, expected struct ScheduleConfig", "schedule"},
      {"schedule: {}", "missing field `items`", "schedule"},
      {"schedule: [[], 1]", "invalid length 2, expected fewer elements in array", "schedule"},
      {"schedule: {items: null}", "invalid type: null, expected a sequence", "schedule.items"},
      {"schedule: {items: [5]}", "invalid type: integer `5`, expected struct ScheduleItem",
       "schedule.items[0]"},
      {"schedule: {items: [{start_time: 5}]}", "invalid type: integer `5`, expected a string",
       "schedule.items[0].start_time"},
      {"schedule: {items: [{active: true, days: [], start_time: a}]}", "missing field `end_time`",
       "schedule.items[0]"},
      {"schedule: {items: [{active: true, days: 3, start_time: a, end_time: b}]}",
       "invalid type: integer `3`, expected a sequence", "schedule.items[0].days"},
      {"schedule: {items: [{active: true, days: [1, 0.5], start_time: a, end_time: b}]}",
       "invalid type: floating point `0.5`, expected u8", "schedule.items[0].days[1]"},
      {"schedule: {items: [{active: true, days: [], start_time: a, end_time: b, enabled: true}]}",
       "invalid type: boolean `true`, expected u8", "schedule.items[0].enabled"},
      {"schedule: {items: [{active: true, days: [], start_time: a, end_time: b, days_mask: -1}]}",
       "invalid value: integer `-1`, expected u32", "schedule.items[0].days_mask"},
      {"schedule: {items: [{active: true, days: [], start_time: a, end_time: b, max_price_per_kwh: '0.25'}]}",
       "invalid type: string \"0.25\", expected f64", "schedule.items[0].max_price_per_kwh"},
      {"schedule: {items: [{active: true, days: [], start_time: a, end_time: b, max_current: x}]}",
       "invalid type: string \"x\", expected f32", "schedule.items[0].max_current"},
      {"schedule: {items: [{active: 1, days: [], start_time: a, end_time: b}]}",
       "invalid type: integer `1`, expected a boolean", "schedule.items[0].active"},
      {"schedule: {items: [[true, [], a, b, null, null, null, 0, 0, '', '', x]]}",
       "invalid length 12, expected fewer elements in array", "schedule.items[0]"},
  };
  expect_failures(cases);
}

TEST(ScheduleSection, ReadsWhatTheTypesAllow) {
  // The first item is a list holding just the four required fields. The second shows how little is
  // checked beyond the type: repeated days, day 255, a start time of x and an empty end time all
  // pass, and days_mask takes 4294967295, the largest u32.
  auto c = read_both(
      "schedule:\n"
      "  mode: time\n"
      "  items:\n"
      "  - [true, [0], '08:00', '10:00']\n"
      "  - {active: false, days: [7, 7, 255], start_time: x, end_time: '', max_current: 16,\n"
      "     max_price_per_kwh: -1, min_battery_soc: null, note: keep me, enabled: 2, days_mask: "
      "4294967295}\n");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->schedule.items.size(), 2u);
  // The other fields keep their defaults, so the comparison below also checks what the list form
  // gives for the values left off its end.
  ScheduleItem first;
  first.active = true;
  first.days = {0};
  first.start_time = "08:00";
  first.end_time = "10:00";
  EXPECT_EQ(c->schedule.items[0], first);
  const auto& second = c->schedule.items[1];
  EXPECT_EQ(second.days, (std::vector<std::uint8_t>{7, 7, 255}));
  EXPECT_EQ(second.max_current, 16.0f);
  EXPECT_EQ(second.max_price_per_kwh, -1.0);
  EXPECT_FALSE(second.min_battery_soc);
  EXPECT_EQ(second.enabled, 2);
  EXPECT_EQ(second.days_mask, 4294967295u);

  const std::string yaml = c->to_yaml_text();
  // The search is kept to this section because the whole text does contain "mode", for example in
  // the evcs key auto_mode_type.
  EXPECT_EQ(yaml_section(yaml, "schedule").find("note"), std::string::npos);
  EXPECT_EQ(yaml_section(yaml, "schedule").find("mode"), std::string::npos);
  EXPECT_NE(yaml.find("    end_time: ''\n    max_current: 16.0\n    max_price_per_kwh: -1.0\n"
                      "    min_battery_soc: null\n"),
            std::string::npos);
}

TEST(ScheduleSection, AbsentSectionIsWrittenWithNoItems) {
  // Leaving the section out is allowed and gives no items, whereas "schedule: {}" is refused for
  // its missing items key. Writing the empty list out keeps the saved file readable.
  auto c = read_both("{}");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->schedule.items.empty());
  EXPECT_EQ(yaml_section(c->to_yaml_text(), "schedule"), "schedule:\n  items: []\n");
  auto json = c->to_json_value();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["schedule"].dump(), R"({"items":[]})");
}

// ---------------------------------------------------------------------------
// Pricing.

TEST(PricingSection, Failures) {
  // An integer passes as the rate: the row with just "static_rate_eur_per_kwh: 1" fails on the
  // missing currency_symbol. Infinity is refused with the message for null on both roads. The list
  // form needs at least two values and takes at most three, the third being granularity.
  const SectionFailure cases[] = {
      {"pricing: {}", "missing field `static_rate_eur_per_kwh`", "pricing"},
      {"pricing: {static_rate_eur_per_kwh: 1}", "missing field `currency_symbol`", "pricing"},
      {"pricing: {static_rate_eur_per_kwh: '0.25', currency_symbol: x}",
       "invalid type: string \"0.25\", expected f64", "pricing.static_rate_eur_per_kwh"},
      {"pricing: {static_rate_eur_per_kwh: null, currency_symbol: x}", "invalid type: null, expected f64",
       "pricing.static_rate_eur_per_kwh"},
      {"pricing: {static_rate_eur_per_kwh: .inf, currency_symbol: x}", "invalid type: null, expected f64",
       "pricing.static_rate_eur_per_kwh"},
      {"pricing: {static_rate_eur_per_kwh: 1, currency_symbol: 1}",
       "invalid type: integer `1`, expected a string", "pricing.currency_symbol"},
      {"pricing: {static_rate_eur_per_kwh: 1, currency_symbol: x, granularity: 5}",
       "invalid type: integer `5`, expected a string", "pricing.granularity"},
      {"pricing: [0.3]", "invalid length 1, expected struct PricingConfig with 3 elements", "pricing"},
      {"pricing: [0.3, x, y, z]", "invalid length 4, expected fewer elements in array", "pricing"},
      {"pricing: true", "invalid type: boolean `true`, expected struct PricingConfig", "pricing"},
  };
  expect_failures(cases);
}

TEST(PricingSection, ValuesAndWrittenForms) {
  auto absent = read_both("{}");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->pricing, (PricingConfig{0.25, "\u20ac", "quarter_hour"}));
  EXPECT_EQ(yaml_section(absent->to_yaml_text(), "pricing"),
            "pricing:\n  static_rate_eur_per_kwh: 0.25\n  currency_symbol: \u20ac\n");

  auto positional = read_both("pricing: [0.3, x]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->pricing, (PricingConfig{0.3, "x", "quarter_hour"}));

  struct Rate {
    const char* given;
    double value;
    const char* written;
  };
  // A rate is written so that it reads back as a float: whole numbers gain ".0", so 1 becomes 1.0.
  // Very large and very small values keep an exponent, as 1e20 and 1e-7 do, while 0.00001 is still
  // written in plain digits.
  const Rate rates[] = {{"1", 1.0, "1.0"},      {"-0.5", -0.5, "-0.5"}, {"0", 0.0, "0.0"},
                        {"1e20", 1e20, "1e20"}, {"1e-7", 1e-7, "1e-7"}, {"0.00001", 1e-5, "0.00001"}};
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.given);
    auto c = read_both(
        fmt::format("pricing: {{static_rate_eur_per_kwh: {}, currency_symbol: x, source: other}}", r.given));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->pricing.static_rate_eur_per_kwh, r.value);
    const std::string yaml = c->to_yaml_text();
    EXPECT_NE(yaml.find(fmt::format("  static_rate_eur_per_kwh: {}\n", r.written)), std::string::npos);
    // The whole written text is read again, and the rate is compared exactly, without a tolerance.
    // The digits written must therefore be enough to restore the same double.
    auto back = read_both(yaml);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->pricing, c->pricing);
  }
}

TEST(PricingSection, GranularityIsReadButNeverWritten) {
  auto c = read_both("pricing: {static_rate_eur_per_kwh: 0.4, currency_symbol: x, granularity: hourly}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pricing.granularity, "hourly");
  auto json = c->to_json_value();
  ASSERT_TRUE(json);
  // nlohmann sorts object keys by name, so currency_symbol comes first here although the YAML form
  // begins with the rate.
  EXPECT_EQ((*json)["pricing"].dump(), R"({"currency_symbol":"x","static_rate_eur_per_kwh":0.4})");
  // As granularity is left out of the JSON, a round trip turns "hourly" back into the default
  // "quarter_hour".
  auto back = Config::from_json_payload(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pricing.granularity, "quarter_hour");
}

// ---------------------------------------------------------------------------
// Updates.

constexpr const char* kSwitches =
    "enabled: true, auto_check: true, auto_update: false, include_prereleases: false";

TEST(UpdatesSection, Failures) {
  // Together with kSwitches this holds the six required fields, so a row built on it can fail only
  // by what it adds.
  const std::string all = fmt::format("{}, check_interval_hours: 24, repository: r", kSwitches);
  // The token has three accepted spellings for one field, so two different spellings in one map
  // count as a duplicate, and the error names access_token whichever two were used. Keys are
  // matched with their case: Enabled is ignored as unknown, and then enabled is missing. The list
  // form needs the six required values and takes the token as a seventh.
  const SectionFailure cases[] = {
      {"updates: {}", "missing field `enabled`", "updates"},
      {fmt::format("updates: {{{}}}", kSwitches), "missing field `check_interval_hours`", "updates"},
      {fmt::format("updates: {{{}, check_interval_hours: 24}}", kSwitches), "missing field `repository`",
       "updates"},
      {"updates: {Enabled: true}", "missing field `enabled`", "updates"},
      {fmt::format("updates: {{{}, access_token: a, github_token: b}}", all),
       "duplicate field `access_token`", "updates"},
      {fmt::format("updates: {{{}, github_token: a, gitlab_token: b}}", all),
       "duplicate field `access_token`", "updates"},
      {fmt::format("updates: {{{}, access_token: }}", all), "invalid type: null, expected a string",
       "updates.access_token"},
      {fmt::format("updates: {{{}, check_interval_hours: 24.0, repository: r}}", kSwitches),
       "invalid type: floating point `24.0`, expected u32", "updates.check_interval_hours"},
      {fmt::format("updates: {{{}, check_interval_hours: -1, repository: r}}", kSwitches),
       "invalid value: integer `-1`, expected u32", "updates.check_interval_hours"},
      {"updates: {enabled: 'true'}", "invalid type: string \"true\", expected a boolean", "updates.enabled"},
      {"updates: [true, true, false, false, 24]",
       "invalid length 5, expected struct UpdaterConfig with 7 elements", "updates"},
      {"updates: [true, true, false, false, 24, r, t, x]",
       "invalid length 8, expected fewer elements in array", "updates"},
      {"updates: r", "invalid type: string \"r\", expected struct UpdaterConfig", "updates"},
  };
  expect_failures(cases);
}

TEST(UpdatesSection, AbsentSectionDependsOnTheForm) {
  auto keyed = read_both("{}");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->updates, (UpdaterConfig{true, true, false, false, 24, "", ""}));
  EXPECT_EQ(
      yaml_section(keyed->to_yaml_text(), "updates"),
      "updates:\n  enabled: true\n  auto_check: true\n  auto_update: false\n  include_prereleases: false\n"
      "  check_interval_hours: 24\n  repository: ''\n  access_token: ''\n");

  auto positional = read_both("[]");
  ASSERT_TRUE(positional);
  // A document given as an empty list yields other values for the missing section than an empty
  // map: enabled is false and auto_update is true, where the keyed form has true and false. The
  // remaining fields agree.
  EXPECT_EQ(positional->updates, (UpdaterConfig{false, true, true, false, 24, "", ""}));

  // The built-in configuration has the values of the keyed form.
  EXPECT_EQ(Config::default_config().updates, keyed->updates);
}

TEST(UpdatesSection, TokenAliasesAreWrittenAsAccessToken) {
  for (const char* key : {"access_token", "github_token", "gitlab_token"}) {
    SCOPED_TRACE(key);
    // The interval 0 and the empty repository are accepted: both keys must be present, but their
    // values are not checked further. The token is quoted here and written back plain, since a
    // colon with no space after it does not end a plain YAML text.
    auto c = read_both(
        fmt::format("updates: {{{}, check_interval_hours: 0, repository: '', {}: 't:k'}}", kSwitches, key));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->updates.access_token, "t:k");
    EXPECT_EQ(c->updates.check_interval_hours, 0u);
    const std::string yaml = c->to_yaml_text();
    EXPECT_NE(yaml.find("  repository: ''\n  access_token: t:k\n"), std::string::npos);
    EXPECT_EQ(yaml.find("github_token"), std::string::npos);
    EXPECT_EQ(yaml.find("gitlab_token"), std::string::npos);
    auto json = c->to_json_value();
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["updates"]["access_token"], "t:k");
    // Seven entries, one for each field, so the alias used for reading has not been added next to
    // access_token.
    EXPECT_EQ((*json)["updates"].size(), 7u);
  }

  auto no_token = read_both("updates: [true, true, false, false, 24, r]");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->updates.access_token, "");
}

// ---------------------------------------------------------------------------
// The sections read and written on their own.

TEST(SectionEntryPoints, KeyMatchers) {
  // field_from_key gives a key's position within its own group, and the number of fields when the
  // key is not one of them. Auto mode has 36 fields, so its last key gives 35, while
  // multiple_relay_charging, the first key of the phase group, gives 36. Inserting a field shifts
  // the numbers after it.
  EXPECT_EQ(AutoModeSettings::field_from_key("start_soc_percent"), 0u);
  EXPECT_EQ(AutoModeSettings::field_from_key("full_battery_soc_percent"), 35u);
  EXPECT_EQ(AutoModeSettings::field_from_key("multiple_relay_charging"), 36u);
  EXPECT_EQ(PhaseSwitchSettings::field_from_key("auto_phase_from_state"), 10u);
  EXPECT_EQ(PhaseSwitchSettings::field_from_key("overload_protection"), 11u);
  EXPECT_EQ(OverloadSettings::field_from_key("inverter_temperature_hold_s"), 8u);
  EXPECT_EQ(OverloadSettings::field_from_key("Overload_protection"), 9u);
  EXPECT_EQ(ScheduleItem::field_from_key("end"), 10u);
  EXPECT_EQ(ScheduleItem::field_from_key("note"), 11u);
  EXPECT_EQ(UpdaterConfig::field_from_key("access_token"), 6u);
  EXPECT_EQ(UpdaterConfig::field_from_key("github_token"), 6u);
  EXPECT_EQ(UpdaterConfig::field_from_key("gitlab_token"), 6u);
  EXPECT_EQ(UpdaterConfig::field_from_key("token"), 7u);
}

// The value of a read that must succeed.
template <class T>
T ok(ReadResult<T> r) {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. The message is
  // evaluated only on failure, so error() is not called on a good result; after a failure the
  // caller goes on with a default-made value.
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : T{};
}

TEST(SectionEntryPoints, ReadAndWriteOneSection) {
  // A section read on its own does not know where it stands, so the caller passes the path in. The
  // error then reads "evcs.three_phase_power_w", as it does when the whole configuration is read.
  KeyPath evcs_path;
  evcs_path.push_key("evcs");
  DocValue::Map grouped;
  grouped.push_back({"three_phase_power_w", DocValue(70000)});
  auto evcs = EvcsConfig::from_json_payload(DocValue(grouped), evcs_path);
  ASSERT_FALSE(evcs);
  EXPECT_EQ(evcs.error().message, "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(evcs.error().path.to_string(), "evcs.three_phase_power_w");
  EXPECT_EQ(ok(EvcsConfig::from_yaml_value(DocValue::map())), EvcsConfig{});

  ScheduleConfig schedule;
  schedule.items.resize(1);
  // 6.3 has no exact 32-bit form. JSON shows it widened to a double, 6.300000190734863, while YAML
  // shows the short 6.3. Reading the JSON back narrows it to the same float, which is why the
  // comparison with the original holds.
  schedule.items[0].max_current = 6.3f;
  nlohmann::json object = nlohmann::json::object();
  schedule.to_json_entry(object);
  EXPECT_EQ(object["schedule"], schedule.to_json_value());
  EXPECT_EQ(
      object.dump(),
      R"({"schedule":{"items":[{"active":false,"days":[],"days_mask":0,"enabled":0,"end":"","end_time":"",)"
      R"("max_current":6.300000190734863,"max_price_per_kwh":null,"min_battery_soc":null,"start":"",)"
      R"("start_time":""}]}})");
  EXPECT_EQ(ok(ScheduleConfig::from_json_payload(doc_from_json(object["schedule"]))), schedule);
  // write_yaml gives the section's body without its key, so the text begins at items and not at
  // "schedule:".
  EXPECT_EQ(render_yaml(schedule.write_yaml()),
            "items:\n- active: false\n  days: []\n  start_time: ''\n  end_time: ''\n  max_current: 6.3\n"
            "  max_price_per_kwh: null\n  min_battery_soc: null\n  enabled: 0\n  days_mask: 0\n  start: ''\n"
            "  end: ''\n");

  const UpdaterConfig updates{false, true, true, false, 1, "r", "t"};
  object = nlohmann::json::object();
  updates.to_json_entry(object);
  EXPECT_EQ(ok(UpdaterConfig::from_json_payload(doc_from_json(object["updates"]))), updates);
  auto wrong = UpdaterConfig::from_yaml_value(DocValue(5));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected struct UpdaterConfig");

  const PricingConfig pricing{2.0, "kr", "hourly"};
  // to_json_entry adds the section to the object it is given. Starting from a fresh object keeps
  // the updates entry from above out of the exact text compared below.
  object = nlohmann::json::object();
  pricing.to_json_entry(object);
  EXPECT_EQ(object.dump(), R"({"pricing":{"currency_symbol":"kr","static_rate_eur_per_kwh":2.0}})");
  EXPECT_EQ(render_yaml(pricing.write_yaml()), "static_rate_eur_per_kwh: 2.0\ncurrency_symbol: kr\n");
  // Two values are enough for the list form, and the granularity left off takes its default.
  EXPECT_EQ(ok(PricingConfig::from_yaml_value(DocValue(DocValue::Seq{DocValue(2.0), DocValue("kr")}))),
            (PricingConfig{2.0, "kr", "quarter_hour"}));
}

}  // namespace
}  // namespace corvane::config
