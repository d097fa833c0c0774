// The demo charger: its state file, its simulated registers and the Alfen
// adapter running over them with zero load.
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "charger_adapters/demo/demo_charger.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::charger_adapters {
namespace {

namespace asio = boost::asio;
using corvane::testing::run_sync;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Words f32_words(float v) {
  auto b = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint16_t>(b >> 16), static_cast<std::uint16_t>(b)};
}

class DemoTest : public ::testing::Test {
 protected:
  corvane::testing::TempDir dir;
  asio::io_context ctx;
  std::filesystem::path state_file() const { return dir.path() / "demo-state.json"; }
};

TEST_F(DemoTest, StateFileIsTheBareNameWrittenPrivately) {
  ASSERT_TRUE(save_demo_state(dir.path(), DemoState::Ready));
  EXPECT_EQ(read_file(state_file()), "\"ready\"");
  struct stat st {};
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const std::vector<std::pair<std::string, DemoState>> files = {
      {"\"connected\"", DemoState::Connected},
      {"  \"ready\"\n", DemoState::Ready},
      {"{\"connected\": null}", DemoState::Connected},
      {"\"offline\"", DemoState::Offline},
      {"\"parked\"", DemoState::Offline},
      {"\"Ready\"", DemoState::Offline},
      {"\"ready\" x", DemoState::Offline},
      {"{\"ready\": 1}", DemoState::Offline},
      {"{\"ready\": null, \"connected\": null}", DemoState::Offline},
      {"", DemoState::Offline},
  };
  for (const auto& [text, expected] : files) {
    write_file(state_file(), text);
    EXPECT_EQ(load_demo_state(dir.path()), expected) << text;
  }
  std::filesystem::remove(state_file());
  EXPECT_EQ(load_demo_state(dir.path()), DemoState::Disconnected);
  std::filesystem::create_directory(state_file());  // unreadable as a file
  EXPECT_EQ(load_demo_state(dir.path()), DemoState::Offline);

  EXPECT_EQ(parse_demo_state("ready").value_or(DemoState::Offline), DemoState::Ready);
  EXPECT_EQ(parse_demo_state(" ready").error(),
            "unknown variant ` ready`, expected one of `disconnected`, `connected`, `ready`, `offline`");
}

TEST_F(DemoTest, StartupCommandNeedsTheDummyIntegration) {
  DemoStartupSources sources;
  std::optional<config::ChargerIntegration> integration = config::ChargerIntegration{};  // Alfen
  std::optional<bool> demo_instance;
  sources.configured_integration =
      [&](const std::filesystem::path& p) -> AppResult<std::optional<config::ChargerIntegration>> {
    EXPECT_EQ(p, dir.path() / "config.yaml");
    return integration;
  };
  sources.instance_demo_flag = [&](const std::filesystem::path&) -> AppResult<std::optional<bool>> {
    return demo_instance;
  };
  auto refused = apply_startup_demo_state(dir.path(), DemoState::Ready, sources);
  EXPECT_EQ(refused.error().to_string(), "Configuration error: Demo state requires the dummy adapter");
  EXPECT_FALSE(std::filesystem::exists(state_file()));

  demo_instance = true;
  ASSERT_TRUE(apply_startup_demo_state(dir.path(), DemoState::Connected, sources));
  EXPECT_EQ(read_file(state_file()), "\"connected\"");

  demo_instance.reset();
  integration = config::ChargerIntegration{config::integration::Dummy{}};
  ASSERT_TRUE(apply_startup_demo_state(dir.path(), DemoState::Offline, sources));
  EXPECT_EQ(read_file(state_file()), "\"offline\"");

  sources.configured_integration =
      [](const std::filesystem::path&) -> AppResult<std::optional<config::ChargerIntegration>> {
    return Err(AppError::config("broken"));
  };
  EXPECT_EQ(apply_startup_demo_state(dir.path(), DemoState::Ready, sources).error().to_string(),
            "Configuration error: broken");
}

