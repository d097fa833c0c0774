/*
 * Exercises the list of completed sessions: its JSON file, the loading that turns a file back into
 * records, and the recording that updates, prunes and saves the list. Most tests build records
 * with end times counted back from one fixed moment, then compare the ids that remain and their
 * order. The current time is an argument of record_completed_session, so a wrong clock is tested
 * simply by passing another time. The last test covers how a live session becomes a record and
 * where its price source comes from.
 */
#include "session/history.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/rfc3339.hpp"
#include "persistence/log_recorder.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace corvane::session {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using testing::LogRecorder;
using testing::TempDir;

// A text that does not parse fails the expectation but still gives a default time, so callers need
// no check of their own.
ports::UtcTime at(std::string_view text) {
  auto t = core::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(ports::UtcTime{});
}

const ports::UtcTime kNow = at("2024-05-01T12:00:00Z");

// A valid record that ended `ago` before kNow and lasted an hour.
CompletedSessionRecord ended(std::string id, ports::Duration ago) {
  CompletedSessionRecord r;
  r.id = std::move(id);
  // A negative `ago` puts the end after kNow: -days(1) gives 2024-05-02T12:00:00Z. The clock tests
  // use this.
  r.end_time = kNow - std::chrono::duration_cast<ports::UtcTime::duration>(ago);
  r.start_time = r.end_time - 1h;
  // The figures agree with each other: 4.0 from PV plus 6.5 from the grid is 10.5 kWh, which is
  // 10500 W over the one hour.
  r.energy_delivered_kwh = 10.5;
  r.pv_energy_delivered_kwh = 4.0;
  r.grid_energy_delivered_kwh = 6.5;
  r.cost = 1.95;
  r.peak_power_w = 11000;
  r.average_power_w = 10500;
  r.price_source = "static";
  return r;
}

// Keeps the stored order, so comparing ids checks sorting as well as membership.
std::vector<std::string> ids(const SessionHistory& h) {
  std::vector<std::string> out;
  for (const auto& s : h.sessions) out.push_back(s.id);
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Loading is given only the directory, so this name has to match the one load_session_history
  // looks for.
  std::filesystem::path file() const { return dir / "sessions.json"; }
  // A history over the test directory holding `records` as given.
  SessionHistory with(std::vector<CompletedSessionRecord> records) const {
    // Nothing is sorted or validated here, which lets a test put records into a file that loading
    // must then drop.
    SessionHistory h;
    h.sessions = std::move(records);
    h.path = file();
    return h;
  }
  std::string text_of(std::vector<CompletedSessionRecord> records) const {
    return serialize_session_history(with(std::move(records))).value();
  }

  TempDir dir;
  LogRecorder logs;
  logging::LogContext log{"session"};
};

