// The support bundle: the document's order and form, the context without
// addresses or credentials, the diagnostics, the logs section, and the
// small rules (observed phases, snapshot age).
#include "web/logs/support_bundle.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "web/logs/redaction.hpp"
#include "web/logs/support_context.hpp"
#include "web_logs/web_logs_support.hpp"
#include "web_logs/zip_support.hpp"

namespace corvane::web::logs {
namespace {

using nlohmann::ordered_json;

// Currents decide first: one phase clearly loaded gives 1, two or three give 3. The sign does not
// matter (-6 A counts as loaded) and NaN counts as no load. When no current is large enough, as
// with three times 0.5 A, an applied 1 or 3 is taken; an applied 0 or 2 falls back to the desired
// count, where 3 gives 3 and 1 or 2 gives 1.
TEST(ObservedActivePhases, CurrentsThenCounts) {
  struct Case {
    std::array<double, 3> currents;
    std::uint8_t applied, desired, expected;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {{0.2, 0.3, 0.4}, 2, 3, 3}, {{6, 0, 0}, 3, 3, 1},       {{6, 6, 0}, 1, 1, 3},     {{6, 6, 6}, 1, 1, 3},
      {{-6, 0, 0}, 3, 3, 1},      {{0.5, 0.5, 0.5}, 1, 3, 1}, {{nan, nan, 7}, 3, 3, 1}, {{0, 0, 0}, 3, 1, 3},
      {{0, 0, 0}, 0, 3, 3},       {{0, 0, 0}, 0, 1, 1},       {{0, 0, 0}, 2, 2, 1},     {{0, 0, 0}, 2, 3, 3},
  };
  for (const auto& c : cases) {
    // The cast to int makes the stream print a number; a std::uint8_t would be printed as a
    // character.
    EXPECT_EQ(observed_active_phases(c.currents, c.applied, c.desired), c.expected)
        << c.currents[0] << "," << c.currents[1] << "," << c.currents[2] << " applied " << int(c.applied);
  }
}

TEST(SnapshotAge, InvalidOrFutureIsZero) {
  // The half second shows that the age keeps milliseconds: from 10:00:00 it is 1500, and from
  // 09:00:00 it is 3,600,000 + 1500 = 3601500.
  const auto now = *core::parse_rfc3339("2026-03-14T10:00:01.500+00:00");
  EXPECT_EQ(snapshot_age_ms("2026-03-14T10:00:00+00:00", now), 1500u);
  EXPECT_EQ(snapshot_age_ms("2026-03-14T09:00:00Z", now), 3601500u);
  // Half a second ahead of now: the age stops at 0 instead of wrapping round to a huge unsigned
  // number.
  EXPECT_EQ(snapshot_age_ms("2026-03-14T10:00:02+00:00", now), 0u);
  EXPECT_EQ(snapshot_age_ms("yesterday", now), 0u);
  EXPECT_EQ(snapshot_age_ms("", now), 0u);
}

// The log goes between the quotes of the "content" of "logs" in the
// document as it is written; a document of any other form has no place for
// it (the bundle is refused), also where another member's text looks like
// an empty content.
TEST(LogContentSplice, OnlyInTheDocumentsOwnForm) {
  LogsSection logs;
  logs.configured_path = "/data/log";
  logs.content = "";
  ordered_json doc = {{"context", {{"note", "\"content\": \"\""}}}};
  doc["logs"] = write_logs_section(logs);
  // Both forms of the member that follows the content: null, and a string whose newline and
  // parentheses must not disturb the search for the place.
  for (const auto& error : {ordered_json(nullptr), ordered_json("Read failed\n(os error 5)")}) {
    doc["logs"]["error"] = error;
    auto text = doc.dump(2);
    const auto at = log_content_splice(text);
    ASSERT_TRUE(at) << text;
    // What is inserted must already be escaped for JSON: this is a, a backslash, n and b, which
    // the parser turns back into a newline.
    text.insert(*at, "a\\nb");
    // Parsing again shows that the text is still valid JSON and that the insertion landed in the
    // log's content, not in the note.
    const auto back = ordered_json::parse(text);
    EXPECT_EQ(back["logs"]["content"], "a\nb");
    EXPECT_EQ(back["context"]["note"], "\"content\": \"\"");
  }
  ordered_json logs_not_last = doc;
  logs_not_last["after"] = {{"content", ""}};
  ordered_json content_last = doc;
  // An ordered_json keeps the order of insertion, so erasing the member and setting it again moves
  // it behind "error".
  content_last["logs"].erase("content");
  content_last["logs"]["content"] = "";
  ordered_json content_nested = {{"logs", {{"inner", doc["logs"]}}}};
  const std::pair<const char*, std::string> changed[] = {
      {"logs not the last member", logs_not_last.dump(2)},
      {"content not before error", content_last.dump(2)},
      {"logs one level deeper", content_nested.dump(2)},
      {"indented by 4", doc.dump(4)},
      {"compact", doc.dump()},
      {"no logs", ordered_json{{"context", doc["context"]}}.dump(2)},
  };
  for (const auto& [name, text] : changed) EXPECT_FALSE(log_content_splice(text)) << name;
}

class SupportBundleTest : public testing::LogRouteTest {
 protected:
  // Each call asks for a new bundle, so a test can change the driver's state and call again to see
  // the effect. The checks are EXPECT and not ASSERT because an ASSERT returns without a value,
  // which a function returning a string does not allow.
  std::string document_text() {
    const auto r = await(support_bundle(app(), get("/api/logs/support-bundle"), clock));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.headers.get("content-type"), "application/zip");
    EXPECT_EQ(r.headers.get("content-disposition"), "attachment; filename=\"corvane-support-bundle.zip\"");
    const auto entry = testing::read_single_entry_zip(body_of(r));
    EXPECT_EQ(entry.name, "corvane-support-bundle.json");
    return entry.data;
  }
  // Parsed as ordered_json because plain json would sort the members and hide the order they were
  // written in.
  ordered_json document() { return ordered_json::parse(document_text()); }
};

TEST_F(SupportBundleTest, DocumentOrderAndForm) {
  const auto text = document_text();
  // Checked on the raw text, since the indentation and line breaks are lost once it is parsed.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 3,\n  \"app\": {\n    \"name\": \"corvane\",\n"));
  EXPECT_TRUE(text.ends_with("\n}"));
  const auto doc = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The whole list is compared, so a member added, dropped or moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "app", "privacy", "correlation", "context",
                                            "snapshot", "diagnostics", "logs"}));
  EXPECT_EQ(doc["app"]["version"], "0.66.107");
  EXPECT_EQ(
      doc["privacy"].dump(),
      R"({"redacted":true,"note":"Exported support bundles redact paths, emails, secrets, and full device identifiers."})");
  EXPECT_EQ(doc["correlation"]["generated_at"], "2024-05-01T12:00:00+00:00");
  EXPECT_TRUE(doc["snapshot"].is_object());
  // Sorted keys at every depth of the three in-memory blocks.
  std::function<void(const ordered_json&)> sorted = [&](const ordered_json& v) {
    if (v.is_object()) {
      std::string prev;
      bool first = true;
      for (const auto& [k, child] : v.items()) {
        EXPECT_TRUE(first || prev < k) << prev << " before " << k;
        prev = k;
        first = false;
        sorted(child);
      }
    } else if (v.is_array()) {
      for (const auto& child : v) sorted(child);
    }
  };
  // The logs section is left out: its members have a fixed order that is not alphabetical, with
  // "content" directly before "error", and the log splice depends on that.
  sorted(doc["context"]);
  sorted(doc["snapshot"]);
  sorted(doc["diagnostics"]);
}

