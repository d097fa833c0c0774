// The report schema with its counting primitives and validation, and the
// dimension classes of new reports.
#include <gtest/gtest.h>

#include <limits>

#include "product_metrics/dimensions.hpp"
#include "product_metrics/helpers.hpp"
#include "product_metrics/report.hpp"
#include "product_metrics/transport.hpp"

namespace corvane::product_metrics::test {
namespace {

// The directory is removed on return. The report can outlive it because its dimensions are held as
// text, not as paths to the platform files.
Report valid_report() {
  testing::TempDir dir;
  return new_report(config::ChargerIntegration{}, no_gx(dir));
}

// Two limits act in turn: the addition stops at the largest 64-bit value, then the result is cut
// to 10,000,000.
TEST(Counting, SaturatesThenCaps) {
  Report r;
  increment(r, "polls", 0);
  EXPECT_EQ(r.counters.at("polls"), 0u);  // created also for 0
  set(r, "polls", 9'999'999);
  // 9,999,999 + 5 would be 10,000,004, one of the cases where the cap cuts into a single step.
  increment(r, "polls", 5);
  EXPECT_EQ(r.counters.at("polls"), 10'000'000u);
  increment(r, "polls", 1);
  EXPECT_EQ(r.counters.at("polls"), 10'000'000u);
  set(r, "stale_polls", std::numeric_limits<std::uint64_t>::max() - 1);
  // Plain addition would wrap to 8, which lies below the cap and would pass for a real count.
  increment(r, "stale_polls", 10);  // no wrap to a small value
  EXPECT_EQ(r.counters.at("stale_polls"), 10'000'000u);
  set(r, "anything", 7);  // set neither checks names nor caps
  EXPECT_EQ(r.counters.at("anything"), 7u);
}

// Every row changes a fresh valid report, so the verdict comes from that row's change alone. Rows
// on both sides of a limit pin the limit itself.
TEST(Validation, Table) {
  struct Case {
    const char* what;
    std::function<void(Report&)> change;
    bool valid;
  };
  // The set of dimension names is closed, so one too few, one too many and a renamed one all fail.
  // Values are checked as well: "eve" passes but "Eve" does not, a version needs three parts, and
  // firmware takes two or the word "unknown".
  const Case cases[] = {
      {"fresh report", [](Report&) {}, true},
      {"no counters at all", [](Report& r) { r.counters.clear(); }, true},
      {"10 dimensions", [](Report& r) { r.dimensions.erase("model"); }, false},
      {"12 dimensions", [](Report& r) { r.dimensions["colour"] = "red"; }, false},
      {"a renamed dimension", [](Report& r) { r.dimensions.erase("model"), r.dimensions["modell"] = "eve"; },
       false},
      {"model Eve", [](Report& r) { r.dimensions["model"] = "Eve"; }, false},
      {"model eve", [](Report& r) { r.dimensions["model"] = "eve"; }, true},
      {"version 0.66.107-rc1", [](Report& r) { r.dimensions["version"] = "0.66.107-rc1"; }, false},
      {"version 1.2", [](Report& r) { r.dimensions["version"] = "1.2"; }, false},
      {"version 1000.1.1", [](Report& r) { r.dimensions["version"] = "1000.1.1"; }, false},
      {"firmware 3.70", [](Report& r) { r.dimensions["firmware"] = "3.70"; }, true},
      {"firmware 3.70.1", [](Report& r) { r.dimensions["firmware"] = "3.70.1"; }, false},
      {"venus_version unknown", [](Report& r) { r.dimensions["venus_version"] = "unknown"; }, true},
      {"schema_version 2", [](Report& r) { r.schema_version = 2; }, false},
      {"upper-case id",
       [](Report& r) {
         // std::toupper needs a value in the range of unsigned char; a negative char would be
         // undefined behaviour.
         for (auto& c : r.report_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"version-1 id", [](Report& r) { r.report_id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"; }, false},
      {"id without hyphens", [](Report& r) { std::erase(r.report_id, '-'); }, false},
      {"id in braces", [](Report& r) { r.report_id = "{" + r.report_id + "}"; }, false},
      {"bucket sum 6 with polls 5",
       [](Report& r) {
         // A poll lands in at most one duration bucket, so the buckets together cannot exceed
         // polls: 3 + 3 = 6 is more than 5.
         r.counters = {{"polls", 5}, {"poll_under_100ms", 3}, {"poll_under_500ms", 3}};
       },
       false},
      {"bucket sum 5 with polls 5",
       [](Report& r) {
         // Equal is allowed: 2 + 3 = 5, every poll having had a duration.
         r.counters = {{"polls", 5}, {"poll_under_100ms", 2}, {"poll_under_500ms", 3}};
       },
       true},
      {"mode_auto 2",
       [](Report& r) {
         // mode_auto is a mark of 0 or 1 per report, so 2 fails even though there were 5 polls.
         r.counters = {{"polls", 5}, {"mode_auto", 2}};
       },
       false},
      {"auto_phase_switch 2",
       [](Report& r) {
         r.counters = {{"auto_phase_switch", 2}};
       },
       false},
      {"observed_minutes 10080",
       [](Report& r) {
         // 10,080 minutes are seven days, the same limit at which the observed milliseconds stop.
         r.counters = {{"observed_minutes", 10080}};
       },
       true},
      {"observed_minutes 10081",
       [](Report& r) {
         r.counters = {{"observed_minutes", 10081}};
       },
       false},
      {"unknown counter",
       [](Report& r) {
         r.counters = {{"charges", 1}};
       },
       false},
      {"stale above polls",
       [](Report& r) {
         // Stale polls are a part of all polls and so cannot outnumber them.
         r.counters = {{"polls", 1}, {"stale_polls", 2}};
       },
       false},
      {"error without polls",
       [](Report& r) {
         // Status errors are counted while observing a poll, so one without any poll is a
         // contradiction.
         r.counters = {{"error_config_recovery", 1}};
       },
       false},
      {"control sum above polls",
       [](Report& r) {
         // Neither count is above 3 alone, but 2 + 2 = 4 is: a poll has one kind of control, so
         // the sum is what is limited.
         r.counters = {{"polls", 3}, {"control_manual", 2}, {"control_gx", 2}};
       },
       false},
      {"setup counts need no polls",
       [](Report& r) {
         // Setup counts are recorded outside polling, so the limits tied to polls do not apply to
         // them.
         r.counters = {{"setup_account_errors", 100}};
       },
       true},
      {"counter above the maximum",
       [](Report& r) {
         // One above the value at which increment stops. set does not cap, so validation has to
         // catch this.
         r.counters = {{"update_failed", 10'000'001}};
       },
       false},
  };
  for (const auto& c : cases) {
    Report r = valid_report();
    c.change(r);
    EXPECT_EQ(ReportSchema::validate(r), c.valid) << c.what;
  }
}

// Surrounding white space and a single lower-case "v" are dropped, then two or three numeric parts
// are accepted and the first two kept. Anything else gives "unknown" and not a partial result:
// four parts, a letter, an empty part or a number of four digits.
TEST(Dimensions, VersionFamilies) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"v3.70", "3.70"},   {"3.70.1", "3.70"},    {" 3.70\n", "3.70"},   {"1.2.3.4", "unknown"},
      {"3.7a", "unknown"}, {"1234.5", "unknown"}, {"", "unknown"},       {"V3.70", "unknown"},
      {"3", "unknown"},    {"3..1", "unknown"},   {"vv3.70", "unknown"},
  };
  for (const auto& [text, family] : cases) EXPECT_EQ(parse_version_family(text), family) << text;
}

// No name at all is "unknown", while a name that matches no class, even an empty one, is "other".
// The order of the checks matters: "Eve Single P30" also contains P30 but must be "eve".
TEST(Dimensions, ModelClasses) {
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {std::nullopt, "unknown"},  {"Eve Single P30", "eve"},
      {"KEBA P30 x", "p30"},      {"KC-P40", "p40"},
      {"WARP2 Charger", "warp2"}, {"WARP3", "warp3"},
      {"go-eCharger", "goe"},     {"goe charger", "other"},
      {"Peblar Home", "peblar"},  {"", "other"},
      {"Bender CC613", "other"},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(model_class(text), cls) << text.value_or("<none>");
}

TEST(Dimensions, NewReportsDescribeThePlatform) {
  testing::TempDir dir;
  const config::ChargerIntegration keba{config::integration::KebaModbus{}};
  // The version file alone does not make a GX.
  dir.write("version", "v3.70\r\n20240501\n");
  // The machine file is still absent, so the version file is disregarded and the platform stays
  // "linux".
  Report r = new_report(keba, Platform{dir / "machine", dir / "version"});
  EXPECT_TRUE(ReportSchema::validate(r));
  // The eleven names that validation insists on; rows with 10 and 12 fail in the table above.
  EXPECT_EQ(r.dimensions.size(), 11u);
  EXPECT_EQ(r.dimensions.at("platform"), "linux");
  EXPECT_EQ(r.dimensions.at("venus_version"), "unknown");
  EXPECT_EQ(r.dimensions.at("adapter"), "keba_modbus");
  EXPECT_EQ(r.dimensions.at("channel"), "stable");
  EXPECT_EQ(r.dimensions.at("architecture"), build_architecture());
  EXPECT_EQ(r.dimensions.at("model"), "unknown");
  EXPECT_TRUE(r.counters.empty());

  dir.write("machine", "einstein\n");
  // The platform files are looked at on each call, so the new machine file now counts. Of the
  // version file the first line is used, without its line ending and without the date below it.
  r = new_report(keba, Platform{dir / "machine", dir / "version"});
  EXPECT_EQ(r.dimensions.at("platform"), "venus");
  EXPECT_EQ(r.dimensions.at("venus_version"), "3.70");
  // A GX whose version file is missing still gets a report; just the version is "unknown".
  EXPECT_EQ(new_report(keba, Platform{dir / "machine", dir / "missing"}).dimensions.at("venus_version"),
            "unknown");
  EXPECT_EQ(new_report(config::ChargerIntegration{config::integration::Dummy{}}, no_gx(dir))
                .dimensions.at("adapter"),
            "demo");

  // The following report describes the same installation under a new id, so the dimensions carry
  // over unchanged.
  Report next = next_report(r);
  EXPECT_NE(next.report_id, r.report_id);
  EXPECT_EQ(next.dimensions, r.dimensions);
  EXPECT_TRUE(ReportSchema::validate(next));
}

// Compact means no spaces or line breaks, which lets the test compare the exact start of the text.
TEST(Upload, BodyIsCompactInTheFixedOrder) {
  Report r = valid_report();
  r.counters = {{"polls", 2}, {"mode_auto", 1}};
  const std::string body = upload_body(r);
  EXPECT_EQ(body.find(R"({"schema_version":1,"report_id":")"), 0u) << body;
  EXPECT_LT(body.find("\"dimensions\""), body.find("\"counters\""));
  // Counters come out sorted by name, not in the order given above. The second closing brace ends
  // the body, so "counters" is its last key.
  EXPECT_NE(body.find(R"("counters":{"mode_auto":1,"polls":2}})"), std::string::npos) << body;
}

}  // namespace
}  // namespace corvane::product_metrics::test
