// The configuration save: for each step that can fail on each road, the
// answer, the bytes of "config.yaml", the configuration in force and which
// password signs in.
#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "config/instance.hpp"
#include "config/startup/kept_file.hpp"
#include "core/private_file.hpp"
#include "driver/construction.hpp"
#include "driver/runtime.hpp"
#include "support/process_state.hpp"
#include "support/recorded_room.hpp"
#include "web/auth/require_auth.hpp"
#include "web/config/endpoints.hpp"
#include "web/config/save.hpp"
#include "web/control/control.hpp"
#include "web/demo/demo.hpp"
#include "web/setup/edit.hpp"
#include "web_front/fixture.hpp"

namespace corvane::web::config_api {
namespace {

using corvane::testing::AuthFixture;

// Applies by replacing the configuration in force; told to fail, it leaves
// the new configuration half in force first, as a producer restart that
// fails after the adapter was rebuilt would.
class FakeApplier final : public driver::SettingsApplier {
 public:
  bool fail_next = false;
  int calls = 0;
  boost::asio::awaitable<AppResult<std::vector<std::string>>> apply(driver::DriverRuntime& rt,
                                                                    config::Config next) override {
    ++calls;
    if (fail_next) {
      fail_next = false;
      rt.config.modbus = next.modbus;
      co_return Err(AppError::validation("victron_mqtt.enabled", "Could not apply the Victron integration"));
    }
    std::vector<std::string> fields;
    if (next.persistence_path != rt.config.persistence_path) fields.emplace_back("persistence_path");
    rt.config = std::move(next);
    co_return fields;
  }
};

// Fails the rename of every write of "config.yaml".
class RenameFault final : public PrivateWriteFaults {
 public:
  int before_step(PrivateWriteStep step, const std::filesystem::path& path) override {
    return step == PrivateWriteStep::Rename && path.filename() == "config.yaml" ? EIO : 0;
  }
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConfigSave : public ::testing::Test, public AuthFixture {
 public:
  config::Config in_force;
  std::optional<driver::BuiltDriver> built;
  std::shared_ptr<FakeApplier> applier = std::make_shared<FakeApplier>();
  std::shared_ptr<StartupFacts> facts;
  std::string file_before;

  void SetUp() override {
    // As a started service holds it: read back from the file, the
    // password as its stored hash.
    config::Config written = config::Config::default_config();
    written.persistence_path = (dir / "state.json").string();
    written.web.password = "old-password";
    ASSERT_TRUE(written.save(config_path));
    file_before = read_file(config_path);
    auto loaded = config::Config::load(config_path);
    ASSERT_TRUE(loaded && *loaded);
    load(loaded->value().web);
    driver::DriverPorts ports;
    ports.clock = clock;
    ports.timer = clock;
    built.emplace(driver::make_driver(std::move(loaded->value()), driver::DriverSeed{}, std::move(ports)));
    facts = std::make_shared<StartupFacts>();
    facts->settings_applier = applier;
    facts->data_dir = dir.path();
    auto rt = *built->handle->try_lock();
    in_force = rt->config;
  }

  AppState state() {
    AppState s = app_state();
    s.driver = built->handle;
    s.startup = facts;
    return s;
  }

  config::Config in_force_now() {
    auto rt = *built->handle->try_lock();
    return rt->config;
  }

  bool signs_in(const std::string& password) {
    auto outcome = run(auth->verify_credentials(boost::asio::ip::make_address("127.0.0.1"), "admin", password,
                                                std::nullopt));
    return outcome.kind == auth::VerifyOutcome::Kind::Verified;
  }

  SaveResult save(config::Config next, std::optional<std::string> revision = std::nullopt,
                  SaveStep step = {}) {
    return run(
        save_config_change(state(), http::Request{}, std::move(next), std::move(revision), std::move(step)));
  }

  // A changed configuration: a new password and charger address; the demo
  // charger when `restart_road`.
  config::Config changed(bool restart_road) {
    config::Config next = in_force;
    next.web.password = "new-password";
    next.modbus.ip = "127.0.0.2";
    if (restart_road) next.charger_integration = config::ChargerIntegration(config::integration::Dummy{});
    return next;
  }
};

TEST_F(ConfigSave, AFailedStepLeavesEverythingAsBefore) {
  struct Row {
    const char* name;
    bool restart_road;
    std::function<void(ConfigSave&)> arrange;
    unsigned status;
    std::string error_prefix;
  };
  RenameFault rename_fault;
  const Row rows[] = {
      {"runtime application fails", false, [](ConfigSave& t) { t.applier->fail_next = true; }, 500,
       "Validation error: victron_mqtt.enabled - Could not apply"},
      {"runtime write fails", false, [&](ConfigSave&) { set_private_write_faults(&rename_fault); }, 500,
       "Failed to persist configuration: "},
      {"restart write fails", true, [&](ConfigSave&) { set_private_write_faults(&rename_fault); }, 500, ""},
      {"restart demo flag unreadable", true,
       [](ConfigSave& t) { std::filesystem::create_directory(t.dir / "instance.json"); }, 500, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.arrange(*this);
    auto answer = save(changed(row.restart_road));
    set_private_write_faults(nullptr);
    std::error_code ec;
    std::filesystem::remove(dir / "instance.json", ec);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, row.status);
    EXPECT_EQ(answer.error().body["error"].get<std::string>().rfind(row.error_prefix, 0), 0u)
        << answer.error().body.dump();
    EXPECT_EQ(read_file(config_path), file_before);
    EXPECT_EQ(in_force_now(), in_force);
    EXPECT_TRUE(signs_in("old-password"));
    EXPECT_FALSE(signs_in("new-password"));
    auto rt = *built->handle->try_lock();
    EXPECT_FALSE(rt->stopped);
  }
}

// Without a parent directory of the configuration path the restart road
// answers before it writes anything.
TEST_F(ConfigSave, RestartRoadNeedsTheDataDirectoryBeforeWriting) {
  corvane::testing::ChdirGuard inside(dir.path());
  auto s = state();
  s.config_path = std::make_shared<const std::filesystem::path>("config.yaml");
  config::Config next = changed(true);
  next.persistence_path = "state.json";
  {
    auto rt = *built->handle->try_lock();
    rt->config.persistence_path = "state.json";
  }
  auto answer = run(save_config_change(s, http::Request{}, std::move(next), std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status, 500u);
  EXPECT_EQ(answer.error().body["error"], "Web server error: Config path has no parent data directory");
  EXPECT_EQ(read_file(config_path), file_before);
  EXPECT_TRUE(signs_in("old-password"));
}

TEST_F(ConfigSave, RuntimeRoad) {
  auto answer = save(changed(false));
  ASSERT_TRUE(answer) << answer.error().body.dump();
  EXPECT_FALSE(answer->restart_pending);
  // The web server was started on 0.0.0.0:8088, as the configuration says.
  EXPECT_TRUE(answer->restart_required_fields.empty());
  EXPECT_EQ(in_force_now().modbus.ip, "127.0.0.2");
  EXPECT_NE(read_file(config_path), file_before);
  EXPECT_NE(read_file(config_path).find("127.0.0.2"), std::string::npos);
  EXPECT_TRUE(signs_in("new-password"));
  EXPECT_FALSE(signs_in("old-password"));

  // A stale revision changes nothing.
  const std::string file = read_file(config_path);
  auto stale = save(in_force, "0000000000000000");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409u);
  EXPECT_EQ(stale.error().body["reason"], "schedule_changed");
  EXPECT_EQ(read_file(config_path), file);
}

TEST_F(ConfigSave, RestartRoadThenEverySaveWaits) {
  auto answer = save(changed(true));
  ASSERT_TRUE(answer) << answer.error().body.dump();
  EXPECT_TRUE(answer->restart_pending);
  EXPECT_TRUE(answer->restart_required);
  EXPECT_EQ(answer->restart_required_fields, std::vector<std::string>{"charger_integration"});
  // The charger in force was let go of; no adapter of it ever ran, so none
  // could hand it back.
  const auto released = answer->to_json()["charger_released"];
  EXPECT_EQ(released, (nlohmann::ordered_json{{"session_ended", false},
                                              {"handed_back", false},
                                              {"charger", "Alfen Eve (Modbus TCP) at 192.168.1.100:502"}}));
  EXPECT_NE(read_file(config_path).find("dummy"), std::string::npos);
  EXPECT_EQ(in_force_now(), in_force);  // the fresh process reads the file
  auto again = save(in_force);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409u);
  EXPECT_EQ(again.error().body["error"], std::string(kRestartingText));
}

// A setting that waits for the next start stays named in the status that
// every page reads, also after later saves that do not name it again, so
// that every browser shows it until the restart; a save that keeps the
// charger lets go of nothing and says nothing of it.
TEST_F(ConfigSave, WhatWaitsForARestartStaysInTheStatusUntilTheRestart) {
  const auto& snapshots = built->endpoints.snapshots;
  EXPECT_FALSE(snapshots.borrow()->restart_required);

  config::Config moved = in_force;
  moved.persistence_path = (dir / "state-moved.json").string();
  auto first = save(moved);
  ASSERT_TRUE(first) << first.error().body.dump();
  EXPECT_EQ(first->restart_required_fields, std::vector<std::string>{"persistence_path"});
  EXPECT_FALSE(first->charger_released);
  const driver::RestartRequired want{{"persistence_path"}, false, "0.0.0.0", 8088};
  EXPECT_EQ(snapshots.borrow()->restart_required, want);

  auto second = save(moved);
  ASSERT_TRUE(second) << second.error().body.dump();
  EXPECT_TRUE(second->restart_required_fields.empty());
  EXPECT_EQ(snapshots.borrow()->restart_required, want);
  EXPECT_FALSE(second->to_json().contains("charger_released"));
}

// In settings recovery the driver does not run, so a valid configuration
// saved there (an ordinary change or the reset alike) is written and the
// service restarts into it, instead of being applied to a service that
// cannot use it and leaving the owner in recovery.
TEST_F(ConfigSave, SavingInRecoveryRestarts) {
  const config::Config reset = [&] {
    config::Config c = config::Config::default_config();
    c.persistence_path = in_force.persistence_path;
    return c;
  }();
  const std::pair<const char*, config::Config> cases[] = {{"changed setting", changed(false)}, {"reset", reset}};
  for (const auto& [name, next] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    facts->config_recovery = config::startup::ConfigRecovery{};
    auto answer = save(next);
    ASSERT_TRUE(answer) << answer.error().body.dump();
    EXPECT_TRUE(answer->restart_pending);
    EXPECT_TRUE(answer->restart_required);
    EXPECT_EQ(answer->restart_required_fields, std::vector<std::string>{"config_recovery"});
    EXPECT_EQ(applier->calls, 0);             // nothing applied to the recovery surface
    EXPECT_EQ(in_force_now(), in_force);      // the fresh process reads the file
    EXPECT_NE(read_file(config_path), file_before);
    auto rt = *built->handle->try_lock();
    EXPECT_TRUE(rt->stopped);
  }
}

// In settings recovery the kept file is offered with its secrets blanked,
// after room was claimed for what reading and blanking it holds; a file
// larger than an upload takes is not read, and one that is no text not
// offered.
TEST_F(ConfigSave, TheKeptFileClaimsItsRoomBeforeItIsRead) {
  facts->config_recovery = config::startup::ConfigRecovery{};
  std::string text = "web:\n  password: |\n    hunter2\n";
  while (text.size() < 200'000) text += "# a comment the file holds, as long as it is\n";
  dir.write("config.yaml", text);
  testing::RecordedRoom room;
  http::Request req;
  req.method = "GET";
  req.target = "/api/config/recovery/file";
  {
    const http::LentRoom lent(req, room);
    const http::Response r = run(config_recovery_file(state(), req));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body_text().find("hunter2"), std::string_view::npos);
    EXPECT_TRUE(r.body_text().starts_with("web:\n  password: \"\"\n# a comment"));
    EXPECT_GE(room.claimed, 2 * text.size());
    EXPECT_GE(room.claimed, http::held_bytes(r));
  }
  dir.write("config.yaml", std::string(config::startup::kKeptFileLimit + 1, '#'));
  room.claimed = 0;
  const http::LentRoom lent(req, room);
  const http::Response r = run(config_recovery_file(state(), req));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(room.claimed, 0u);
  // Bytes that are no text are not offered.
  dir.write("config.yaml", "web:\n  password: hunter2\n  n\xE4me: x\n");
  const http::Response latin1 = run(config_recovery_file(state(), req));
  EXPECT_EQ(latin1.status, 500u);
  EXPECT_NE(latin1.body_text().find("is not UTF-8 text and is not offered"), std::string_view::npos);
  EXPECT_EQ(latin1.body_text().find("hunter2"), std::string_view::npos);
}

// A reset built from an older copy of the login keeps the password in force
// at the time of its save.
TEST_F(ConfigSave, ResetKeepsAPasswordChangedMeanwhile) {
  config::Config reset = config::Config::default_config();
  reset.persistence_path = in_force.persistence_path;
  keep_login_in_force(reset, in_force);  // the reset's early copy: old-password
  ASSERT_TRUE(save(changed(false)));     // meanwhile: new-password
  auto answer = save(reset, std::nullopt, keep_login_in_force);
  ASSERT_TRUE(answer) << answer.error().body.dump();
  EXPECT_TRUE(signs_in("new-password"));
  EXPECT_FALSE(signs_in("old-password"));
  EXPECT_EQ(in_force_now().modbus.ip, "192.168.1.100");
}

// A save of a signed-in client whose first look at the settings came
// before the owner's new password, and whose save comes after it (the
// driver lock serves its holders in turn, which fixes the interleaving
// here): on every road that keeps the stored account (a replace with the
// password left blank, an upload, the reset, the setup edit), the save is
// refused with the answer a new request of that session gets, the new
// password stands and the old one is neither in force nor in the file.
TEST_F(ConfigSave, ASaveAfterAPasswordChangeIsRefusedAndPutsNoPasswordBack) {
  struct Road {
    const char* name;
    // The holder's request, and the driver-lock holds its handler takes
    // before its save's.
    std::function<http::Request(const config::Config& shown)> request;
    std::function<boost::asio::awaitable<http::Response>(AppState, const http::Request&)> handler;
    int holds_before_save;
  };
  const auto with_body = [](const char* method, const char* target, std::string type, std::string body) {
    http::Request req;
    req.method = method;
    req.target = target;
    if (!type.empty()) req.headers.set("content-type", std::move(type));
    req.body = std::move(body);
    return req;
  };
  const Road roads[] = {
      {"replace, password left blank",
       [&](const config::Config& shown) {
         return with_body("PUT", "/api/config", "application/json", shown.to_json_value()->dump());
       },
       put_config, 1},
      {"upload",
       [&](const config::Config& shown) {
         return with_body(
             "POST", "/api/config/upload", "multipart/form-data; boundary=b",
             "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.yaml\"\r\n\r\n" +
                 shown.to_yaml_text(false) + "\r\n--b--\r\n");
       },
       config_upload, 1},
      {"reset", [&](const config::Config&) { return with_body("POST", "/api/config/reset", "", ""); },
       config_reset, 1},
      {"setup edit",
       [&](const config::Config&) {
         return with_body("PUT", "/api/setup/configuration", "application/json",
                          R"({"timezone":"Europe/Amsterdam"})");
       },
       setup::edit_configuration, 2},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    SetUp();
    // The state file the reset keeps: the built-in one, unchanged.
    in_force.persistence_path = config::Config::default_config().persistence_path;
    (*built->handle->try_lock())->config.persistence_path = in_force.persistence_path;
    const AppState s = state();
    auto token = run(auth->issue_session(3600));
    ASSERT_TRUE(token);
    config::Config shown = in_force;
    config::blank_secrets(shown);
    http::Request req = road.request(shown);
    req.headers.set("cookie", auth->cookie_name + "=" + *token);
    const http::SignInCheck check = [&s](const http::Request& r) { return auth::authenticate(s, r); };
    const http::LentSignIn lent(req, check);

    // The lock is held until the holder's handler and the owner's save wait
    // in the order to try: the owner's save after the holder's look at the
    // settings, before its save.
    auto held = built->handle->try_lock();
    ASSERT_TRUE(held);
    std::optional<http::Response> holder;
    std::optional<SaveResult> owner;
    boost::asio::co_spawn(io, road.handler(s, req),
                          [&](std::exception_ptr, http::Response r) { holder = r; });
    const http::Request owner_req;
    auto owner_save = [&]() -> boost::asio::awaitable<void> {
      config::Config next = in_force;
      next.web.password = "new-password";
      owner = co_await save_config_change(s, owner_req, std::move(next), std::nullopt);
    };
    auto in_line = [&]() -> boost::asio::awaitable<void> {
      // Takes its turn after each of the holder's holds but the last
      // before its save, and lines the owner's save up in the last.
      for (int i = 1; i < road.holds_before_save; ++i) {
        auto turn = co_await built->handle->lock();
        if (i == road.holds_before_save - 1) boost::asio::co_spawn(io, owner_save(), boost::asio::detached);
      }
    };
    corvane::testing::drain(io);
    if (road.holds_before_save == 1) {
      boost::asio::co_spawn(io, owner_save(), boost::asio::detached);
    } else {
      boost::asio::co_spawn(io, in_line(), boost::asio::detached);
    }
    corvane::testing::drain(io);
    held.reset();
    ASSERT_TRUE(corvane::testing::run_until(
        io, [&] { return holder && owner; }, std::chrono::seconds(60)));

    ASSERT_TRUE(*owner) << owner->error().body.dump();
    EXPECT_EQ(holder->status, 401u) << holder->body;
    EXPECT_EQ(holder->body, R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})");
    EXPECT_TRUE(signs_in("new-password"));
    EXPECT_FALSE(signs_in("old-password"));
    auto written = config::Config::load(config_path);
    ASSERT_TRUE(written && *written);
    EXPECT_TRUE(auth::verify_password_blocking("new-password", written->value().web.password));
  }
}

// A command that waited for the driver lock behind the owner's password
// change acts on nothing: each web command that acts under that lock (the
// charging controls, the demo charger's state) decides its sign-in again
// once it holds it, gets the answer a new request of its session gets, and
// leaves the driver as it was.
TEST_F(ConfigSave, ACommandAfterAPasswordChangeActsOnNothing) {
  struct Road {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    std::function<boost::asio::awaitable<http::Response>(AppState, const http::Request&)> handler;
  };
  const Road roads[] = {
      {"mode", "POST", "/api/mode", R"({"mode":1})", control::set_mode},
      {"start/stop", "POST", "/api/startstop", R"({"value":1})", control::set_startstop},
      {"autostart", "POST", "/api/autostart", R"({"value":0})", control::set_autostart},
      {"set current", "POST", "/api/set_current", R"({"amps":9})", control::set_current},
      {"phases", "POST", "/api/phases", R"({"phases":1})", control::set_phases},
      {"demo charger state", "PUT", "/api/dummy/state", R"("ready")", demo::set_state},
  };
  struct Values {
    persistence::ChargingMode mode;
    bool start_stop, auto_start;
    float set_current;
    std::uint8_t desired_phases;
    bool demo_state_written;
    bool restart_pending;
    bool operator==(const Values&) const = default;
  };
  const auto values = [this] {
    auto rt = *built->handle->try_lock();
    return Values{rt->mode,        rt->start_stop,     rt->auto_start,
                  rt->set_current, rt->desired_phases, std::filesystem::exists(dir / "demo-state.json"),
                  rt->stopped};
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    SetUp();
    {
      // The demo charger, which every road but its own ignores.
      auto rt = *built->handle->try_lock();
      rt->config.charger_integration = config::ChargerIntegration(config::integration::Dummy{});
      rt->config.evcs.phase_switch.multiple_relay_charging = true;
      in_force = rt->config;
    }
    const AppState s = state();
    auto token = run(auth->issue_session(3600));
    ASSERT_TRUE(token);
    http::Request req;
    req.method = road.method;
    req.target = road.target;
    req.headers.set("content-type", "application/json");
    req.headers.set("cookie", auth->cookie_name + "=" + *token);
    req.body = road.body;
    const http::SignInCheck check = [&s](const http::Request& r) { return auth::authenticate(s, r); };
    const http::LentSignIn lent(req, check);
    const Values before = values();

    // The owner's save holds the lock first; the command waits behind it.
    auto held = built->handle->try_lock();
    ASSERT_TRUE(held);
    std::optional<SaveResult> owner;
    std::optional<http::Response> holder;
    const http::Request owner_req;
    auto owner_save = [&]() -> boost::asio::awaitable<void> {
      config::Config next = in_force;
      next.web.password = "new-password";
      owner = co_await save_config_change(s, owner_req, std::move(next), std::nullopt);
    };
    boost::asio::co_spawn(io, owner_save(), boost::asio::detached);
    corvane::testing::drain(io);
    boost::asio::co_spawn(io, road.handler(s, req),
                          [&](std::exception_ptr, http::Response r) { holder = r; });
    corvane::testing::drain(io);
    held.reset();
    ASSERT_TRUE(corvane::testing::run_until(
        io, [&] { return holder && owner; }, std::chrono::seconds(60)));

    ASSERT_TRUE(*owner) << owner->error().body.dump();
    EXPECT_EQ(holder->status, 401u) << holder->body;
    EXPECT_EQ(holder->body, R"({"error":"unauthorized","login":"/login.html","reason":"password_changed"})");
    EXPECT_EQ(values(), before);
  }
}

// A web address the service could not listen at from its next start on is
// refused before anything changes, on both roads: a port that another
// program holds, an address that is not this device's. Once the port is
// free the same save goes through, to take effect at the restart.
TEST_F(ConfigSave, RefusesAWebAddressTheServiceCouldNotListenAt) {
  boost::asio::io_context other;
  boost::asio::ip::tcp::acceptor held(other, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = held.local_endpoint().port();
  const std::string in_use = "web.port: Port " + std::to_string(port) +
                             " is already in use on this device by another program, so Corvane could not answer "
                             "there after its next start. Choose another port.";
  struct Row {
    const char* name;
    bool restart_road;
    const char* host;
    std::uint16_t port;
    const char* field;
    std::string error_prefix;
  };
  const Row rows[] = {
      {"port held", false, "127.0.0.1", port, "web.port", in_use},
      {"port held, demo charger switched", true, "127.0.0.1", port, "web.port", in_use},
      {"address of another device, same port", false, "192.0.2.1", 8088, "web.host",
       "web.host: 192.0.2.1 is not an address of this device, so Corvane could not answer there after its next "
       "start."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config next = changed(row.restart_road);
    next.web.host = row.host;
    next.web.port = row.port;
    auto answer = save(next);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 400u);
    EXPECT_EQ(answer.error().body["field"], row.field);
    EXPECT_EQ(answer.error().body["error"].get<std::string>().rfind(row.error_prefix, 0), 0u)
        << answer.error().body.dump();
    EXPECT_EQ(read_file(config_path), file_before);
    EXPECT_EQ(in_force_now(), in_force);
    EXPECT_TRUE(signs_in("old-password"));
  }

  held.close();
  config::Config next = changed(false);
  next.web.host = "127.0.0.1";
  next.web.port = port;
  auto answer = save(next);
  ASSERT_TRUE(answer) << answer.error().body.dump();
  EXPECT_EQ(answer->restart_required_fields, (std::vector<std::string>{"web.host", "web.port"}));
}

}  // namespace
}  // namespace corvane::web::config_api
