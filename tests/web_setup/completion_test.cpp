// Setup completion over a real driver state and configuration file: the
// local reset marker after a configuration recovery, the wizard's counters,
// and one completion per process when two arrive together.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/revisions.hpp"
#include "driver/construction.hpp"
#include "driver/runtime.hpp"
#include "product_metrics/product_metrics.hpp"
#include "support/log_recorder.hpp"
#include "web/response/boot_id.hpp"
#include "web/setup/completion/completion.hpp"
#include "web/setup/edit.hpp"
#include "web/setup/status.hpp"
#include "web_front/fixture.hpp"

namespace corvane::web::setup {
namespace {

using corvane::testing::AuthFixture;
using nlohmann::json;

// Runs setup completion and the later configuration edit against a driver from make_driver and a
// configuration file on disk, and checks the answer, the file, the counters and the driver state
// together. SetUp saves the built-in configuration, builds the driver from it and leaves it in
// SetupRequired; tests of the edit move it to Running or ConfigRecovery first. state() hands each
// handler the same driver, metrics and start-up facts, so a later call sees what an earlier one
// changed. Tests that touch the driver directly hold its lock in a short scope and let go before
// they run a handler.
constexpr std::string_view kBody =
    R"({"username":"operator","password":"password1","confirm_password":"password1",
        "product_metrics_enabled":true,"setup_metrics":[3,0,250,1,2,0],"modbus":{"ip":"127.0.0.1"}})";

// The content type is set because the body reader answers 415 to a body sent as plain text.
http::Request request(std::string method, std::string target, std::string_view body) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers.set("content-type", "application/json");
  req.body = std::string(body);
  return req;
}

// Applies a saved configuration by taking it as the one in force.
class TakingApplier final : public driver::SettingsApplier {
 public:
  // It never fails and reports an empty list, so the driver's configuration is the saved one as
  // soon as this has run.
  boost::asio::awaitable<AppResult<std::vector<std::string>>> apply(driver::DriverRuntime& rt,
                                                                    config::Config next) override {
    rt.config = std::move(next);
    co_return std::vector<std::string>{};
  }
};

// The driver, metrics and facts are members so that they outlive each request. built is an
// optional because the driver can be made only once SetUp has a configuration to give it.
class SetupCompletion : public ::testing::Test, public AuthFixture {
 public:
  std::optional<driver::BuiltDriver> built;
  std::shared_ptr<product_metrics::ProductMetrics> metrics;
  std::shared_ptr<StartupFacts> facts;

  void SetUp() override {
    // A fresh installation: the built-in configuration on disk.
    config::Config cfg = config::Config::default_config();
    // Set before the save, so that the file and the driver's configuration name the same state
    // path inside the test's folder.
    cfg.persistence_path = (dir / "state.json").string();
    ASSERT_TRUE(cfg.save(config_path));
    load(cfg.web);
    // This reads cfg and so must come before cfg is moved into make_driver. The one object goes
    // both to the driver's ports and to state(), which lets counters() see what a handler added.
    metrics = std::make_shared<product_metrics::ProductMetrics>(clock, cfg.product_metrics_enabled,
                                                                cfg.charger_integration);
    driver::DriverPorts ports;
    ports.clock = clock;
    ports.timer = clock;
    ports.product_metrics = metrics;
    built.emplace(driver::make_driver(std::move(cfg), driver::DriverSeed{}, std::move(ports)));
    facts = std::make_shared<StartupFacts>();
    // The tests put allow-setup in this folder, and the completion looks for it here.
    facts->data_dir = dir.path();
    facts->settings_applier = std::make_shared<TakingApplier>();
    // The result is dereferenced at once, which needs the lock to be free; no handler has run yet.
    auto rt = *built->handle->try_lock();
    driver::set_driver_state(*rt, driver::DriverState::of(driver::DriverState::Kind::SetupRequired));
  }

  AppState state() {
    AppState s = app_state();
    s.driver = built->handle;
    s.snapshots = built->endpoints.snapshots;
    s.product_metrics = metrics;
    s.startup = facts;
    return s;
  }

