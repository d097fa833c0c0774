// The served settings schema against a golden copy written from the
// document's tables, plus the document-wide rules: sorted maps, number
// texts, no nulls, the integrations and the time-zone choices.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/integration_checks.hpp"
#include "config/timezones.hpp"
#include "web_schema/settings_schema.hpp"

namespace corvane::web_schema {
namespace {

using nlohmann::json;

// The bytes are read in binary mode, so line ends reach the comparison unchanged. A file that
// can't be opened gives an empty string rather than an error, so the caller has to check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first line where the two texts part, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  // Both texts are read in step. Comparing the read results as well as the strings catches a text
  // that ends where the other still has an empty line, since the two strings could then be equal.
  for (int n = 1;; ++n) {
    const bool ga = static_cast<bool>(std::getline(sa, la));
    const bool gb = static_cast<bool>(std::getline(sb, lb));
    if (!ga && !gb) return "none";
    if (la != lb || ga != gb) return "line " + std::to_string(n) + ":\n  built:  " + la + "\n  golden: " + lb;
  }
}

TEST(SettingsSchemaDocument, MatchesTheGoldenTextMemberByMember) {
  json doc = build_settings_schema();
  // The list is swapped for a marker before the text comparison, so its length has to be checked
  // first; afterwards a lost or added zone would no longer show.
  ASSERT_EQ(doc["sections"]["timezone"]["values"].size(), 597u);
  // The zone list is checked against the generated table on its own.
  doc["sections"]["timezone"]["values"] = "<597 time-zone names>";
  // The comparison is on text because nlohmann's own equality treats 0 and 0.0 as the same number.
  // The indent of two, the unescaped UTF-8 and the final newline therefore have to match the
  // golden file exactly.
  const std::string built = doc.dump(2, ' ', false) + "\n";
  const std::string golden = read_file(std::string(CORVANE_WEB_SCHEMA_TEST_DATA) + "/settings_schema.json");
  ASSERT_FALSE(golden.empty());
  // Comparing inside EXPECT_TRUE keeps both whole documents out of the failure output; only the
  // first differing line is printed.
  EXPECT_TRUE(built == golden) << first_difference(built, golden);
}

TEST(SettingsSchemaDocument, CompactTextKeepsNumberFormsAndKeyOrder) {
  const std::string a = build_settings_schema().dump();
  // Two separate builds must give the same bytes. JSON objects here are sorted by key, which also
  // puts "charger_integrations" before "sections".
  EXPECT_EQ(a, build_settings_schema().dump());
  EXPECT_LT(a.find("\"charger_integrations\""), a.find("\"sections\""));
  // 0.0 and 0 are different texts; widened single-precision steps.
  EXPECT_NE(a.find(R"x("min_set_current":{"group":"General","help":)x"), std::string::npos);
  // Keys next to each other in these fragments also prove that nothing sits between them: "min"
  // followed directly by "step" means no other key that sorts between the two.
  EXPECT_NE(a.find(R"x("min":0.0,"step":0.1,"title":"Min set current (A)")x"), std::string::npos);
  EXPECT_NE(a.find(R"x("current_update_interval":{"group":"Advanced Control Loop","min":0,)x"),
            std::string::npos);
  // A float 0.1 widened to double prints as 0.10000000149011612, and 0.001 as
  // 0.0010000000474974513. A step held as a double prints as plain 0.1, as in the 6553.5 fragment
  // below, so changing a number's C++ type changes the served text.
  EXPECT_NE(a.find(R"x("step_a":0.10000000149011612)x"), std::string::npos);
  EXPECT_NE(a.find(R"x("step_a":0.0010000000474974513)x"), std::string::npos);
  EXPECT_NE(a.find(R"x("max":6553.5,"min":0.1,"step":0.1)x"), std::string::npos);
  EXPECT_NE(a.find(R"x("max":100,"min":0,"step":1,"title":"Minimum home battery (%)")x"), std::string::npos);
  EXPECT_NE(a.find(R"x("value_type":"integer","values":[{"label":"AC output (ESS/load side)","value":0})x"),
            std::string::npos);
}

// Walks every descriptor: no member is null, `advanced` and `required` are
// only ever true. The capabilities are not descriptors: their one null is
// alfen's `current_range`.
void expect_clean(const json& v, const std::string& path) {
  if (v.is_object()) {
    for (const auto& [k, m] : v.items()) {
      EXPECT_FALSE(m.is_null()) << path << "." << k;
      if (k == "advanced" || k == "required") {
        // Comparing with a JSON true also rejects 1 and "true", because nlohmann does not convert
        // between types when comparing.
        EXPECT_EQ(m, json(true)) << path << "." << k;
      }
      // The path grows with each level, as in "sections.web.fields", so a failure names the exact
      // member.
      expect_clean(m, path + "." + k);
    }
  } else if (v.is_array()) {
    for (const auto& m : v) expect_clean(m, path + "[]");
  }
}

TEST(SettingsSchemaDocument, HoldsNoNullButAlfensRange) {
  const json doc = build_settings_schema();
  expect_clean(doc["sections"], "sections");
  for (const auto& [id, entry] : doc["charger_integrations"].items()) {
    const auto& range = entry["capabilities"]["current_range"];
    // Comparing two booleans checks both directions: alfen's range must be null, and every other
    // integration's must not be.
    EXPECT_EQ(range.is_null(), id == "alfen") << id;
    // The entry is copied because the document is const, and the range is removed so that alfen's
    // permitted null does not fail the walk.
    json rest = entry;
    rest["capabilities"].erase("current_range");
    expect_clean(rest, id);
  }
}

TEST(SettingsSchemaDocument, SectionsAndFieldCounts) {
  const json doc = build_settings_schema();
  ASSERT_EQ(doc.size(), 2u);
  const json& s = doc["sections"];
  // A count of 0 marks a section that is itself a single setting and has no "fields" member.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"product_metrics_enabled", 0},
      {"charger_integration", 14},
      {"controls", 12},
      {"logging", 8},
      {"poll_interval_ms", 0},
      {"pricing", 2},
      {"timezone", 0},
      {"updates", 7},
      {"web", 6},
      {"defaults", 2},
      {"device_instance", 0},
      {"modbus", 3},
      {"victron_gx", 4},
      {"evcs", 55},
      {"victron_mqtt", 6},
      {"persistence_path", 0},
      {"modbus_server", 4},
      {"position", 0},
      {"schedule", 1},
  };
  // Equal sizes, together with the lookup of each expected key below, rule out an extra section.
  ASSERT_EQ(s.size(), expected.size());
  for (const auto& [key, n] : expected) {
    // This has to stop the test on failure: indexing a const JSON object with an absent key is
    // undefined behaviour.
    ASSERT_TRUE(s.contains(key)) << key;
    EXPECT_EQ(s[key].value("fields", json::object()).size(), n) << key;
    EXPECT_EQ(s[key].contains("fields"), s[key]["type"] == "object") << key;
  }
  EXPECT_EQ(s.begin().key(), "charger_integration");
  EXPECT_EQ((--s.end()).key(), "web");
  EXPECT_EQ(s["schedule"]["fields"]["items"]["item"]["fields"].size(), 7u);
}

