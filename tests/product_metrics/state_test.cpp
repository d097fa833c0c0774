// The shared state: its file with the strict reader and the start-up
// acceptance rules, saving, event counting, the preview and consent changes.
#include <gtest/gtest.h>

#include <fstream>

#include "product_metrics/helpers.hpp"
#include "support/log_recorder.hpp"

namespace corvane::product_metrics::test {
namespace {

using nlohmann::json;

// Tests write a state file, start a state on it and look at what was adopted. All of them share
// the fake clock and the directory, so two states made in one test work on the same file.
class State : public ::testing::Test, public MetricsFixture {
 public:
  // A stored state that start-up accepts: this build's report with a count.
  Saved stored() {
    // The report comes from make(), so its dimensions match those of the state that later reads
    // it. With others, start-up would take it for the report of another build. The times lie well
    // inside the accepted limits: due in 100 s, started 600 s ago, two minutes observed.
    Saved s;
    s.active = make()->view().saved.active;
    s.active.counters = {{"polls", 3}};
    s.next_due = now() + 100;
    s.started = now() - 600;
    s.observed_millis = 120'000;
    return s;
  }
  void write_state(const std::string& text) { dir.write("product-metrics.json", text); }
  // Start-up with `text` as the stored file; the state as adopted.
  StateView load(const std::string& text, bool enabled = true) {
    // The file has to be in place before load_state, which reads it.
    write_state(text);
    auto m = make(enabled);
    m->load_state(dir.path());
    return m->view();
  }
  // A state that refuses the file starts a report with an id of its own, so finding the file's id
  // in the view proves that it was adopted. Text that does not parse yields false, and start-up
  // still runs on it.
  bool adopted(const std::string& text) {
    const auto parsed = parse_saved(text);
    const auto v = load(text);
    return parsed && v.saved.active.report_id == parsed->active.report_id;
  }
};

TEST_F(State, FileKeepsItsKeyOrderAndReadsBack) {
  Saved s = stored();
  // The queued report begins as a copy of the active one and then gets its own id, so a mix-up of
  // the two would show when the text is read back.
  s.pending = Pending{s.active, now() - 5};
  s.pending->report.report_id = new_report_id();
  const std::string text = serialize_saved(s);
  EXPECT_EQ(text.find("{\n  \"active\": {\n    \"schema_version\": 1,\n    \"report_id\": "), 0u) << text;
  // Each search starts where the last key was found, so a key out of order is not found. The
  // closing quote in "report" keeps it from matching "report_id" earlier in the text.
  std::size_t at = 0;
  for (const char* key : {"\"active\"", "\"pending\"", "\"report\"", "\"created\"", "\"next_due\"",
                          "\"started\"", "\"observed_millis\""}) {
    const auto found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_LT(text.find("\"dimensions\""), text.find("\"counters\""));
  EXPECT_EQ(parse_saved(text), s);
}

// One wrong key or value makes the reader refuse everything; it neither skips nor repairs it. The
// unchanged text is read first, so that a refusal can be put down to the change.
TEST_F(State, StrictReaderRefusesTheWholeFile) {
  const std::string good = serialize_saved(stored());
  // Replaces the first match in a copy of the good text. The check on `at` reports a pattern that
  // no longer occurs, for example after a change of the file format.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  EXPECT_TRUE(parse_saved(good));
  EXPECT_TRUE(parse_saved(with("\"pending\": null,", "")));  // missing "pending" means none
  // Numbers must be written as integers, so 3.0 is refused although its value is whole. In the
  // next_due row the added "x" key takes up the old number, which keeps the text well-formed JSON.
  const std::pair<const char*, std::string> refused[] = {
      {"trailing text", good + " x"},
      {"second object", good + "{}"},
      {"duplicate top-level key", with("\"started\"", "\"started\": 1, \"started\"")},
      {"unknown top-level key", with("\"started\"", "\"extra\": 1, \"started\"")},
      {"unknown report key", with("\"report_id\"", "\"name\": \"x\", \"report_id\"")},
      {"duplicate counter", with("\"polls\": 3", "\"polls\": 3, \"polls\": 4")},
      {"counter negative", with("\"polls\": 3", "\"polls\": -3")},
      {"counter as float", with("\"polls\": 3", "\"polls\": 3.0")},
      {"counter as text", with("\"polls\": 3", "\"polls\": \"3\"")},
      {"dimension not text", with("\"model\": \"unknown\"", "\"model\": 1")},
      {"schema_version 256", with("\"schema_version\": 1", "\"schema_version\": 256")},
      {"observed_millis negative", with("\"observed_millis\": 120000", "\"observed_millis\": -1")},
      {"next_due beyond 64 bits", with("\"next_due\": ", "\"next_due\": 99999999999999999999, \"x\": ")},
      {"pending without created",
       with("\"pending\": null",
            "\"pending\": {\"report\": " + to_ordered_json(stored().active).dump() + "}")},
      {"missing started", with("\"started\"", "\"begun\"")},
      {"not an object", "[]"},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(parse_saved(text)) << what;
}

TEST_F(State, StartUpAcceptsOnlyRecentSaneState) {
  // The fake clock stands still during the test, so `t` is also the time start-up sees and the
  // limits can be tested to the second.
  const std::int64_t t = now();
  struct Case {
    const char* what;
    std::function<void(Saved&)> change;
    bool accepted;
  };
  // Reports may be up to seven days old, 604,800 s, and must not begin in the future. next_due may
  // lie at most 90,000 s ahead, which is 25 hours and leaves an hour above the usual interval of
  // 86,400 s.
  const Case cases[] = {
      {"as stored", [](Saved&) {}, true},
      {"started one second ahead", [&](Saved& s) { s.started = t + 1; }, false},
      {"started 604,800 s ago", [&](Saved& s) { s.started = t - 604'800; }, true},
      {"started 604,801 s ago", [&](Saved& s) { s.started = t - 604'801; }, false},
      {"observed_millis 604,800,001", [](Saved& s) { s.observed_millis = 604'800'001; }, false},
      {"next_due now + 90,000", [&](Saved& s) { s.next_due = t + 90'000; }, true},
      {"next_due now + 90,001", [&](Saved& s) { s.next_due = t + 90'001; }, false},
      {"pending created 604,800 s ago",
       [&](Saved& s) {
         s.pending = Pending{s.active, t - 604'800};
       },
       true},
      {"pending created 604,801 s ago",
       [&](Saved& s) {
         // A queued report that is too old costs the active one too: the state is taken as a whole
         // or not at all.
         s.pending = Pending{s.active, t - 604'801};
       },
       false},
      {"pending created ahead",
       [&](Saved& s) {
         // The same rule as for `started`: one second ahead of the clock is already too much.
         s.pending = Pending{s.active, t + 1};
       },
       false},
      {"invalid pending report",
       [&](Saved& s) {
         // The report is otherwise a copy of a valid one, so its id alone makes it invalid.
         s.pending = Pending{s.active, t}, s.pending->report.report_id = "x";
       },
       false},
      {"invalid active report", [](Saved& s) { s.active.counters["mode_auto"] = 2; }, false},
  };
  for (const auto& c : cases) {
    // A new state for each row, so that no change leaks into the next.
    Saved s = stored();
    c.change(s);
    EXPECT_EQ(adopted(serialize_saved(s)), c.accepted) << c.what;
  }

  // The size limit: the same accepted state padded to 65,536 and 65,537 bytes.
  std::string text = serialize_saved(stored());
  // Spaces after the closing brace are valid JSON, so the text still parses and size alone
  // decides. The subtraction needs a text shorter than the limit, as it is unsigned.
  text.append(65'536 - text.size(), ' ');
  EXPECT_TRUE(adopted(text));
  EXPECT_FALSE(adopted(text + " "));
  EXPECT_FALSE(adopted("{"));
}

// Counts belong to the build that made them. When the version differs, the stored report is closed
// and queued for sending, and a fresh one starts for this build.
TEST_F(State, AnotherBuildQueuesTheStoredReport) {
  Saved s = stored();
  s.active.dimensions["version"] = "0.65.1";
  // 185,000 ms are 3 minutes and 5 seconds; whole minutes are counted, so the closed report shows
  // 3.
  s.observed_millis = 185'000;
  s.pending = Pending{stored().active, now() - 50};
  s.pending->report.report_id = new_report_id();
  auto v = load(serialize_saved(s));
  ASSERT_TRUE(v.saved.pending);
  EXPECT_EQ(v.saved.pending->report.report_id, s.active.report_id);  // the earlier queued one is dropped
  EXPECT_EQ(v.saved.pending->report.counters.at("observed_minutes"), 3u);
  // The queued report is dated from when it was started, not from this start-up.
  EXPECT_EQ(v.saved.pending->created, s.started);
  // The schedule is kept, so a change of build does not move the next sending.
  EXPECT_EQ(v.saved.next_due, s.next_due);
  EXPECT_NE(v.saved.active.report_id, s.active.report_id);
  EXPECT_TRUE(v.saved.active.counters.empty());
  EXPECT_EQ(v.saved.started, now());
  EXPECT_EQ(v.saved.observed_millis, 0u);

  // Without counts the earlier queued report survives.
  s.active.counters.clear();
  // `s` still holds its own queued report, as load worked on a written copy. An active report
  // without counts is not worth queueing and so does not push that one out.
  v = load(serialize_saved(s));
  ASSERT_TRUE(v.saved.pending);
  EXPECT_EQ(v.saved.pending->report.report_id, s.pending->report.report_id);
  EXPECT_EQ(v.saved.pending->created, s.pending->created);
  EXPECT_EQ(v.saved.next_due, s.next_due);
}

TEST_F(State, SavingFollowsConsentAndThePath) {
  auto m = make();
  // No directory is known before load_state, and having nothing to write is answered as success.
  EXPECT_TRUE(m->save());  // before start-up has read the file: nothing to write
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  m->load_state(dir.path());
  EXPECT_TRUE(m->save());
  // What was written reads back as exactly the state in memory.
  EXPECT_EQ(parse_saved(testing::TempDir::read(state_file())), m->view().saved);
  // Read and write for the owner, nothing for group or others; the mask leaves out the set-id and
  // sticky bits.
  EXPECT_EQ(std::filesystem::status(state_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Disabled at start-up: the file goes and is never written again.
  auto off = make(false);
  // This state shares the directory with `m`, so loading it while disabled removes the file that
  // `m` has just written.
  off->load_state(dir.path());
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  off->record_update(UpdateEvent::Attempted);
  // Here no file is written either, but unlike before start-up the answer is no.
  EXPECT_FALSE(off->save());
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  EXPECT_TRUE(off->view().saved.active.counters.empty());

  // A write that fails is logged and answered no.
  testing::LogRecorder log;
  // A directory with something in it now stands where the file should go. It cannot be replaced by
  // a file, whatever rights the user running the test has.
  std::filesystem::create_directories(state_file() / "blocker");
  m->record_update(UpdateEvent::Attempted);
  EXPECT_FALSE(m->save());
  EXPECT_EQ(log.count({"WARN", "Could not save queued product diagnostics"}), 2u);  // record_update saves too
}

// A failure raises the total and one counter for its kind: timeout is network, config is
// validation, io is io, and mqtt falls under other. Four failures therefore give update_failed 4
// and 1 for each kind.
TEST_F(State, UpdateAndSetupEvents) {
  auto m = make();
  m->load_state(dir.path());
  m->record_update(UpdateEvent::Attempted);
  m->record_update_failure(Err(AppError::timeout("slow")));
  m->record_update_failure(Err(AppError::config("bad")));
  m->record_update_failure(Err(AppError::io("disk")));
  m->record_update_failure(Err(AppError::mqtt("x")));
  // A result without an error is no failure and counts as update_installed.
  m->record_update_failure(AppResult<void>{});
  // 250 errors are cut to 100. Counters are created for the zeros as well, and setup_completed
  // comes from the call itself, not from one of the six values.
  m->record_setup({250, 0, 0, 0, 1, 0});
  const std::map<std::string, std::uint64_t, std::less<>> expected = {
      {"update_attempted", 1},         {"update_failed", 4},          {"update_failed_network", 1},
      {"update_failed_validation", 1}, {"update_failed_io", 1},       {"update_failed_other", 1},
      {"update_installed", 1},         {"setup_account_errors", 100}, {"setup_charger_errors", 0},
      {"setup_gx_errors", 0},          {"setup_submit_errors", 0},    {"setup_gx_probe_ok", 1},
      {"setup_gx_probe_failed", 0},    {"setup_completed", 1},
  };
  EXPECT_EQ(m->view().saved.active.counters, expected);
  // No test line calls save(), so the file can match only because recording an event writes it.
  EXPECT_EQ(parse_saved(testing::TempDir::read(state_file()))->active.counters, expected);  // each saved
}

TEST_F(State, PreviewShowsWhatWouldBeSent) {
  auto m = make();
  auto doc = m->preview();
  // observed_minutes is shown as 0 although the report has no counters yet: the preview works it
  // out from the observed time. The keys are in alphabetical order.
  EXPECT_EQ(doc.dump().find(R"({"charger_set_up":true,"enabled":true,"pending_report":null,)"
                            R"("report":{"counters":{"observed_minutes":0},)"),
            0u)
      << doc.dump();
  // These come from the charger's answers, and no poll has been observed yet.
  for (const char* d : {"model", "firmware", "current_control", "enable_control", "phase_switching"}) {
    EXPECT_EQ(doc["report"]["dimensions"][d], "unknown") << d;
  }
  EXPECT_EQ(doc["report"]["report_id"], m->view().saved.active.report_id);
  EXPECT_EQ(doc["report"]["schema_version"], 1);
  EXPECT_EQ(doc["upload_address_configured"], true);
  EXPECT_FALSE(doc.contains("upload_note"));
  // A build without an upload address says so.
  m->set_upload_address_configured(false);
  EXPECT_EQ(m->preview()["upload_address_configured"], false);
  EXPECT_EQ(m->preview()["upload_note"], std::string(kNoUploadAddressNote));

  // The first poll starts the measurement, then 59 s and 2 s make 61 s, which is one whole minute.
  // Neither gap alone would be a minute, so the sum is kept in finer units.
  m->observe_poll(healthy_poll(1), config);
  clock->advance(std::chrono::seconds(59));
  m->observe_poll(healthy_poll(2), config);
  clock->advance(std::chrono::seconds(2));
  m->observe_poll(healthy_poll(3), config);
  doc = m->preview();
  EXPECT_EQ(doc["report"]["counters"]["observed_minutes"], 1);
  EXPECT_EQ(doc["report"]["counters"]["polls"], 3);
  EXPECT_FALSE(m->view().saved.active.counters.contains("observed_minutes"));  // only the copy
}

// A reset leaves an Alfen without an address: the report names the
// Alfen type, and the preview says that no charger is set up, as every
// view does; each save follows the settings.
TEST_F(State, PreviewSaysWhetherAChargerIsSetUp) {
  auto m = make();
  config::Config reset = config::Config::default_config(config::Config::Defaults::WithoutChargerAddress);
  reset.product_metrics_enabled = true;
  // The adapter type stays the same here; the address is what is missing. The two are reported
  // separately, so the preview can name an adapter and still say that nothing is set up.
  m->apply_settings(reset);
  auto doc = m->preview();
  EXPECT_EQ(doc["charger_set_up"], false);
  EXPECT_EQ(doc["report"]["dimensions"]["adapter"], "alfen");
  const auto id = m->view().saved.active.report_id;
  reset.modbus.ip = "192.168.1.20";
  // Adding an address keeps the charger type, so the report is not restarted and its id stays.
  m->apply_settings(reset);
  EXPECT_EQ(m->preview()["charger_set_up"], true);
  EXPECT_EQ(m->view().saved.active.report_id, id) << "the same report goes on";
  // Off, the preview still says it.
  reset.modbus.ip.clear();
  reset.product_metrics_enabled = false;
  m->apply_settings(reset);
  EXPECT_EQ(m->preview()["charger_set_up"], false);
  // At start-up, before any save.
  auto started = make();
  // Passes on the settings without applying them, so the preview is right before anything has been
  // saved.
  started->follow_charger(reset);
  EXPECT_EQ(started->preview()["charger_set_up"], false);
}

TEST_F(State, ConsentChanges) {
  testing::LogRecorder log;
  Saved s = stored();
  // Already due, so that the tick below has a report to close. This gives the test both an active
  // and a queued report to lose.
  s.next_due = now() - 1;
  write_state(serialize_saved(s));
  auto m = make();
  m->load_state(dir.path());
  ASSERT_TRUE(m->begin_tick());  // rolls the stored report into the queue
  ASSERT_TRUE(m->save());
  const auto before = m->view();
  // Subscribed after the tick and the save, so that just the changes of settings below can show
  // up.
  auto changes = m->subscribe();

  // The same settings again: nothing changes.
  m->apply_settings(config);
  EXPECT_EQ(m->view().saved, before.saved);
  // The generation moves with consent or the charger type. Queueing and saving a report have left
  // it at 0.
  EXPECT_EQ(m->view().generation, 0u);
  EXPECT_FALSE(changes.has_changed());

  // Off: both reports go, in memory and on disk.
  config.product_metrics_enabled = false;
  // Withdrawing consent discards the reports instead of sending them one last time, and
  // subscribers are told through the new generation.
  m->apply_settings(config);
  EXPECT_TRUE(changes.has_changed());
  EXPECT_EQ(m->published_generation(), 1u);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  const auto doc = m->preview();
  EXPECT_EQ(doc["enabled"], false);
  EXPECT_TRUE(doc["pending_report"].is_null());
  // The id is replaced too, so nothing counted after a new consent can be tied to the earlier
  // report.
  EXPECT_NE(doc["report"]["report_id"], before.saved.active.report_id);
  EXPECT_EQ(doc["report"]["counters"], (json{{"observed_minutes", 0}}));
  // Nothing counts while off.
  m->observe_poll(healthy_poll(7), config);
  m->record_setup({1, 1, 1, 1, 1, 1});
  EXPECT_TRUE(m->view().saved.active.counters.empty());

  // On, off, on: two more generations; no file, no warning.
  for (bool on : {true, false, true}) {
    config.product_metrics_enabled = on;
    m->apply_settings(config);
  }
  EXPECT_EQ(m->view().generation, 4u);
  EXPECT_TRUE(m->view().enabled);
  EXPECT_EQ(log.count({"Could not remove queued product diagnostics"}), 0u);

  // Another charger type while on: a fresh report of that adapter.
  m->observe_poll(healthy_poll(8), config);
  const auto id = m->view().saved.active.report_id;
  config.charger_integration = config::integration::GoeHttp{};
  m->apply_settings(config);
  // A new charger type raises the generation just as a change of consent does, although consent
  // stayed on.
  EXPECT_EQ(m->view().generation, 5u);
  EXPECT_NE(m->view().saved.active.report_id, id);
  EXPECT_TRUE(m->view().saved.active.counters.empty());
  EXPECT_EQ(m->view().saved.active.dimensions.at("adapter"), "goe_http");
  EXPECT_EQ(m->view().template_report.dimensions.at("adapter"), "goe_http");
  // The fresh report gets a full interval of one day from now and does not take over the old
  // schedule.
  EXPECT_EQ(m->view().saved.next_due, now() + 86'400);

  // A file that cannot be removed is logged.
  std::filesystem::create_directories(state_file() / "blocker");
  config.product_metrics_enabled = false;
  m->apply_settings(config);
  EXPECT_EQ(log.count({"WARN", "corvane::product_metrics", "Could not remove queued product diagnostics"}),
            1u);
}

}  // namespace
}  // namespace corvane::product_metrics::test