  // Changes only the facts; the driver stays in SetupRequired. The flag local_reset_required is
  // what the marker test relies on to have a completion refused.
  void recovering_after_earlier_setup() {
    config::startup::ConfigRecovery rec;
    rec.path = config_path.string();
    rec.stage = "parse";
    rec.local_reset_required = true;
    facts->config_recovery = rec;
  }

  // Each call builds a fresh state and request, but the driver, file and facts behind them are
  // shared, so calls in one test build on each other.
  http::Response complete(std::string_view body = kBody) {
    return run(setup_complete(state(), request("POST", "/api/setup/complete", body)));
  }

  std::string file_text() {
    std::ifstream in(config_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Copied into a std::map so that comparisons do not depend on the source's order. An empty map
  // means that nothing was added, which is not the same as a counter standing at 0.
  std::map<std::string, std::uint64_t> counters() {
    const auto counted = metrics->view().saved.active.counters;
    return {counted.begin(), counted.end()};
  }
};

TEST_F(SetupCompletion, RecoveryOnADeviceSetUpBeforeNeedsTheMarkerFile) {
  recovering_after_earlier_setup();
  const std::filesystem::path marker = dir / "allow-setup";
  const std::string before = file_text();

  auto refused = complete();
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(json::parse(refused.body),
            (json{{"code", "local_reset_required"}, {"error", local_reset_message(marker)}, {"ok", false}}));
  // Checked apart from local_reset_message, so the full path must be in the answer whatever that
  // function returns.
  EXPECT_NE(refused.body.find(marker.string()), std::string::npos);

  // A directory of that name is no marker, and is left alone.
  std::filesystem::create_directory(marker);
  EXPECT_EQ(complete().status, 403u);
  // kBody turns sharing on and carries counters, so the unchanged file and the empty counters show
  // that a refusal comes before both saving and counting.
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(counters().empty());
  // The directory has to go before a file of the same name can be created.
  std::filesystem::remove(marker);

  // The stream is a temporary, closed at the end of this statement, so the file is on disk before
  // the next request.
  std::ofstream(marker).put('\n');
  auto done = complete();
  ASSERT_EQ(done.status, 200u) << done.body;
  const json answer = json::parse(done.body);
  EXPECT_EQ(answer["redirect"], "/login.html");
  EXPECT_EQ(answer["restart_pending"], true);
  EXPECT_EQ(answer["restart_required"], true);
  // Position 1 is directly after the opening brace.
  EXPECT_EQ(done.body.find("\"boot_id\""), 1u);  // members in name order
  // A successful completion uses the marker up, so the same file does not allow a second one.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_NE(file_text().find("username: operator"), std::string::npos);
  EXPECT_EQ(file_text().find("password1"), std::string::npos);  // the hash is stored, not the password
}

TEST_F(SetupCompletion, CountersAreCappedAndAddedOnlyWhileSharingIsOn) {
  auto done = complete();
  ASSERT_EQ(done.status, 200u) << done.body;
  // kBody sends [3,0,250,1,2,0], which land in the order account, charger, GX, submit, probe ok,
  // probe failed. 250 is cut to 100, zeros are still recorded, and setup_completed is added by the
  // completion itself.
  EXPECT_EQ(counters(), (std::map<std::string, std::uint64_t>{{"setup_account_errors", 3},
                                                              {"setup_charger_errors", 0},
                                                              {"setup_gx_errors", 100},
                                                              {"setup_submit_errors", 1},
                                                              {"setup_gx_probe_ok", 2},
                                                              {"setup_gx_probe_failed", 0},
                                                              {"setup_completed", 1}}));
  {
    auto rt = *built->handle->try_lock();
    EXPECT_TRUE(rt->stopped);  // the restart is prepared
  }
}

TEST_F(SetupCompletion, SharingOffAddsNothing) {
  // The same account and counters as kBody but without product_metrics_enabled, which leaves
  // sharing off; not even setup_completed is counted.
  auto done = complete(R"({"username":"operator","password":"password1","confirm_password":"password1",
                           "setup_metrics":[3,0,250,1,2,0]})");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_TRUE(counters().empty());
}

TEST_F(SetupCompletion, TwoAtOnceSaveOnce) {
  // Copies of one state, as the router hands them out: one setup lock.
  const AppState shared = state();
  std::vector<http::Response> answers;
  const auto req = request("POST", "/api/setup/complete", kBody);
  for (int i = 0; i < 2; ++i) {
    // Both coroutines are queued before either runs. Answers are stored in the order the requests
    // finish, so answers[0] is the first to finish.
    boost::asio::co_spawn(io, setup_complete(shared, req),
                          [&](std::exception_ptr, http::Response r) { answers.push_back(std::move(r)); });
  }
  // Clears a stopped state left by an earlier run; otherwise run_one() would return 0 at once.
  io.restart();
  // Ends at two answers, so other work still waiting in io does not hold the test up. If the work
  // runs out earlier, run_one() returns 0 and the size check below fails.
  while (answers.size() < 2 && io.run_one() > 0) {
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200u) << answers[0].body;
  EXPECT_EQ(answers[1].status, 409u);
  EXPECT_EQ(json::parse(answers[1].body), (json{{"error", "setup_already_completed"}, {"ok", false}}));
  // The request that lost must not count either, so the total stays at 1.
  EXPECT_EQ(counters().at("setup_completed"), 1u);
}

TEST_F(SetupCompletion, AFieldErrorChangesNothing) {
  const std::string before = file_text();
  // Only the username is at fault. Sharing is on and every counter is 1, so an empty counter map
  // can only come from the refusal.
  auto refused = complete(R"({"username":"ab","password":"password1","confirm_password":"password1",
                              "product_metrics_enabled":true,"setup_metrics":[1,1,1,1,1,1]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body)["field"], "username");
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(counters().empty());
  auto rt = *built->handle->try_lock();
  EXPECT_FALSE(rt->stopped);
}