// The archive's entry is dated when the bundle was made, as the
// installation's clock shows it, not at the zip format's first day.
TEST_F(SupportBundleTest, EntryDatedWhenMadeInTheInstallationsZone) {
  state()->config.timezone = "Europe/Berlin";  // the clock's 12:00 UTC is 14:00 there in May
  const auto r = await(support_bundle(app(), get("/api/logs/support-bundle"), clock));
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto entry = testing::read_single_entry_zip(body_of(r));
  // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 44,
  // 5 and 1 for 1 May 2024.
  EXPECT_EQ(entry.dos_date, ((2024 - 1980) << 9) | (5 << 5) | 1);
  // The hour starts at bit 11; minutes and seconds are zero here. A 12 would mean that the time
  // was left in UTC.
  EXPECT_EQ(entry.dos_time, 14 << 11);
}

TEST_F(SupportBundleTest, ContextKeepsNoAddressOrCredential) {
  {
    // The inner scope ends the life of rt before document() has the driver's state read for the
    // bundle.
    auto rt = state();
    auto& c = rt->config;
    // Both addresses start with 192.168.77, so the one search for that prefix at the end finds
    // either of them, wherever it might appear.
    c.modbus.ip = "192.168.77.10";
    c.victron_gx.ip = "192.168.77.11";
    c.logging.web_level = "WARN";
  }
  const auto doc = document();
  const auto& ctx = doc["context"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx.items()) keys.push_back(k);
  // The list is complete on purpose: a new context member fails here until someone has decided
  // that it may leave the installation.
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_mode_type", "charger_integration", "charger_modbus",
                                            "controls", "evcs_modbus_enabled", "evcs_phase", "logging",
                                            "platform", "poll_interval_ms", "schedule", "timezone",
                                            "victron_gx", "victron_mqtt"}));
  // A list of what is allowed, not of what is required: a missing member passes, an unlisted one
  // such as an address fails.
  for (const auto& [k, v] : ctx["charger_integration"].items()) {
    EXPECT_TRUE(k == "type" || k == "port" || k == "model" || k == "authorize" || k == "timeout_ms" ||
                k == "meter_index" || k == "stale_after_ms" || k == "smart_charging_light")
        << k;
  }
  // Comparing the whole object also shows that the address set above was dropped rather than
  // masked.
  EXPECT_EQ(ctx["charger_modbus"].dump(), R"({"port":502,"socket_id":1,"station_id":200})");
  EXPECT_EQ(ctx["victron_gx"].dump(), R"({"enabled":false,"port":502,"unit_id":100})");
  EXPECT_EQ(ctx["victron_mqtt"].dump(), R"({"enabled":false,"management_enabled":false})");
  EXPECT_EQ(ctx["logging"].dump(), R"({"file_level":null,"level":"INFO","web_level":"WARN"})");
  EXPECT_EQ(ctx["platform"]["os"], "linux");
  // The search runs over the serialized text and so reaches every depth. The quotes round the
  // names keep "port" or a longer name from matching by accident; the address prefix has none, as
  // it may stand inside a longer value.
  const auto all = ctx.dump();
  for (const char* word : {"\"ip\"", "\"host\"", "\"url\"", "\"username\"", "\"password\"", "\"token\"",
                           "\"charger_id\"", "192.168.77"}) {
    EXPECT_EQ(all.find(word), std::string::npos) << word;
  }
}