TEST(SettingsSchemaDocument, TimeZoneChoicesAreTheGeneratedTable) {
  const json values = build_settings_schema()["sections"]["timezone"]["values"];
  const auto names = config::timezone_names();
  ASSERT_EQ(values.size(), names.size());
  // Names are compared by index, so the order must match the table too, not just the set of names.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(values[i].get<std::string>(), names[i]);
  const std::set<std::string> set(values.begin(), values.end());
  for (const char* z : {"UTC", "Etc/UTC", "Europe/Kyiv", "Europe/Kiev", "America/Coyhaique"}) {
    EXPECT_TRUE(set.count(z)) << z;
  }
  EXPECT_FALSE(set.count("Factory"));
  // Gives a name's index in the list; a name that is not found gets the index one past the last.
  const auto pos = [&](const char* z) { return std::find(values.begin(), values.end(), z) - values.begin(); };
  // The order is by plain text, so "Etc/GMT+1" comes before "Etc/GMT+10", being its prefix.
  EXPECT_LT(pos("Etc/GMT+1"), pos("Etc/GMT+10"));
  EXPECT_EQ(values.front(), "Africa/Abidjan");
  EXPECT_EQ(values.back(), "Zulu");
}

TEST(SettingsSchemaDocument, IntegrationChoicesMatchTheIntegrations) {
  const json doc = build_settings_schema();
  const json& integrations = doc["charger_integrations"];
  const json& choices = doc["sections"]["charger_integration"]["fields"]["type"]["values"];
  ASSERT_EQ(integrations.size(), 9u);
  ASSERT_EQ(choices.size(), 9u);
  EXPECT_FALSE(integrations.contains("peblar_http"));
  // Unlike the sorted maps, the choices are an array and keep the order they were written in,
  // which is not alphabetical.
  EXPECT_EQ(choices.front()["value"], "dummy");
  EXPECT_EQ(choices.back()["value"], "easee_cloud");
  for (const auto& c : choices) {
    const std::string id = c["value"];
    ASSERT_TRUE(integrations.contains(id)) << id;
    EXPECT_EQ(integrations[id]["label"], c["label"]) << id;
  }
}