TEST_F(SetupCompletion, StatusAndEditFollowTheDriverState) {
  auto status = run(setup_status_of(state()));
  EXPECT_TRUE(status.required);
  EXPECT_FALSE(status.editable);
  EXPECT_EQ(status.username_default, "admin");
  EXPECT_FALSE(status.claim_required);
  // Unlike the answers in name order, this one puts required before editable. The 28 characters
  // end with the colon after "editable", so the value itself is left out of the comparison.
  EXPECT_EQ(status.to_json().dump().substr(0, 28), R"({"required":true,"editable":)");

  const json refused = {{"error", std::string(kEditRefused)}};
  auto edit = [&](std::string_view body) {
    return run(edit_configuration(state(), request("PUT", "/api/setup/configuration", body)));
  };
  auto during_setup = edit(R"({"username":"admin"})");
  EXPECT_EQ(during_setup.status, 409u);
  EXPECT_EQ(json::parse(during_setup.body), refused);
  // The driver is still in setup, where a readable body gets 409, so the 400 shows that the body
  // is read before the state is judged.
  EXPECT_EQ(edit("{").status, 400u);  // the reader answers before anything else

  {
    auto rt = *built->handle->try_lock();
    driver::set_driver_state(*rt, driver::DriverState::of(driver::DriverState::Kind::Running));
  }
  // The state now allows an edit, so this refusal is about the body: the account cannot be changed
  // here. The next check shows that the driver stays editable after it.
  auto with_account = edit(R"({"username":"admin"})");
  EXPECT_EQ(with_account.status, 400u);
  EXPECT_EQ(json::parse(with_account.body)["field"], "username");
  EXPECT_TRUE(run(setup_status_of(state())).editable);

  auto done = edit(R"({"modbus":{"ip":"127.0.0.5"},"setup_metrics":[1,2,3,4,5,6]})");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(json::parse(done.body),
            (json{{"boot_id", boot_id()}, {"ok", true}, {"redirect", "/"}, {"restart_pending", true}}));
  EXPECT_NE(file_text().find("127.0.0.5"), std::string::npos);
  // The edit accepts setup_metrics in its body but records neither those numbers nor a
  // setup_completed.
  EXPECT_TRUE(counters().empty());
  // A saved edit prepares a restart, which closes the editor although the state was set to
  // Running. Even an empty second edit is then refused.
  EXPECT_FALSE(run(setup_status_of(state())).editable);
  auto second = edit(R"({})");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(json::parse(second.body), refused);
}