TEST_F(SupportBundleTest, Diagnostics) {
  // Makes a fresh bundle at each call, so it shows the state as the block before it left it.
  auto phase_switch = [&] { return document()["diagnostics"]["phase_switch"].dump(); };
  EXPECT_TRUE(document()["diagnostics"]["alfen_current_setpoint"].is_null());
  {
    auto rt = state();
    // Too small to count as load, so the two applied phases fall back to the desired 3, and 3 is
    // what is observed below.
    rt->measurements.currents_a = {0.2, 0.3, 0.4};
    rt->applied_phases = driver::AppliedPhases::Two;
    rt->desired_phases = 3;
    rt->phase_support = driver::PhaseSupport::Proven;
    // An armed switch is reported as "pending_target", while a write under way is reported as
    // "switching_to"; the two halves of this test show one each.
    rt->switching.armed = true;
    rt->switching.target = 1;
  }
  EXPECT_EQ(
      phase_switch(),
      R"({"applied_phases":2,"desired_phases":3,"observed_active_phases":3,"pending_target":1,"support_probe":true,"switching_to":null})");
  {
    auto rt = state();
    rt->measurements.currents_a = {6, 0, 0};
    // The target of 1 stays set, yet "pending_target" becomes null: it is reported only while the
    // switch is armed.
    rt->switching.armed = false;
    rt->switching.write_pending = true;
    rt->switching.write_pending_target = 3;
    // Unproven support is written as null, not as false; only the proven case gives true.
    rt->phase_support = driver::PhaseSupport::Unproven;
    rt->setpoint_received_at = clock->now_utc();
    rt->measurements.setpoint.actual_applied_current_a = 10.5;
    // JSON has no NaN, so an unknown current must come out as null, as the requested current does,
    // which is not set here.
    rt->measurements.setpoint.safe_current_a = std::nan("");
    rt->measurements.setpoint.valid_time_s = 60;
    rt->measurements.setpoint.setpoint_accounted = true;
  }
  EXPECT_EQ(
      phase_switch(),
      R"({"applied_phases":2,"desired_phases":3,"observed_active_phases":1,"pending_target":null,"support_probe":null,"switching_to":3})");
  EXPECT_EQ(
      document()["diagnostics"]["alfen_current_setpoint"].dump(),
      R"({"actual_applied_current_a":10.5,"observed_at":"2024-05-01T12:00:00+00:00","requested_current_a":null,"safe_current_a":null,"setpoint_accounted":true,"valid_time_s":60})");
}