TEST_F(DemoTest, SimulatedRegisters) {
  DemoTransport t(dir.path());
  auto read = [&](std::uint8_t unit, std::uint16_t address, std::uint16_t count) {
    return run_sync(ctx, t.read_registers(unit, address, count));
  };
  auto write = [&](std::uint8_t unit, std::uint16_t address, Words w) {
    auto r = run_sync(ctx, t.write_registers(unit, address, std::move(w)));
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(*read(1, 1201, 5), (Words{0x4100, 0, 0, 0, 0}));  // no file: "A"
  ASSERT_TRUE(save_demo_state(dir.path(), DemoState::Ready));

  EXPECT_EQ(write(1, 1210, {0x4180, 0x0000}), "ok");  // 16 A
  EXPECT_EQ(write(1, 1215, {3}), "ok");
  Words expected(20, 0);
  expected[1] = 0x4232;  // "B2"
  expected[10] = 0x4180;
  expected[15] = 3;
  EXPECT_EQ(*read(1, 1200, 20), expected);

  EXPECT_EQ(write(1, 1210, f32_words(40.0f)), "Configuration error: Invalid demo current limit");
  EXPECT_EQ(write(1, 1210, f32_words(NAN)), "Configuration error: Invalid demo current limit");
  EXPECT_EQ(write(1, 1210, {0x4180}), "Configuration error: Demo measurements are read-only");
  EXPECT_EQ(write(1, 1215, {2}), "Configuration error: Demo measurements are read-only");
  EXPECT_EQ(write(200, 1210, {0x4180, 0}), "Configuration error: Demo measurements are read-only");
  EXPECT_EQ(*read(1, 1210, 2), (Words{0x4180, 0}));
  EXPECT_EQ(read(1, 65534, 5)->size(), 2u);  // addresses stop at 65535

  auto identity = *read(200, 117, 2);
  EXPECT_EQ(identity, (Words{0x4445, 0x4D4F}));  // "DEMO"

  write_file(state_file(), "\"parked\"");
  EXPECT_EQ(read(1, 1201, 5).error().to_string(), "I/O error: Demo charger is offline");
  EXPECT_FALSE(t.is_connected());
  EXPECT_EQ(write(1, 1215, {1}), "I/O error: Demo charger is offline");
  ASSERT_TRUE(save_demo_state(dir.path(), DemoState::Connected));
  EXPECT_TRUE(read(1, 1201, 5));
  EXPECT_TRUE(t.is_connected());
}

TEST_F(DemoTest, ChargerRunsTheAlfenAdapterWithZeroLoad) {
  auto clock = std::make_shared<corvane::testing::FakeClock>();
  auto revision = std::make_shared<ports::RevisionCounter>(1);
  ASSERT_TRUE(save_demo_state(dir.path(), DemoState::Ready));
  auto made = DemoCharger::create(dir.path(), config::Config{}, clock, clock);
  ASSERT_TRUE(made);
  auto port = *made;
  EXPECT_EQ(port->capabilities().phase_switch_guidance,
            "Simulated controls only; measured power and energy stay zero.");
  EXPECT_EQ(port->capabilities().current_range, (ports::CurrentRange{6.0f, 32.0f, 0.1f}));
  EXPECT_EQ(port->link_healthy(), ports::LinkHealth::Healthy);
  ASSERT_TRUE(run_sync(ctx, port->initialize()));

  auto t = run_sync(ctx, port->read_telemetry());
  EXPECT_EQ(t.status_raw, "B2");
  EXPECT_EQ(t.status_code, 1u);
  EXPECT_EQ(t.power_w, 0.0);
  EXPECT_EQ(t.energy_kwh, 0.0);
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{}));
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{}));
  EXPECT_EQ(t.active_phases, 1);
  EXPECT_TRUE(t.reading_issues.empty());

  auto permit = ports::PreparedWrite::bind(clock, revision);
  ASSERT_TRUE(run_sync(ctx, port->set_enabled_with_current(true, permit, 10.0f)));
  auto report = run_sync(ctx, port->set_phases(3, permit));
  EXPECT_TRUE(report.verified);
  t = run_sync(ctx, port->read_telemetry());
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 10.0);
  EXPECT_EQ(t.active_phases, 3);
  EXPECT_EQ(t.power_w, 0.0);

  auto identity = run_sync(ctx, port->read_identity());
  EXPECT_EQ(identity.model, "DEMO");
  EXPECT_EQ(identity.serial, "DEMO-ZERO-LOAD");
  EXPECT_EQ(identity.firmware, "0.66.107");

  // A restart begins again at 0 A and one phase.
  port.reset();
  auto again = *DemoCharger::create(dir.path(), config::Config{}, clock, clock);
  t = run_sync(ctx, again->read_telemetry());
  EXPECT_EQ(t.setpoint_diagnostics.requested_current_a, 0.0);
  EXPECT_EQ(t.active_phases, 1);

  // Offline: every exchange fails and the link turns unhealthy.
  ASSERT_TRUE(save_demo_state(dir.path(), DemoState::Offline));
  t = run_sync(ctx, again->read_telemetry());
  EXPECT_EQ(t.reading_issues.at("status").message, "I/O error: Demo charger is offline");
  EXPECT_EQ(again->link_healthy(), ports::LinkHealth::Unhealthy);
}

}  // namespace
}  // namespace corvane::charger_adapters