// "Change charger" away from a charger says, as a save of Settings does,
// what became of it: here an Alfen whose adapter never came up, so nothing
// could hand it back.
TEST_F(SetupCompletion, AnEditSaysWhatBecameOfTheChargerItReplaced) {
  {
    auto rt = *built->handle->try_lock();
    driver::set_driver_state(*rt, driver::DriverState::of(driver::DriverState::Kind::Running));
    // Set only in the running configuration, not in the file. This is the address expected in the
    // "charger" text of the answer.
    rt->config.modbus.ip = "127.0.0.4";
  }
  auto done = run(edit_configuration(
      state(), request("PUT", "/api/setup/configuration", R"({"charger_integration":{"type":"dummy"}})")));
  ASSERT_EQ(done.status, 200u) << done.body;
  // An ordered_json compared as text also fixes the order of the members: charger_released comes
  // last, where name order would put it second.
  EXPECT_EQ(done.body, nlohmann::ordered_json({{"boot_id", boot_id()},
                                               {"ok", true},
                                               {"redirect", "/"},
                                               {"restart_pending", true},
                                               {"charger_released",
                                                {{"session_ended", false},
                                                 {"handed_back", false},
                                                 {"charger", "Alfen Eve (Modbus TCP) at 127.0.0.4:502"},
                                                 {"outcome", "never_reached"}}}})
                           .dump());
}

// A "Change charger" tab that read the settings before they were changed
// elsewhere (Settings, another browser) would put them back: its edit is
// refused with nothing saved, and saves with the revision of the settings
// as they are now.
TEST_F(SetupCompletion, AnEditOverSettingsChangedElsewhereIsRefused) {
  std::string read;
  {
    auto rt = *built->handle->try_lock();
    driver::set_driver_state(*rt, driver::DriverState::of(driver::DriverState::Kind::Running));
    // The revision must be taken before the next line changes the mode, or it would match and the
    // edit would go through.
    read = config::config_revision(rt->config);
    rt->config.evcs.auto_mode_type = config::AutoModeType::FeedIn;  // changed elsewhere
  }
  const std::string before = file_text();
  auto edit = [&](std::optional<std::string> revision) {
    auto req = request("PUT", "/api/setup/configuration",
                       R"({"modbus":{"ip":"127.0.0.5"},"auto_mode_type":"battery_powered"})");
    if (revision) req.headers.set(config::kExpectedConfigRevisionHeader, *revision);
    return run(edit_configuration(state(), std::move(req)));
  };
  auto stale = edit(read);
  ASSERT_EQ(stale.status, 409u) << stale.body;
  // This refusal has its own error and a reason, which tells it apart from the kEditRefused answer
  // that shares the 409 status.
  EXPECT_EQ(json::parse(stale.body), (json{{"error", std::string(config::kConfigChangedError)},
                                           {"reason", std::string(config::kConfigChangedReason)}}));
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(run(setup_status_of(state())).editable) << "no restart was prepared";

  std::string now;
  {
    auto rt = *built->handle->try_lock();
    now = config::config_revision(rt->config);
  }
  // The same body as the refused edit, so the revision alone makes the difference. The refusal had
  // changed nothing, so the edit is still allowed.
  auto saved = edit(now);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_NE(file_text().find("127.0.0.5"), std::string::npos);
}

