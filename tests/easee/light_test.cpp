// The smart-charging light: follows the driver's mode, one task at a time,
// with a back-off per wanted state and one warning per failed attempt.
#include <gtest/gtest.h>

#include "charger_adapters/easee_cloud/adapter.hpp"
#include "easee/easee_fixture.hpp"
#include "support/log_recorder.hpp"

namespace corvane::charger_adapters::easee {
namespace {

using namespace testing;
using corvane::testing::FakeClock;

TEST(EaseeLightBackoff, Table) {
  const std::pair<std::uint32_t, std::uint64_t> rows[] = {{0, 60},  {1, 60},   {2, 120},  {3, 240},  {4, 480},
                                                          {5, 960}, {6, 1920}, {7, 3600}, {40, 3600}};
  for (auto [n, s] : rows) EXPECT_EQ(light_backoff_s(n), s) << n;
}

struct LightTest : ::testing::Test {
  corvane::testing::LogRecorder logs;
  EaseeSim sim;
  boost::asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<EaseeCharger> charger;

  explicit LightTest(bool light = true) {
    config::integration::EaseeCloud settings{"owner@example.com", "secret", "EH123456"};
    settings.smart_charging_light = light;
    charger = std::make_shared<EaseeCharger>(settings, sim.api_options(), clock, clock);
    auto p = start(ctx, charger->read_telemetry());
    if (!drive_until(ctx, *clock, [&] { return p->done(); })) throw std::runtime_error("no telemetry");
    sim.requests();
  }
  ~LightTest() override {
    charger.reset();
    run_until(
        ctx, [] { return false; }, 20ms);
  }
  // One review with the wanted state; whether it started a task.
  bool review(bool wanted) {
    ports::ChargerCycleSummary summary;
    summary.mode_not_manual = wanted;
    charger->review_cycle(summary, {});
    return running();
  }
  bool running() {
    auto light = charger->light_for_tests();
    std::lock_guard lk(light->mu);
    return light->task_running;
  }
  void finish() {
    ASSERT_TRUE(drive_until(
        ctx, *clock, [&] { return !running(); }, 100ms, 60s));
  }
  void sim_lamp(const std::string& v) {
    sim.command("set lamp " + v);
    ASSERT_TRUE(run_until(ctx, [&] {
      std::lock_guard lk(charger->shared()->state_mu);
      auto& o = charger->shared()->state.observations;
      return o.contains(obs::kSmartCharging) && o.at(obs::kSmartCharging).value == v;
    }));
  }
  // Lets fake time pass while the hub keeps the stream alive.
  void pass(ports::Duration d) {
    while (d > ports::Duration::zero()) {
      const auto step = std::min<ports::Duration>(d, 10s);
      sim.command("push {\"type\":6}");
      run_until(
          ctx, [] { return false; }, 30ms);
      clock->advance(step);
      d -= step;
    }
    run_until(
        ctx, [] { return false; }, 20ms);
  }
  std::size_t warnings(std::string_view wait) {
    return logs.count(
        {"WARN", "component=easee",
         "Easee smart charging light was not changed (Easee API returned HTTP 500); trying again in", wait});
  }
};

TEST_F(LightTest, FollowsTheModeWithOneTaskAtATimeAndBacksOffPerWantedState) {
  // Wanted on, the charger shows off: one task; a second review starts nothing.
  EXPECT_TRUE(review(true));
  EXPECT_TRUE(review(true));
  finish();
  EXPECT_EQ(sim.rest_requests(),
            (std::vector<std::string>{"POST /api/chargers/EH123456/commands/smart_charging"}));
  sim_lamp("1");
  EXPECT_FALSE(review(true));  // believed and observed on

  // Wanted off; the cloud fails: 60 s, then 120 s, for the same wanted state.
  sim.command("fault /api/chargers/EH123456/settings 500 2");
  EXPECT_TRUE(review(false));
  finish();
  EXPECT_EQ(warnings("60 s"), 1u);
  EXPECT_FALSE(review(false));
  pass(59s);
  EXPECT_FALSE(review(false));
  pass(1s);
  EXPECT_TRUE(review(false));
  finish();
  EXPECT_EQ(warnings("120 s"), 1u);
  EXPECT_EQ(sim.rest_requests(),
            (std::vector<std::string>{"POST /api/chargers/EH123456/settings {\"smartCharging\":false}",
                                      "POST /api/chargers/EH123456/settings {\"smartCharging\":false}"}));
  // A flip of the wanted state starts at once; its failure counts as the first.
  sim.command("fault /api/chargers/EH123456/commands/smart_charging 500 1");
  sim_lamp("0");
  EXPECT_TRUE(review(true));
  finish();
  EXPECT_EQ(warnings("60 s"), 2u);
  EXPECT_EQ(sim.rest_requests(),
            (std::vector<std::string>{"POST /api/chargers/EH123456/commands/smart_charging"}));
  // Operating mode 1: the light is left alone.
  sim.command("set mode 1");
  ASSERT_TRUE(run_until(ctx, [&] {
    std::lock_guard lk(charger->shared()->state_mu);
    return charger->shared()->state.observations.at(obs::kOpMode).value == "1";
  }));
  pass(70s);
  EXPECT_FALSE(review(true));
  EXPECT_TRUE(sim.rest_requests().empty());
}

struct NoLightTest : LightTest {
  NoLightTest() : LightTest(false) {}
};

TEST_F(NoLightTest, ReviewDoesNothingWithoutTheSetting) {
  EXPECT_FALSE(charger->light_for_tests());
  ports::ChargerCycleSummary summary;
  summary.mode_not_manual = true;
  EXPECT_FALSE(charger->review_cycle(summary, {}));
  run_until(
      ctx, [] { return false; }, 50ms);
  EXPECT_TRUE(sim.rest_requests().empty());
}

}  // namespace
}  // namespace corvane::charger_adapters::easee
