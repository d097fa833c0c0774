// Scenario harness: the driver's real main-loop turn (queued commands, then
// poll_once) over a fake charger with a vehicle that follows the set-point,
// a GX site whose grid power follows the EV's draw, and a fake clock with a
// settable wall time. A scenario is a table of rows; between rows the
// harness polls every poll_interval_ms, and at a row's time it applies the
// row's site values and commands, polls once and checks what the row
// expects.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>

#include "driver/commands.hpp"
#include "driver/driver_fixture.hpp"
#include "driver/evcs_auto/auto_controller.hpp"
#include "driver/main_loop.hpp"

namespace corvane::driver::test {

// What the GX reports. The grid is derived: house + EV + battery charging
// − PV, spread evenly over the three phases; consumption includes the EV.
struct SiteRow {
  std::int32_t pv_w = 0;
  std::int32_t house_w = 0;
  std::int32_t battery_w = 0;  // positive = charging
  std::uint8_t soc = 80;
  bool on_grid = true;
  std::uint8_t alarm_overload = 0;
  std::uint8_t alarm_high_temperature = 0;
  GxDataFreshness freshness = GxDataFreshness::Valid;
};

class FakeRates final : public VrmRatesProvider {
 public:
  VrmRates value;
  VrmRates rates() const override { return value; }
};

struct Row {
  double at_s = 0.0;  // seconds from the start of the scenario
  const char* label = "";
  std::optional<SiteRow> site;               // from this row on
  std::optional<std::uint8_t> soc_override;  // only the state of charge changes
  std::vector<DriverCommand> commands;       // queued before this row's turn
  std::function<void(DriverRuntime&)> edit;  // under the lock before this row's turn
  // Expected after the row's poll.
  std::optional<float> amps;  // the current last written to the charger
  std::optional<float> setpoint;
  std::optional<AutoState> state;
  std::optional<std::string> reason;  // part of the reason's debug text
  std::optional<std::uint32_t> evcs_status;
  std::optional<std::uint8_t> phases;        // applied_phases
  std::optional<std::uint8_t> armed_target;  // a switch armed to this count
  std::vector<std::string> logs;             // lines since the previous row containing each
  std::vector<std::string> absent_logs;      // no line since the previous row contains any
  std::vector<std::string> once_logs;        // exactly one line since the previous row contains each
  bool quiet = false;                        // no INFO or WARN line since the previous row
};

class Scenario : public DriverTest {
 protected:
  std::shared_ptr<FakeRates> rates;
  SiteRow site_now;
  bool site_present = false;
  std::uint64_t messages = 0;
  ports::MonoTime started{};

  Scenario() {
    seed.start_stop = true;
    seed.set_current = 16.0f;
    config.poll_interval_ms = 2000;
    charger->identity = ports::ChargerIdentity{"Eve Single Pro", "ACE0001", "6.4.0"};
    charger->vehicle = testing::FakeCharger::Vehicle{3};
    charger->on_read_telemetry = [this] { publish_site(); };
  }