TEST_F(SupportBundleTest, LogsSection) {
  EXPECT_EQ(
      document()["logs"].dump(),
      R"({"configured_path":"<redacted-path>/corvane.log","resolved_path":null,"modified_at":null,"size_bytes":null,"truncated":false,"content":null,"error":"Log file not available"})");

  // One line with an email, an address and a serial number, repeated past 5 MiB so that the file
  // is larger than what the bundle takes of it.
  const std::string line = "t  INFO corvane: owner@example.com from 10.0.0.42 serial=ABCDEFGH\n";
  std::string text;
  while (text.size() < 5u * 1024 * 1024) text += line;
  // The configured name is corvane.log; the dated file beside it is the one found and reported as
  // the resolved path.
  const auto file = dir.write("corvane.2026-03-14.log", text);
  const auto logs = document()["logs"];
  EXPECT_EQ(logs["resolved_path"], "<redacted-path>/corvane.2026-03-14.log");
  // The size is that of the whole file, even though the content is cut.
  EXPECT_EQ(logs["size_bytes"], text.size());
  EXPECT_EQ(logs["truncated"], true);
  EXPECT_TRUE(logs["error"].is_null());
  // The file's time comes from the file system and not from the fake clock, so only its UTC form
  // can be checked.
  EXPECT_TRUE(logs["modified_at"].get<std::string>().ends_with("+00:00"));
  const auto content = logs["content"].get<std::string>();
  EXPECT_EQ(content.find("owner@example.com"), std::string::npos);
  EXPECT_EQ(content.find("10.0.0.42"), std::string::npos);
  EXPECT_EQ(content.find("ABCDEFGH"), std::string::npos);
  // Redaction keeps enough to tell entries apart, the last octet and the last four characters, and
  // leaves the rest of the line as it was.
  EXPECT_NE(content.find(
                "t  INFO corvane: <redacted:email> from <ipv4:last_octet=42> serial=<redacted:last4=EFGH>\n"),
            std::string::npos);

  std::filesystem::permissions(file, std::filesystem::perms::none);
  if (::access(file.c_str(), R_OK) != 0) {  // not when the tests run as root
    const auto unreadable = document()["logs"];
    EXPECT_TRUE(unreadable["content"].is_null());
    EXPECT_EQ(unreadable["truncated"], false);
    // A file that is found but cannot be read gives the system's error, distinct from the "Log
    // file not available" of a missing one.
    EXPECT_EQ(unreadable["error"], "Permission denied (os error 13)");
  }
}

// The content is made a block of the log at a time into the archive; it is
// the window's text redacted whole, also where a quoted secret runs on over
// many lines and block ends, with invalid bytes and control characters
// written as the JSON writer writes them.
TEST_F(SupportBundleTest, ContentMadeABlockAtATimeIsTheWindowRedactedWhole) {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) {
    // The changing number gives nearly every line its own text, so a block lost, repeated or out
    // of place would show; the remainder keeps the octet within 0 to 249.
    text +=
        "t" + std::to_string(i) + "  INFO corvane: from 10.0.0." + std::to_string(i % 250) + " \x01\t'q'\n";
    // Over twice a block of lines.
    if (i == 100) text += "t  WARN corvane: password: \"opened\n";
    if (i == 3000) text += "still secret\" owner@example.com \xff\xfe done\n";
  }
  dir.write("corvane.2026-03-14.log", text);
  const auto logs = document()["logs"];
  // Nothing was cut, so the window is the whole file and can be compared with the text above.
  EXPECT_EQ(logs["truncated"], false);
  EXPECT_TRUE(logs["error"].is_null());
  const auto content = logs["content"].get<std::string>();
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both texts, hundreds of
  // kilobytes, on a failure.
  EXPECT_TRUE(content == redact_support_text(utf8_lossy(text)));
  // Needed beside the comparison: if the redaction itself let the secret through, both sides would
  // contain it and still be equal.
  EXPECT_EQ(content.find("still secret"), std::string::npos);
}

}  // namespace
}  // namespace corvane::web::logs