// A record of each integration that passes every check but its time
// limits, keyed by its tag.
std::vector<config::ChargerIntegration> records_with_time_limits() {
  namespace in = config::integration;
  // The time limits are left at their defaults here because the test overwrites them. Callers look
  // records up by tag, so their order does not matter, but an integration that states limits needs
  // a record.
  return {
      in::EaseeCloud{"me@example.com", "pw", "EH123456"},
      in::ZaptecCloud{"me@example.com", "pw", "c0ffee00-0000-4000-8000-000000000000"},
      in::BenderModbus{"10.0.0.5"},
      in::KebaModbus{"10.0.0.6"},
      in::WarpHttp{"http://10.0.0.3"},
      in::GoeHttp{"http://10.0.0.4"},
      in::PeblarModbus{"10.0.0.7"},
  };
}

// The time limits an integration's entry states are the ones a record of
// that integration is checked against: a value at a stated bound is taken,
// one past it is refused on its own field.
TEST(SettingsSchemaDocument, TimeLimitsShownAreTheLimitsChecked) {
  const json doc = build_settings_schema();
  const json& fields = doc["sections"]["charger_integration"]["fields"];
  std::set<std::string> with_limits;
  for (const auto& [tag, entry] : doc["charger_integrations"].items()) {
    SCOPED_TRACE(tag);
    const json& t = entry.value("timing", json());
    // An entry without "timing" reads as null and is skipped; the set compared at the end ensures
    // that no integration drops out this way unnoticed.
    if (t.is_null()) continue;
    with_limits.insert(tag);
    // The field's own bounds hold every integration's.
    for (const char* key : {"timeout_ms", "stale_after_ms"}) {
      // One pair of fields serves all integrations, so its range has to enclose each integration's
      // own: its minimum no higher, its maximum no lower.
      EXPECT_LE(fields[key]["min"].get<std::uint64_t>(), t[key]["min"].get<std::uint64_t>());
      EXPECT_GE(fields[key]["max"].get<std::uint64_t>(), t[key]["max"].get<std::uint64_t>());
    }
    const std::string name = tag;
    const auto records = records_with_time_limits();
    // The iterator points into the local vector, so that vector has to outlive every use of it
    // below.
    const auto base = std::find_if(records.begin(), records.end(),
                                   [&](const config::ChargerIntegration& r) { return r.tag() == name; });
    ASSERT_NE(base, records.end()) << "no record of " << tag;
    // Tries one pair of limits on a fresh copy of the record and returns the refused field's path,
    // or "" if accepted. The rest of the record is valid, so a refusal comes from the limits.
    auto refused_on = [&](std::uint64_t timeout, std::uint64_t stale) -> std::string {
      config::ChargerIntegration record = *base;
      std::visit(
          [&](auto& r) {
            // The visitor is compiled for every alternative of the variant, including any without
            // these fields, so the assignments must be guarded at compile time.
            if constexpr (requires { r.timeout_ms; }) {
              r.timeout_ms = timeout;
              r.stale_after_ms = stale;
            }
          },
          record.as_variant());
      auto r = config::validate_charger_integration(record);
      return r ? "" : r.error().field();
    };
    const auto tmin = t["timeout_ms"]["min"].get<std::uint64_t>();
    const auto tmax = t["timeout_ms"]["max"].get<std::uint64_t>();
    const auto smin = t["stale_after_ms"]["min"].get<std::uint64_t>();
    const auto smax = t["stale_after_ms"]["max"].get<std::uint64_t>();
    const bool relative = t["stale_after_ms"].value("at_least", "") == "timeout_ms";
    // The shortest timeout needs an age that meets both its own minimum and the timeout. With
    // minima of 500 and 100 the age tried is 500, not 100.
    EXPECT_EQ(refused_on(tmin, std::max(tmin, smin)), "");
    EXPECT_EQ(refused_on(tmax, smax), "");
    // Each refusal moves one value just past its bound and keeps the other at a bound, so the
    // reported field shows which limit applied. The values are unsigned: a minimum of 0 would wrap
    // to a huge number here.
    EXPECT_EQ(refused_on(tmin - 1, smax), "charger_integration.timeout_ms");
    EXPECT_EQ(refused_on(tmax + 1, smax), "charger_integration.timeout_ms");
    EXPECT_EQ(refused_on(tmin, smax + 1), "charger_integration.stale_after_ms");
    EXPECT_EQ(refused_on(tmin, smin - 1), "charger_integration.stale_after_ms");
    if (relative) {
      // This exercises the rule between the two fields: with a longest timeout of 10000 ms, an age
      // of 9999 ms is refused for being below the timeout.
      EXPECT_EQ(refused_on(tmax, tmax - 1), "charger_integration.stale_after_ms");
    }
  }
  EXPECT_EQ(with_limits, (std::set<std::string>{"bender_modbus", "easee_cloud", "goe_http", "keba_modbus",
                                                "peblar_modbus", "warp_http", "zaptec_cloud"}));
}

}  // namespace
}  // namespace corvane::web_schema
