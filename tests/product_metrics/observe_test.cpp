// Poll observation: sequences of driver snapshots and what they count.
#include <gtest/gtest.h>

#include "product_metrics/helpers.hpp"

namespace corvane::product_metrics::test {
namespace {

using namespace std::chrono_literals;
using Counters = std::map<std::string, std::uint64_t, std::less<>>;

// The MetricsFixture base is built before `m`, so make() can already use its clock, config and
// directory here.
class Observation : public ::testing::Test, public MetricsFixture {
 public:
  std::shared_ptr<ProductMetrics> m = make();
  std::uint64_t polls = 0;

  // Observes `s` as the next poll.
  void poll(driver::DriverSnapshot s) {
    // The number in the snapshot passed in is overwritten, which is why tests can hand over
    // healthy_poll(0): each call gets a new number, starting at 1, and so counts as a new poll.
    s.total_polls = ++polls;
    m->observe_poll(s, config);
  }
  Counters counters() const { return m->view().saved.active.counters; }
  std::uint64_t count(std::string_view name) const {
    const auto c = counters();
    const auto it = c.find(name);
    // A missing counter reads as 0 here. Tests that care whether a counter exists look at
    // counters() or contains() instead.
    return it == c.end() ? 0 : it->second;
  }
  std::string dimension(std::string_view name) const {
    return m->view().saved.active.dimensions.at(std::string(name));
  }
};

TEST_F(Observation, FirstPollAndRepeats) {
  auto s = healthy_poll(0);
  s.overrun_count = 4;
  m->observe_poll(s, config);  // total_polls 0 counts nothing
  EXPECT_TRUE(counters().empty());
  // The first counted poll takes its overrun count of 4 as the starting point, so "overruns" is
  // created at 0 and not at 4.
  poll(s);
  EXPECT_EQ(counters(), (Counters{{"polls", 1}, {"overruns", 0}, {"mode_manual", 1}, {"control_manual", 1}}));
  // There is no earlier poll to measure from, so no time has been observed yet.
  EXPECT_EQ(m->view().saved.observed_millis, 0u);
  clock->advance(5s);
  auto again = s;
  again.total_polls = polls;  // the same poll republished
  m->observe_poll(again, config);
  EXPECT_EQ(count("polls"), 1u);
  // The counter gets the difference to the previous poll: 6 - 4 = 2.
  s.overrun_count = 6;
  poll(s);
  EXPECT_EQ(count("overruns"), 2u);
  s.overrun_count = 1;  // a count that fell adds nothing
  poll(s);
  EXPECT_EQ(count("overruns"), 2u);
  EXPECT_TRUE(ReportSchema::validate(m->view().saved.active));
}

// Each gap between polls adds at most 60,000 ms, and the sum stops at seven days. The gap of 5 min
// therefore adds 60,000, and the next one of 1,500 ms adds in full, giving 61,500.
TEST_F(Observation, ObservedTimeIsCappedPerPollAndInTotal) {
  poll(healthy_poll(0));
  clock->advance(5min);
  poll(healthy_poll(0));
  EXPECT_EQ(m->view().saved.observed_millis, 60'000u);
  clock->advance(1500ms);
  poll(healthy_poll(0));
  EXPECT_EQ(m->view().saved.observed_millis, 61'500u);
  // These 10,080 gaps alone make up seven days. With the earlier 61,500 the sum would be
  // 604,861,500, so the final value shows the total cap and not just the sum.
  for (int i = 0; i < 10'080; ++i) {
    clock->advance(1min);
    poll(healthy_poll(0));
  }
  EXPECT_EQ(m->view().saved.observed_millis, 604'800'000u);
}

// A reconnect is the step from a poll without link to one with it. Three polls down and two up
// hold one such step, while every poll without link counts as unavailable.
TEST_F(Observation, LinkDownThenUp) {
  auto down = healthy_poll(0);
  down.modbus_connected = false;
  for (int i = 0; i < 3; ++i) poll(down);
  EXPECT_EQ(count("unavailable_polls"), 3u);
  EXPECT_EQ(count("reconnects"), 0u);
  poll(healthy_poll(0));
  poll(healthy_poll(0));
  EXPECT_EQ(count("reconnects"), 1u);
  EXPECT_EQ(count("unavailable_polls"), 3u);

  // Right after start (and after a reset) a connected link is no reconnect.
  auto fresh = make();
  // Goes to observe_poll directly because poll() feeds `m`. The new state has seen no link that
  // was down, so it has nothing to reconnect from.
  fresh->observe_poll(healthy_poll(1), config);
  EXPECT_FALSE(fresh->view().saved.active.counters.contains("reconnects"));
}

// A poll is stale when a reading is missing, with the link up or down, hence 2 after the first two
// polls. The first complete poll after that is the recovery, and further complete ones add
// nothing.
TEST_F(Observation, StaleThenRecovery) {
  auto s = healthy_poll(0);
  s.charger_telemetry.status = false;  // link up, a reading missing
  poll(s);
  auto down = s;
  down.modbus_connected = false;
  poll(down);
  EXPECT_EQ(count("stale_polls"), 2u);
  EXPECT_EQ(count("recoveries"), 0u);
  poll(healthy_poll(0));
  EXPECT_EQ(count("recoveries"), 1u);
  poll(healthy_poll(0));
  EXPECT_EQ(count("recoveries"), 1u);
}

// An outcome counts when its command id or its state differs from the last resolved one. Pending
// and Accepted are not outcomes and do not replace the remembered one.
TEST_F(Observation, CommandOutcomesCountOnce) {
  auto with = [](std::uint64_t id, ports::ChargerCommandState state) {
    auto s = healthy_poll(0);
    s.charger_command = ports::ChargerCommandStatus{{}, id, state, {}};
    return s;
  };
  using St = ports::ChargerCommandState;
  poll(with(1, St::Pending));
  poll(with(1, St::Accepted));
  EXPECT_EQ(count("command_confirmed"), 0u);
  EXPECT_FALSE(m->view().baselines.last_command_state);  // unresolved commands leave the baseline
  poll(with(1, St::Confirmed));
  poll(with(1, St::Confirmed));
  EXPECT_EQ(count("command_confirmed"), 1u);
  poll(with(2, St::Pending));
  poll(with(1, St::Confirmed));  // back to the same outcome: the baseline still holds it
  EXPECT_EQ(count("command_confirmed"), 1u);
  // The same state as before but under a new id, so it is a new outcome and the count goes from 1
  // to 2.
  poll(with(2, St::Confirmed));
  EXPECT_EQ(count("command_confirmed"), 2u);
  poll(with(3, St::Failed));
  EXPECT_EQ(count("command_failed"), 1u);
}

// Upper bounds are exclusive: 99 falls under 100 ms, while 100 belongs to the next bucket and 5000
// to the open one. A poll without a duration goes into no bucket.
TEST_F(Observation, DurationBuckets) {
  const std::pair<std::optional<std::uint64_t>, std::string_view> cases[] = {
      {99, "poll_under_100ms"},    {100, "poll_under_500ms"},  {999, "poll_under_1000ms"},
      {4999, "poll_under_5000ms"}, {5000, "poll_5000ms_plus"}, {std::nullopt, ""},
  };
  for (const auto& [ms, bucket] : cases) {
    // Counters add up over the cases, so each case is judged by what its own poll added.
    const auto before = counters();
    auto s = healthy_poll(0);
    s.poll_duration_ms = ms;
    poll(s);
    for (const auto& [name, value] : counters()) {
      // The underscore keeps "polls" itself out of this check.
      if (!name.starts_with("poll_")) continue;
      const auto old = before.contains(name) ? before.at(name) : 0;
      EXPECT_EQ(value - old, name == bucket ? 1u : 0u) << name << " for " << ms.value_or(0);
    }
  }
}

TEST_F(Observation, ModesControlAndGxLink) {
  auto s = healthy_poll(0);
  s.mode = 1;
  s.auto_control_source = 1;
  s.gx_control_link = driver::GxLink::Up;
  config.evcs.auto_mode_type = config::AutoModeType::GxControlled;
  config.victron_mqtt.enabled = false;
  poll(s);
  // The GX type takes effect together with MQTT. While MQTT is off the poll counts as auto_local,
  // though the control source 1 still counts as control_gx.
  EXPECT_EQ(count("auto_local"), 1u);  // gx_controlled without MQTT
  EXPECT_EQ(count("auto_gx"), 0u);
  config.victron_mqtt.enabled = true;
  s.auto_control_source = 0;
  s.gx_control_link = driver::GxLink::Down;
  poll(s);
  s.mode = 2;
  s.gx_control_link = driver::GxLink::Unknown;
  s.single_phase_only = true;
  config.evcs.phase_switch.multiple_relay_charging = true;
  config.evcs.phase_switch.auto_mode_phase = config::PhaseMode::SingleOrThreePhase;
  poll(s);
  // An empty link is not the same as Unknown: this poll adds to none of the three gx_link counts.
  s.gx_control_link.reset();
  poll(s);
  // Some counters add up per poll and others only mark that something occurred. Two polls in mode
  // 2 give control_scheduled 2 but mode_scheduled 1, and single_phase_only stays at 1 although two
  // polls report it.
  EXPECT_EQ(counters(), (Counters{{"polls", 4},
                                  {"overruns", 0},
                                  {"mode_auto", 1},
                                  {"control_gx", 1},
                                  {"auto_local", 1},
                                  {"gx_link_up", 1},
                                  {"control_corvane", 1},
                                  {"auto_gx", 1},
                                  {"gx_link_down", 1},
                                  {"mode_scheduled", 1},
                                  {"control_scheduled", 2},
                                  {"gx_link_unknown", 1},
                                  {"single_phase_only", 1},
                                  {"auto_phase_switch", 1}}));
  EXPECT_TRUE(ReportSchema::validate(m->view().saved.active));
}

// Five codes have a counter, and two of those drop part of the code in the counter's name. The
// codes with an empty counter must leave all the error counters as they were.
TEST_F(Observation, StatusReasonCodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"config_recovery", "error_config_recovery"},
      {"charger_connection_lost", "error_charger_connection_lost"},
      {"auto_gx_data_unavailable", "error_gx_data_unavailable"},
      {"phase_switching_unsupported", "error_phase_switching_unsupported"},
      {"single_phase_verification_required", "error_single_phase_verification"},
      {"auto_power_data_unavailable", ""},
      {"auto_battery_data_unavailable", ""},
      {"waiting_for_sun", ""},
  };
  for (const auto& [code, counter] : cases) {
    const auto before = counters();
    auto s = healthy_poll(0);
    s.status_reason = driver::StatusReason{std::string(code), "t", "d"};
    poll(s);
    for (const auto& [name, value] : counters()) {
      if (!name.starts_with("error_")) continue;
      const auto old = before.contains(name) ? before.at(name) : 0;
      EXPECT_EQ(value - old, name == counter ? 1u : 0u) << name << " for " << code;
    }
    // The loop above sees only counters that exist, so a counter that was never created would slip
    // through it. This check catches that.
    if (!counter.empty()) {
      EXPECT_EQ(count(counter), 1u) << code;
    }
  }
}

// Values are reduced to coarse classes before they enter the report: " v5.8.1\n" is trimmed, loses
// its "v" and keeps two parts, "5.8". A capability the snapshot leaves unset reads "unknown".
TEST_F(Observation, PollTimeDimensions) {
  auto s = healthy_poll(0);
  s.product_name = "Eve Single Pro-line P30";
  s.firmware = " v5.8.1\n";
  s.charger_capabilities.current_limit = ports::CapabilitySupport::Supported;
  s.charger_capabilities.charging_enabled = ports::CapabilitySupport::Unsupported;
  poll(s);
  EXPECT_EQ(dimension("model"), "eve");
  EXPECT_EQ(dimension("firmware"), "5.8");
  EXPECT_EQ(dimension("current_control"), "supported");
  EXPECT_EQ(dimension("enable_control"), "unsupported");
  EXPECT_EQ(dimension("phase_switching"), "unknown");
  EXPECT_EQ(dimension("adapter"), "alfen");
  EXPECT_EQ(m->view().template_report.dimensions.at("model"), "unknown");  // only the active report

  // No apply_settings here: the poll itself brings the adapter up to date. The demo model wins
  // although the snapshot still carries the Eve product name.
  config.charger_integration = config::integration::Dummy{};
  poll(s);
  EXPECT_EQ(dimension("adapter"), "demo");
  EXPECT_EQ(dimension("model"), "demo");
}

// One flag is in the config passed with each poll, the other was given to the state when it was
// made. Either one being off is enough to stop counting.
TEST_F(Observation, NothingWithoutBothFlags) {
  config.product_metrics_enabled = false;
  poll(healthy_poll(0));
  EXPECT_TRUE(counters().empty());
  config.product_metrics_enabled = true;
  auto off = make(false);
  off->observe_poll(healthy_poll(1), config);
  EXPECT_TRUE(off->view().saved.active.counters.empty());
  // Not even the poll number is remembered, so a poll seen while off leaves nothing for a later
  // one to be compared with.
  EXPECT_FALSE(off->view().baselines.last_total_polls);
}

// Another charger type starts a fresh report and forgets the last poll. Otherwise the step from
// link down to up would count as a reconnect, and the 30 s would be added as observed time.
TEST_F(Observation, AResetRestoresTheBaselines) {
  auto down = healthy_poll(0);
  down.modbus_connected = false;
  poll(down);
  config.charger_integration = config::integration::KebaModbus{};
  m->apply_settings(config);
  clock->advance(30s);
  poll(healthy_poll(0));
  EXPECT_EQ(count("reconnects"), 0u);
  EXPECT_EQ(m->view().saved.observed_millis, 0u);
}

}  // namespace
}  // namespace corvane::product_metrics::test