TEST_F(HistoryTest, FileLayoutHasTheRecordKeysInOrderAndNullForAbsentCost) {
  auto r = ended("s-1", 0s);
  r.start_time = at("2024-05-01T10:00:00.250Z");
  // An absent cost is written as null rather than left out, and the round trip below must bring it
  // back as absent for the records to compare equal.
  r.cost.reset();
  r.saved_cost = 0.6;
  EXPECT_EQ(text_of({r}),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"id\": \"s-1\",\n"
            "      \"start_time\": \"2024-05-01T10:00:00.250Z\",\n"
            "      \"end_time\": \"2024-05-01T12:00:00Z\",\n"
            "      \"energy_delivered_kwh\": 10.5,\n"
            "      \"pv_energy_delivered_kwh\": 4.0,\n"
            "      \"grid_energy_delivered_kwh\": 6.5,\n"
            "      \"cost\": null,\n"
            "      \"saved_cost\": 0.6,\n"
            "      \"peak_power_w\": 11000.0,\n"
            "      \"average_power_w\": 10500.0,\n"
            "      \"price_source\": \"static\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(text_of({}), "{\n  \"schema_version\": 1,\n  \"sessions\": []\n}");

  dir.write("sessions.json", text_of({r}));
  auto loaded = load_session_history(dir.path());
  ASSERT_EQ(loaded.sessions.size(), 1u);
  EXPECT_EQ(loaded.sessions[0], r);
  EXPECT_EQ(loaded.path, file());
}

// A session whose energy was summed from power readings carries the marker;
// a record without it (every metered one, every older file) reads as metered.
TEST_F(HistoryTest, OnlyAnEstimatedSessionCarriesItsMarker) {
  auto estimated = ended("est", 0s);
  estimated.energy_estimated = true;
  const auto metered = ended("met", 1h);
  const auto text = text_of({metered, estimated});
  // The marker has to be the last key, right after price_source and before the closing brace.
  EXPECT_NE(text.find("\"price_source\": \"static\",\n      \"energy_estimated\": true\n    }"),
            std::string::npos)
      << text;
  // First and last occurrence coincide, so the key appears once in the file and the metered record
  // has none.
  EXPECT_EQ(text.find("energy_estimated"), text.rfind("energy_estimated")) << text;

  dir.write("sessions.json", text);
  auto loaded = load_session_history(dir.path());
  ASSERT_EQ(loaded.sessions.size(), 2u);
  EXPECT_EQ(loaded.sessions[0], metered);
  EXPECT_EQ(loaded.sessions[1], estimated);

  auto spelled_out = text;
  // The marker's value is the only "true" in the text. An explicit false must load the same as a
  // missing marker.
  spelled_out.replace(spelled_out.find("true"), 4, "false");
  dir.write("sessions.json", spelled_out);
  EXPECT_FALSE(load_session_history(dir.path()).sessions[1].energy_estimated);
}

TEST_F(HistoryTest, DamagedOrForeignFilesStartEmpty) {
  const std::string good = text_of({ended("a", 1h)});
  std::string without_source = good;
  // The 32 characters are the comma, the line break, six spaces and the whole price_source entry
  // with its value \"static\", so what remains is still valid JSON that lacks one key.
  without_source.erase(without_source.find(",\n      \"price_source\""), 32);
  // In turn: another schema number, no sessions key, no price_source, a malformed time, text after
  // the end, a repeated key, invalid UTF-8 under an unknown key, a number as the marker, and an
  // empty file.
  const std::vector<std::string> files = {
      std::string(good).replace(good.find("\"schema_version\": 1"), 19, "\"schema_version\": 2"),
      R"({"schema_version": 1})",
      without_source,
      std::string(good).replace(good.find("2024-05-01T11"), 13, "2024-05-01X11"),
      good + "x",
      std::string(good).insert(1, "\"schema_version\": 1,"),
      std::string(good).insert(1, "\"junk\": \"\xff\","),
      std::string(good).replace(good.find("\"price_source\""), 14,
                                "\"energy_estimated\": 1, \"price_source\""),
      "",
  };
  for (const auto& f : files) {
    dir.write("sessions.json", f);
    auto h = load_session_history(dir.path());
    EXPECT_TRUE(h.sessions.empty()) << f;
    // The empty history still carries its path and the current schema, so sessions recorded later
    // can be saved.
    EXPECT_EQ(h.path, file());
    EXPECT_EQ(h.schema_version, kSessionHistorySchema);
  }
  std::filesystem::remove(file());
  EXPECT_TRUE(load_session_history(dir.path()).sessions.empty());

  // Above 1 MiB the file is not read at all, even when it is valid.
  std::string big = good;
  // The padding alone is as long as the limit, so together with the rest the file is over it.
  big.insert(1, "\"pad\": \"" + std::string(kMaxHistoryFileBytes, 'x') + "\",");
  dir.write("sessions.json", big);
  EXPECT_TRUE(load_session_history(dir.path()).sessions.empty());
  // None of the loads above, rejected or missing, leaves a log line.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(HistoryTest, LoadDropsInvalidRecordsAndSortsStablyByEndTime) {
  auto negative = ended("negative", 3h);
  negative.energy_delivered_kwh = -0.5;
  auto backwards = ended("backwards", 3h);
  backwards.start_time = backwards.end_time + 1s;
  auto late = ended("late", 1h);
  auto tie1 = ended("tie1", 2h);
  auto tie2 = ended("tie2", 2h);
  // tie1 and tie2 both end at 10:00 and late at 11:00. Once the two invalid records are gone, the
  // ties must keep their file order and late moves to the end.
  dir.write("sessions.json", text_of({late, negative, tie1, backwards, tie2}));
  EXPECT_EQ(ids(load_session_history(dir.path())), (std::vector<std::string>{"tie1", "tie2", "late"}));
}

TEST_F(HistoryTest, RecordingAddsReplacesOrIgnores) {
  auto h = with({});
  auto a = ended("a", 2h);
  record_completed_session(h, a, kNow, log);
  ASSERT_EQ(ids(h), std::vector<std::string>{"a"});
  // Only the owner may read or write the saved file.
  EXPECT_EQ(testing::mode_of(file()), 0600u);
  EXPECT_EQ(load_session_history(dir.path()).sessions, h.sessions);

  // An identical repeat does not rewrite the file.
  std::filesystem::remove(file());
  // The file was just removed, so a rewrite would show as the file existing again.
  record_completed_session(h, a, kNow, log);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The same id with another cost replaces the record in place.
  auto b = ended("b", 1h);
  record_completed_session(h, b, kNow, log);
  a.cost = 2.5;
  record_completed_session(h, a, kNow, log);
  EXPECT_EQ(ids(h), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.sessions[0].cost, 2.5);
  // The replacement must reach the file too, not only the list in memory.
  EXPECT_EQ(load_session_history(dir.path()).sessions, h.sessions);

  // Invalid records are not recorded.
  const std::vector<std::function<void(CompletedSessionRecord&)>> faults = {
      [](auto& r) { r.peak_power_w = -1; },
      [](auto& r) { r.cost = std::numeric_limits<double>::infinity(); },
      [](auto& r) { r.average_power_w = std::nan(""); },
      [](auto& r) { r.start_time = r.end_time + 1ns; },
  };
  // Each fault breaks one rule in an otherwise valid record: a negative power, an infinite cost, a
  // NaN average, and a start one nanosecond after the end.
  for (const auto& breaks : faults) {
    auto bad = ended("bad", 0s);
    breaks(bad);
    record_completed_session(h, bad, kNow, log);
  }
  EXPECT_EQ(ids(h), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryTest, RetentionByCountKeepsTheNewest400) {
  std::vector<CompletedSessionRecord> full;
  // s0 ended 400 hours before kNow and s399 one hour before, so the list is oldest first. 400
  // hours is under 17 days, which keeps the age limit out of this test.
  for (int i = 0; i < 400; ++i) full.push_back(ended("s" + std::to_string(i), std::chrono::hours(400 - i)));
  auto h = with(full);
  // This is the 401st record, so s0, the oldest, has to go and s1 becomes the first.
  record_completed_session(h, ended("new", 0s), kNow, log);
  ASSERT_EQ(h.sessions.size(), kMaxSessions);
  EXPECT_EQ(h.sessions.front().id, "s1");
  EXPECT_EQ(h.sessions.back().id, "new");
  EXPECT_EQ(load_session_history(dir.path()).sessions.size(), kMaxSessions);
}

TEST_F(HistoryTest, RetentionByAgeDropsWhatEndedMoreThan400DaysAgo) {
  // 401 and 399 days lie on either side of the limit, and four records are far too few for the
  // count limit to matter.
  auto h = with({ended("old", days(401)), ended("keep", days(399)), ended("recent", days(3))});
  record_completed_session(h, ended("new", 0s), kNow, log);
  EXPECT_EQ(ids(h), (std::vector<std::string>{"keep", "recent", "new"}));
}

TEST_F(HistoryTest, AClockFarAheadDoesNotEmptyTheHistoryAtOneStroke) {
  auto h = with({ended("older", days(300)), ended("recent", days(2))});
  // Measured from here, older would be 3950 days old and recent 3652, both far past 400 days, yet
  // both must survive.
  const auto jumped = kNow + days(3650);
  auto during_jump = ended("during", 0s);
  during_jump.end_time = jumped;
  during_jump.start_time = jumped - 1h;
  record_completed_session(h, during_jump, jumped, log);
  EXPECT_EQ(ids(h), (std::vector<std::string>{"older", "recent", "during"}));

  // Back to the true time, the age limit applies as usual again.
  record_completed_session(h, ended("next", -days(1)), kNow + days(1), log);
  EXPECT_EQ(ids(h), (std::vector<std::string>{"older", "recent", "next", "during"}));
  // Now older is 420 days old and goes, while recent is 122 days old and stays. The record from
  // the jump still ends in the future, so it sorts last.
  record_completed_session(h, ended("later", -days(120)), kNow + days(120), log);
  EXPECT_EQ(ids(h), (std::vector<std::string>{"recent", "next", "later", "during"}));
}

TEST_F(HistoryTest, AClockFarInThePastPrunesNothing) {
  auto h = with({ended("a", days(1))});
  // The time 400 days before the earliest representable one cannot be represented, so a plain
  // subtraction for the age cutoff would overflow.
  record_completed_session(h, ended("b", 0s), ports::UtcTime::min(), log);
  EXPECT_EQ(ids(h), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryTest, AFailedWriteIsLoggedAndTheListKeepsTheUpdate) {
  // A regular file stands where the path needs a directory, so the save cannot succeed.
  dir.write("blocker", "x");
  auto h = with({});
  h.path = dir / "blocker" / "sessions.json";
  record_completed_session(h, ended("a", 0s), kNow, logging::LogContext{"session"});
  EXPECT_EQ(ids(h), std::vector<std::string>{"a"});
  EXPECT_EQ(
      logs.count({"WARN", "Unable to save completed session history: I/O error: ", "component=session"}), 1u);

  // Without a path nothing is written.
  auto memory_only = SessionHistory{};
  record_completed_session(memory_only, ended("b", 0s), kNow, log);
  EXPECT_EQ(ids(memory_only), std::vector<std::string>{"b"});
}

TEST(PriceSource, FollowsTheSlicesPriceSources) {
  auto slice = [](const char* source) {
    session::CostSlice s;
    s.price_source = source;
    return s;
  };
  using Slices = std::optional<std::vector<session::CostSlice>>;
  // A missing breakdown and an empty one both count as static.
  EXPECT_EQ(session_price_source(Slices{}), "static");
  EXPECT_EQ(session_price_source(Slices{std::vector<session::CostSlice>{}}), "static");
  EXPECT_EQ(session_price_source(Slices{{slice("static"), slice("vrm")}}), "vrm");
  // One static_fallback slice decides the result even between two vrm slices, just as one vrm
  // slice outweighs static above.
  EXPECT_EQ(session_price_source(Slices{{slice("vrm"), slice("static_fallback"), slice("vrm")}}),
            "static_fallback");

  session::ChargingSession open;
  open.id = "x";
  // Without an end time there is no completed record to make.
  EXPECT_FALSE(CompletedSessionRecord::from_session(open).has_value());
  open.end_time = open.start_time + 1h;
  open.cost_breakdown = {{slice("vrm")}};
  open.cost = 1.0;
  auto rec = CompletedSessionRecord::from_session(open);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->price_source, "vrm");
  EXPECT_EQ(rec->end_time, *open.end_time);
  EXPECT_EQ(rec->cost, 1.0);
}

}  // namespace
}  // namespace corvane::session