  static ports::UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return date::sys_days(date::year(y) / date::month(mo) / date::day(d)) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s);
  }

  // Builds the driver in `mode` with the wall clock at `wall`.
  void start(persistence::ChargingMode mode, ports::UtcTime wall = utc(2026, 3, 2, 12, 0)) {
    clock->set_utc(wall);
    seed.mode = mode;
    build();
    {
      auto rt = state();
      rt->adapter = charger;
      if (rates) rt->vrm = rates;
    }
    started = clock->now_monotonic();
  }

  void with_site(const SiteRow& s) {
    site_now = s;
    site_present = true;
  }

  // The GX reading of this instant, with the EV's present draw.
  void publish_site() {
    if (!site_present) {
      site->reading.reset();
      return;
    }
    const auto ev = static_cast<std::int32_t>(charger->telemetry.power_w);
    GxSiteSnapshot s;
    s.pv_on_output_w = site_now.pv_w;
    s.pv_total_w = std::max(site_now.pv_w, 0);
    s.pv_on_output_seen = site_now.pv_w > 0 || (site->reading && site->reading->pv_on_output_seen);
    s.consumption_total_w = site_now.house_w + ev;
    s.consumption_l1_w = s.consumption_total_w;
    s.grid_total_w = site_now.house_w + ev + site_now.battery_w - site_now.pv_w;
    s.grid_l1_w = s.grid_total_w / 3;
    s.grid_l2_w = s.grid_total_w / 3;
    s.grid_l3_w = s.grid_total_w - 2 * (s.grid_total_w / 3);
    s.battery_power_w = site_now.battery_w;
    s.battery_soc_percent = site_now.soc;
    s.on_grid = site_now.on_grid;
    s.active_input_source = static_cast<std::int16_t>(site_now.on_grid ? 1 : 240);
    s.inverter_kind = InverterKind::VeBus;
    s.alarm_overload = site_now.alarm_overload;
    s.alarm_high_temperature = site_now.alarm_high_temperature;
    s.message_counter = ++messages;
    s.connected = true;
    s.freshness = site_now.freshness;
    site->reading = s;
  }

  // One main-loop turn: the queued commands, then the poll.
  void turn() {
    {
      auto rt = state();
      run(apply_driver_commands(*rt));
    }
    run(poll_once(built->handle));
  }

  double elapsed_s() const { return std::chrono::duration<double>(clock->now_monotonic() - started).count(); }

  // Polls every interval up to `at_s` (the last step may be shorter).
  void poll_until(double at_s) {
    const auto interval = std::chrono::milliseconds(config.poll_interval_ms);
    const auto target =
        started + std::chrono::duration_cast<ports::Duration>(std::chrono::duration<double>(at_s));
    while (clock->now_monotonic() + interval < target) {
      clock->advance(interval);
      turn();
    }
    if (clock->now_monotonic() < target) clock->advance(target - clock->now_monotonic());
  }

  void play(const std::vector<Row>& rows) {
    bool first = true;
    for (const auto& row : rows) {
      if (first) logs.clear();
      if (!first) poll_until(row.at_s);
      first = false;
      if (row.site) with_site(*row.site);
      if (row.soc_override) site_now.soc = *row.soc_override;
      for (const auto& c : row.commands) send(c);
      if (row.edit) row.edit(*state());
      turn();
      check(row);
      logs.clear();
    }
  }

  void check(const Row& row) {
    SCOPED_TRACE(::testing::Message() << "row \"" << row.label << "\" at " << row.at_s << " s");
    auto rt = state();
    const auto& c = rt->auto_controller;
    if (row.amps) {
      EXPECT_FLOAT_EQ(rt->applied_current, *row.amps);
    }
    if (row.setpoint) {
      EXPECT_FLOAT_EQ(c.setpoint, *row.setpoint);
    }
    if (row.state) {
      EXPECT_EQ(to_string(c.state), to_string(*row.state));
    }
    if (row.reason) {
      EXPECT_NE(auto_reason_debug(c.reason).find(*row.reason), std::string::npos)
          << auto_reason_debug(c.reason);
    }
    if (row.evcs_status) {
      EXPECT_EQ(to_number(rt->evcs_status), *row.evcs_status);
    }
    if (row.phases) {
      EXPECT_EQ(to_count(rt->applied_phases), *row.phases);
    }
    if (row.armed_target) {
      EXPECT_TRUE(rt->switching.armed);
      EXPECT_EQ(rt->switching.target, *row.armed_target);
    }
    const auto lines = logs.lines();
    auto has = [&](const std::string& part) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    for (const auto& part : row.logs) EXPECT_TRUE(has(part)) << "missing log line: " << part;
    for (const auto& part : row.absent_logs) EXPECT_FALSE(has(part)) << "unexpected log line: " << part;
    for (const auto& part : row.once_logs) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(part) != std::string::npos; }),
                1)
          << "not logged once: " << part;
    }
    if (row.quiet) {
      for (const auto& l : lines) {
        EXPECT_TRUE(l.find(" INFO ") == std::string::npos && l.find(" WARN ") == std::string::npos)
            << "unexpected log line: " << l;
      }
    }
  }
};

}  // namespace corvane::driver::test