// In settings recovery "Change charger" starts from the settings kept from
// the owner's file, not from the defaults the service runs on: its GX
// defaults are the file's, and its save changes the charger and keeps the
// schedule and the Auto mode.
TEST_F(SetupCompletion, AnEditInRecoveryKeepsTheOwnersSettings) {
  {
    auto rt = *built->handle->try_lock();
    driver::set_driver_state(*rt, driver::DriverState::of(driver::DriverState::Kind::ConfigRecovery));
  }
  // The driver keeps the built-in configuration; what is set on this copy is known only through
  // the recovery facts.
  config::Config kept = config::Config::default_config();
  kept.persistence_path = (dir / "state.json").string();
  config::ScheduleItem window;
  window.active = true;
  window.start_time = "22:00";
  window.end_time = "06:00";
  kept.schedule.items = {window};
  kept.evcs.auto_mode_type = config::AutoModeType::BatteryPowered;
  kept.victron_gx.ip = "192.0.2.7";
  config::startup::ConfigRecovery rec;
  rec.path = config_path.string();
  rec.stage = "validate";
  // Both the status and the edit are expected to start from this copy. local_reset_required is
  // left alone, as no marker plays a part here.
  rec.kept = kept;
  facts->config_recovery = rec;

  // No other configuration in this test was given this address, so the status must have read it
  // from the kept settings.
  EXPECT_EQ(run(setup_status_of(state())).victron_gx_default.ip, "192.0.2.7");
  auto done = run(edit_configuration(
      state(), request("PUT", "/api/setup/configuration", R"({"modbus":{"ip":"127.0.0.5"}})")));
  ASSERT_EQ(done.status, 200u) << done.body;
  auto loaded = config::Config::load(config_path);
  // Two checks in one: the load gave no error, and it found a configuration. Only then may saved
  // be used through the arrow below.
  ASSERT_TRUE(loaded && *loaded);
  const auto& saved = *loaded;
  // The request named only this setting; the schedule, mode and GX address checked next must come
  // from the kept copy.
  EXPECT_EQ(saved->modbus.ip, "127.0.0.5");
  ASSERT_EQ(saved->schedule.items.size(), 1u);
  EXPECT_EQ(saved->schedule.items.front().start_time, "22:00");
  EXPECT_EQ(saved->evcs.auto_mode_type, config::AutoModeType::BatteryPowered);
  EXPECT_EQ(saved->victron_gx.ip, "192.0.2.7");
}

// Outside recovery the marker is not asked for; a directory of its name
// cannot be removed, which is logged and does not stop the completion.
TEST_F(SetupCompletion, AMarkerThatCannotBeRemovedIsOnlyLogged) {
  // Created before the completion so that the warning is recorded.
  testing::LogRecorder log;
  std::filesystem::create_directory(dir / "allow-setup");
  auto done = complete();
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "allow-setup"));
  // Exactly one such warning is expected. "Is a directory" is the system's own text on Linux for
  // unlinking a directory.
  EXPECT_EQ(log.count({"WARN", "corvane::web::setup::completion", "Could not remove the setup reset file",
                       "Is a directory"}),
            1u);
}

TEST_F(SetupCompletion, PairedOnlyWithALoadedPairingAndABrokerElsewhere) {
  struct Row {
    const char* host;
    bool pairing;
    bool paired;
  };
  // The first three hosts are this same machine, spelt in capitals, as a bracketed IPv6 address
  // with spaces around it, and as IPv4, so they are not paired even with a pairing loaded. The
  // last two differ only in the pairing.
  for (const Row& row :
       {Row{"LOCALHOST", true, false}, Row{" [::1] ", true, false}, Row{"127.0.0.1", true, false},
        Row{"192.168.1.5", true, true}, Row{"192.168.1.5", false, false}}) {
    SCOPED_TRACE(row.host);
    {
      auto rt = *built->handle->try_lock();
      rt->config.victron_mqtt.broker_host = row.host;
      // The rows share one driver, so without this reset the last row would still hold the pairing
      // from the fourth.
      rt->config.victron_mqtt.paired_broker.reset();
      // An empty PairedBroker is enough, because this test turns on whether one is present and not
      // on what it holds.
      if (row.pairing) rt->config.victron_mqtt.paired_broker = config::PairedBroker{};
    }
    auto status = run(setup_status_of(state()));
    EXPECT_EQ(status.gx_control_default.paired, row.paired);
    // The host comes back exactly as configured, capitals and spaces included; any tidying serves
    // only the paired decision.
    EXPECT_EQ(status.gx_control_default.host, row.host);
  }
}

}  // namespace
}  // namespace corvane::web::setup
