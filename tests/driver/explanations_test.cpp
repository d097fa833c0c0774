// The status reason of every rule in its order, the GX-data warning and the
// charger alarms of the EVCS view.

#include "driver/explanations.hpp"

#include "core/rfc3339.hpp"
#include "driver/driver_fixture.hpp"
#include "driver/gx_control.hpp"
#include "driver/snapshot.hpp"

namespace corvane::driver::test {
namespace {

using namespace std::chrono_literals;
using Kind = DriverState::Kind;

// Each test starts from an installed runtime with a healthy link and a connected vehicle, changes
// the fields a rule looks at, and reads the outcome back through reason(), build_evcs_alarms() or
// build_driver_snapshot(). The tests write straight into the runtime and the fake charger, so the
// chosen text depends on state and clock, not on a running driver loop.
class ExplanationsTest : public DriverTest {
 protected:
  // An unhealthy link would be explained by rule 3 and a missing vehicle by rule 9, so both are
  // ruled out before a test sets its own state.
  ExplanationsTest() {
    auto& rt = installed();
    rt.link_health = ports::LinkHealth::Healthy;
    rt.evcs_status = EvcsStatus::Connected;
  }
  // Reaches the runtime through the base fixture's lock_, which must be held. It returns a
  // reference, so a change made through it is what the next reason() sees.
  DriverRuntime& rt() { return **lock_; }
  // Reads the fixture's clock. Setups express their instants as offsets from this value, such as n
  // - 45s, so no test has to sleep.
  ports::MonoTime now() { return clock->now_monotonic(); }
  // EXPECT_TRUE does not end the function, so value_or supplies an empty reason when none was
  // chosen. The caller's comparisons then fail with a readable difference instead of reading an
  // empty optional.
  StatusReason reason(Kind kind = Kind::Running) {
    auto r = choose_status_reason(rt(), DriverState::of(kind), now());
    EXPECT_TRUE(r.has_value());
    return r.value_or(StatusReason{});
  }
};

// The same price for every 15-minute slot.
class OnePriceVrm final : public VrmRatesProvider {
 public:
  explicit OnePriceVrm(double price) : price_(price) {}
  VrmRates rates() const override { return {{}, true}; }
  // The slot is ignored, so the price rows do not depend on the time of day the clock shows.
  std::optional<double> slot_rate(std::int64_t) const override { return price_; }

 private:
  double price_;
};

// A window over the whole day with a price limit of 0.3.
config::ScheduleItem priced_window() {
  config::ScheduleItem window;
  // Needed for the window to count: with inactive windows alone the reason becomes "No charging
  // window set".
  window.active = true;
  window.start_time = "00:00";
  window.end_time = "23:59";
  // The expected texts print this limit with four decimals, as €0.3000/kWh.
  window.max_price_per_kwh = 0.3;
  return window;
}

// One case of the table: a setup that puts the runtime into a situation, and the code and texts
// expected from it. The rows are aggregates, so the member order here is the order of the values
// in the table.
struct ExplanationRow {
  // Goes to SCOPED_TRACE, so a failure names its row. The leading number is the rule the row is
  // about.
  const char* name;
  // Receives the runtime after the reset and the current monotonic time. Rows that also change the
  // fake charger capture the test through this.
  std::function<void(DriverRuntime&, ports::MonoTime)> setup;
  std::string code;
  std::string title;
  std::string detail;  // empty: not checked
  // Last and with a default, so a row names a state only when it is not about a running driver.
  Kind state = Kind::Running;
};

// Walks the rules in order of precedence. Several rows set the condition of a later rule as well,
// which proves the order and not just the text. When a rule is added or moved, such a row belongs
// next to its neighbours.
TEST_F(ExplanationsTest, OneRowPerRuleInItsOrder) {
  // A copy, not a reference: the setups change the runtime's own config, and each row starts again
  // from this one.
  const config::Config base = rt().config;
  const auto caps = charger->caps;
  const std::vector<ExplanationRow> rows = {
      {"1 configuration recovery", [](auto&, auto) {}, "config_recovery", "Configuration recovery",
       "Corvane started with safe defaults. Repair the configuration and restart before charging controls "
       "can "
       "run.",
       Kind::ConfigRecovery},
      {"1 Peblar migration", [](auto& r, auto) { r.config_recovery_stage = "peblar_modbus_migration"; },
       "config_recovery", "Peblar connection update required", "", Kind::ConfigRecovery},
      {"2 an error beats everything",
       [](auto& r, auto) {
         // The dead link and fault 0 would satisfy rules 3 and 4. The Error state has to win over
         // both.
         r.link_health = ports::LinkHealth::Unhealthy;
         r.charger_faults = {0};
       },
       "driver_not_running", "Bridge runtime is not running", "", Kind::Error},
      {"2 setup pending", [](auto&, auto) {}, "driver_not_running", "Bridge runtime is not running", "",
       Kind::SetupRequired},
      {"3 the link beats a fault",
       [](auto& r, auto) {
         // Fault 3 alone would give a charger fault. With the link down the lost connection is
         // reported instead.
         r.link_health = ports::LinkHealth::Unhealthy;
         r.charger_faults = {3};
       },
       "charger_connection_lost", "Charger connection lost",
       "Corvane is not receiving live data from the charger."},
      {"3 a charger that refuses the sign-in says so",
       [this](auto& r, auto) {
         r.link_health = ports::LinkHealth::Unhealthy;
         r.charger_faults = {3};
         // The refusal is the charger's, so its own link is set down along with the runtime's. The
         // row after the refusals leaves both links healthy, and the same refuses_credentials flag
         // then explains nothing.
         charger->link = ports::LinkHealth::Unhealthy;
         charger->refuses_credentials = true;
       },
       "charger_credentials_refused", "Charger refused the sign-in",
       "The charger refused the user name or password Corvane signs in with, so Corvane cannot read or "
       "control it. Enter the ones the charger uses in Settings."},
      {"3 a go-e with its API closed says what to turn on at it",
       [this](auto& r, auto) {
         r.link_health = ports::LinkHealth::Unhealthy;
         charger->link = ports::LinkHealth::Unhealthy;
         // The link is just as dead as in the plain lost-connection row. The kind of refusal alone
         // turns the text into instructions for the charger.
         charger->refusal = ports::AccessRefusal::ApiClosed;
       },
       "charger_api_closed", "Charger API switched off",
       "The charger refused Corvane's requests to its local HTTP API, so Corvane cannot read or control it. "
       "In the go-e app, turn on the local HTTP API v2 (Internet, Advanced settings), without a password."},
      {"3 a cloud that holds no such charger says to check its ID",
       [this](auto& r, auto) {
         r.link_health = ports::LinkHealth::Unhealthy;
         charger->link = ports::LinkHealth::Unhealthy;
         charger->refusal = ports::AccessRefusal::NoSuchCharger;
       },
       "charger_not_in_account", "No such charger in the account",
       "The cloud account Corvane signs in with holds no charger of this ID, so Corvane cannot read or "
       "control it. Check the charger ID against the one the charger's own app shows. Correct it in Settings."},
      {"3 a refusal counts only while the link is down",
       [this](auto&, auto) { charger->refuses_credentials = true; }, "manual", "Manual control", ""},
      {"4 lowest fault first, no alarm number for it",
       [](auto& r, auto) {
         // MQTT is on, so an alarm sentence would be possible. Fault 4 is the lowest of the two
         // and is the one explained, and it has no alarm number to add.
         r.config.victron_mqtt.enabled = true;
         r.charger_faults = {4, 6};
       },
       "charger_fault", "Charger fault: supply voltage too low",
       "The charger reports a supply voltage below its limit and does not charge."},
      {"4 fault 0 without the GX alarm sentence", [](auto& r, auto) { r.charger_faults = {0}; },
       "charger_fault", "Charger fault: earth connection",
       "The charger reports a fault in the protective earth connection and does not charge. Have the "
       "installation "
       "checked by an electrician."},
      {"4 fault 0 names alarm #01 under MQTT",
       [](auto& r, auto) {
         // The same fault as in the row above. Turning MQTT on is what adds the sentence with the
         // alarm number.
         r.config.victron_mqtt.enabled = true;
         r.charger_faults = {0};
       },
       "charger_fault", "Charger fault: earth connection",
       "The charger reports a fault in the protective earth connection and does not charge. Have the "
       "installation "
       "checked by an electrician. The Victron GX shows it as alarm #01."},
      {"4 fault 6 is alarm #05",
       [](auto& r, auto) {
         r.config.victron_mqtt.enabled = true;
         // The alarm number is not simply the fault plus one: fault 0 is alarm #01, but fault 6 is
         // alarm #05.
         r.charger_faults = {6};
       },
       "charger_fault", "Charger fault: too hot",
       "The charger is too hot and does not charge until it has cooled down. The Victron GX shows it as "
       "alarm #05."},
      {"4 unknown fault", [](auto& r, auto) { r.charger_faults = {9}; }, "charger_fault", "Charger error",
       ""},
      {"5 a current the charger refuses, with its reason, beats stopping",
       [](auto& r, auto n) {
         r.evcs_status = EvcsStatus::Charging;
         r.charging_hold_since = n;
         // The charger's own words are placed inside the detail after "Corvane set:" and bring
         // their own full stop. The hold set above would give "stopping", so this row also proves
         // that the refusal comes first.
         r.current_write_refusal = "Current must be zero or 6–32 A.";
       },
       "charger_refused_current", "Charger refused the current",
       "The charger did not take the charging current Corvane set: Current must be zero or 6–32 A. Corvane "
       "tries again with every reading."},
      {"5 stopping beats charging",
       [](auto& r, auto n) {
         r.evcs_status = EvcsStatus::Charging;
         // The status still says Charging, which alone would be rule 17. A hold that has begun
         // turns it into "stopping".
         r.charging_hold_since = n;
       },
       "stopping", "Stopping", "Charging is stopping. Corvane waits for the vehicle to stop drawing power."},
      {"6 charged", [](auto& r, auto) { r.evcs_status = EvcsStatus::Charged; }, "charged", "Charged", ""},
      {"7 single-phase waiting for the stop",
       [](auto& r, auto) {
         r.config.controls.single_phase_only = true;
         // valid_until is empty after the reset, so no verification is in force and rule 7
         // applies. The state selects the detail, while the title is the same for the rows of this
         // rule.
         r.single_phase.state = SinglePhaseState::WaitingForStopped;
       },
       "single_phase_verification_required", "Waiting for verified single-phase charging",
       "Waiting for fresh charger measurements to confirm that charging has stopped. Check charger "
       "diagnostics if "
       "this persists."},
      {"7 Alfen refused one phase",
       [](auto& r, auto) {
         r.config.controls.single_phase_only = true;
         r.single_phase.blocked = true;
         SinglePhaseAttempt a;
         // The rejected write in the last attempt, together with blocked, replaces the waiting
         // text by what has to be changed at the charger.
         a.write_rejected = true;
         r.single_phase.last_attempt = a;
       },
       "single_phase_verification_required", "Waiting for verified single-phase charging",
       "Alfen rejected the request for 1 phase. In ACE, have your installer check Load balancing > Active "
       "balancing > Allow single-/multiphase charging. This permission is also needed to switch from 3 to 1 "
       "phase. Keep Single-phase only enabled in Corvane, then select Retry single-phase verification. "
       "Charging "
       "remains blocked."},
      {"7 go-e choosing the phases itself",
       [](auto& r, auto) {
         r.config.charger_integration = config::integration::GoeHttp{};
         r.config.controls.single_phase_only = true;
         r.single_phase.state = SinglePhaseState::WaitingForPhase;
         // An empty phase reading is what the go-e text explains. The check is needed because
         // telemetry is itself optional.
         if (r.telemetry) r.telemetry->active_phases.reset();
       },
       "single_phase_verification_required", "Waiting for verified single-phase charging",
       "Waiting for the charger to confirm 1 phase. The go-e charger reports no phase setting because it is "
       "choosing the phases itself: select one phase in the go-e app. Charging remains held at zero."},
      {"7 a valid verification goes on to rule 9",
       [](auto& r, auto n) {
         r.config.controls.single_phase_only = true;
         // The verification is good for another 10 s, so rule 7 lets go. Rule 8 is passed over
         // too, although phase support is refused, and the missing vehicle is reported.
         r.single_phase.valid_until = n + 10s;
         r.phase_support = PhaseSupport::Refused;
         r.evcs_status = EvcsStatus::Disconnected;
       },
       "ev_disconnected", "No EV connected", ""},
      {"8 refused by the probe",
       [](auto& r, auto) {
         // The same refusal and missing vehicle as in the row above, but without single-phase
         // only. Now rule 8 speaks before rule 9.
         r.phase_support = PhaseSupport::Refused;
         r.evcs_status = EvcsStatus::Disconnected;
       },
       "phase_switching_unsupported", "Phase switching disabled",
       "The charger rejected Corvane's phase-switch support probe. Check whether the charger and "
       "installation "
       "support phase switching."},
      {"9 no vehicle", [](auto& r, auto) { r.evcs_status = EvcsStatus::Disconnected; }, "ev_disconnected",
       "No EV connected", "The charger is reachable, but it reports no vehicle connected."},
      {"10 hold with start/stop off",
       [](auto& r, auto) {
         // 90 s is written as "1 min 30 s". Start/stop is off after the reset, so the text asks
         // the user to start charging again.
         r.config.evcs.overload.overload_restart_delay_s = 90;
         r.overload.start_blocked = true;
       },
       "overload_hold", "Paused by overload protection",
       "Charging stays stopped after the overload. Start it again once the overload has passed for 1 min 30 "
       "s."},
      {"10 hold with start/stop on, nothing recorded",
       [](auto& r, auto) {
         // The one difference from the row above that matters to the text: with start/stop on,
         // charging resumes by itself.
         r.start_stop = true;
         r.config.evcs.overload.overload_restart_delay_s = 90;
         r.overload.start_blocked = true;
       },
       "overload_hold", "Paused by overload protection",
       "Charging starts again by itself 1 min 30 s after the last overload."},
      {"10 hold on a phase at the input limit",
       [](auto& r, auto) {
         r.start_stop = true;
         r.overload.start_blocked = true;
         // The 2 becomes L2, and 25.04 A is printed with one decimal as 25.0 A. Reading and limit
         // then look equal, which is why the sentence says "at or above".
         r.overload.description = OverloadDescription{OverloadDescription::Kind::PerPhase, 2, 25.04f, 25.0f};
       },
       "overload_hold", "Paused: inverter input limit",
       "L2 draws 25.0 A from the grid, at or above the 25.0 A input current limit. Charging starts again by "
       "itself "
       "once every charger phase has room for the minimum current for 10 s."},
      {"10 hold on an inverter alarm",
       [](auto& r, auto) {
         r.start_stop = true;
         r.overload.start_blocked = true;
         // For an alarm the phase and the two currents do not appear in the text, so their values
         // here do not matter.
         r.overload.description = OverloadDescription{OverloadDescription::Kind::Alarm, 2, 0.0f, 0.0f};
       },
       "overload_hold", "Paused: inverter overload",
       "The inverter reports an overload alarm, so overload protection paused charging. Charging starts "
       "again by "
       "itself 10 s after the overload has passed."},
      {"10 a description without the block explains nothing",
       [](auto& r, auto) { r.overload.description = OverloadDescription{}; }, "manual", "Manual control", ""},
      {"10 minimum during an overload",
       [](auto& r, auto n) {
         r.evcs_status = EvcsStatus::Charging;
         // No block is set, so charging goes on. An overload handled 2 s ago is recent enough to
         // explain the minimum current.
         r.overload.held_at = n - 2s;
       },
       "overload_minimum", "Charging at the minimum: overload",
       "Overload protection holds the minimum current during an overload and for 10 s after it. An overload "
       "that "
       "lasts longer than 5 s pauses charging."},
      {"10 minimum while the inverter is hot",
       [](auto& r, auto n) {
         r.evcs_status = EvcsStatus::Charging;
         r.applied_current = 6.0f;
         // 30 s old, inside the hold of 1 min that the text names, so the heat still explains the
         // current of 6 A.
         r.overload.high_temp_at = n - 30s;
       },
       "inverter_hot", "Charging at the minimum: inverter hot",
       "The inverter reports a high temperature. Charging continues at the minimum current until 1 min after "
       "the "
       "last report."},
      {"10 reduced after an overload",
       [](auto& r, auto n) {
         r.evcs_status = EvcsStatus::Charging;
         r.applied_current = 10.0f;
         // The limit appears in the detail as "10 A", and the applied current above equals it.
         r.overload.reduced_limit = 10;
         r.overload.reduced_limit_active = true;
         // 60 s of the 5 min named in the text have passed, so the reduction is still in force.
         r.overload.counted_at = n - 60s;
       },
       "overload_reduced", "Current reduced after an overload",
       "After an overload, charging is limited to 10 A until 5 min after the last overload."},
      {"11 GX paused",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Auto;
         // The GX has taken control but has set no target, which reads as a pause and not as a
         // fault.
         r.external_control.kind = ExternalControl::Kind::AwaitingTarget;
       },
       "gx_paused", "Paused by GX", "Victron GX has control and is not requesting charging power."},
      {"11 Dynamic ESS charging",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Auto;
         r.evcs_status = EvcsStatus::Charging;
         // Selects the name used in both title and detail. The Opportunity Loads row below uses
         // the same mechanism.
         r.gx_controller = GxController::DynamicEss;
         r.external_control.kind = ExternalControl::Kind::Targeted;
       },
       "gx_charging", "Charging — controlled by Dynamic ESS",
       "The charger is delivering power at the current requested by Dynamic ESS, within installation "
       "limits."},
      {"11 targets lapsed",
       [](auto& r, auto n) {
         r.mode = persistence::ChargingMode::Auto;
         r.gx_controller = GxController::OpportunityLoads;
         // A running hold turns a targeted state into "no commands arrive". Without it the row
         // would describe control by targets, as the one above does.
         r.hold_since = n;
         r.external_control.kind = ExternalControl::Kind::Targeted;
       },
       "gx_targets_lapsed", "Waiting for Opportunity Loads commands",
       "Opportunity Loads has sent no charging command for 15 seconds. As a Victron charging station does, "
       "the "
       "charger holds the minimum current for up to 2 minutes, then stops until Opportunity Loads sends a "
       "command "
       "again."},
      {"12 Auto waiting, no check",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Auto;
         r.start_stop = true;
         r.evcs_status = EvcsStatus::WaitingForSun;
         // No start timer is set and no reason is recorded, so the general waiting text appears.
         // The next rows add one or the other.
         r.auto_controller.state = AutoState::WaitingForSun;
       },
       "auto_waiting_for_sun", "Waiting for solar surplus",
       "Auto mode checks the solar, grid and battery readings before it starts charging."},
      {"12 Auto start countdown",
       [](auto& r, auto n) {
         r.mode = persistence::ChargingMode::Auto;
         r.start_stop = true;
         r.evcs_status = EvcsStatus::WaitingForSun;
         r.config.evcs.auto_mode.battery_start_delay_s = 75;
         r.auto_controller.state = AutoState::WaitingForSun;
         // The timer starts at the current instant, so nothing of the 75 s has passed and the
         // title shows 1 min 15 s.
         r.auto_controller.start_timer = StartTimer{StartTimer::Kind::Running, n};
       },
       "auto_start_countdown", "Starting in 1 min 15 s", ""},
      {"12 feed-in waits for export",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Auto;
         r.start_stop = true;
         r.evcs_status = EvcsStatus::WaitingForSun;
         r.auto_controller.state = AutoState::WaitingForSun;
         // Import is positive and export negative: 200 is told as "imports 200 W", and the
         // threshold of -500 as "exports more than 500 W", without its sign.
         r.auto_controller.reason = auto_reason::FeedInGrid{200, -500, false};
       },
       "auto_waiting_for_grid_threshold", "Waiting for solar export",
       "Feed-in starts when the grid exports more than 500 W for a single-phase car. The grid imports 200 W "
       "now."},
      {"12 off-grid restart level capped at 100",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Auto;
         r.start_stop = true;
         r.evcs_status = EvcsStatus::WaitingForStart;
         r.auto_controller.state = AutoState::LowSoc;
         // The battery is at 40% and the stop level at 99%. The restart level lies above the stop
         // level but cannot exceed a full battery, so it is shown as 100%.
         r.auto_controller.reason = auto_reason::OffGridSoc{40, 99};
       },
       "low_soc", "Home battery low (off-grid)",
       "Off-grid, Auto mode charges only while the home battery is above 99% (now 40%). After a stop it "
       "restarts "
       "from 100%."},
      {"12 GX data lost, over Modbus",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Auto;
         r.start_stop = true;
         r.evcs_status = EvcsStatus::WaitingForSun;
         r.auto_controller.state = AutoState::WaitingForSun;
         // The flag selects the advice for Modbus, which mentions the GX address and Modbus TCP.
         r.auto_controller.reason = auto_reason::GxDataNotReady{true};
       },
       "auto_gx_data_unavailable", "Waiting for GX data",
       "Auto mode stopped because the GX has sent no solar, grid and battery data for more than two minutes. "
       "Check "
       "the GX address and that Modbus TCP is enabled on the GX; charging resumes when the data returns."},
      {"12 stop countdown",
       [](auto& r, auto n) {
         r.mode = persistence::ChargingMode::Auto;
         r.start_stop = true;
         r.evcs_status = EvcsStatus::Charging;
         r.config.evcs.auto_mode.allow_battery_grid_power = false;
         r.config.evcs.auto_mode.battery_stop_delay_s = 120;
         r.auto_controller.state = AutoState::Charging;
         // 45 s of the 120 s stop delay have passed, which leaves 75 s, shown as 1 min 15 s.
         r.auto_controller.above_min_since = n - 45s;
       },
       "auto_stop_countdown", "Stopping in 1 min 15 s",
       "Auto mode charges at the minimum current with too little solar power and stops when this time runs "
       "out, "
       "unless the solar surplus returns."},
      {"13 a priced window waits for the home battery",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Scheduled;
         r.start_stop = true;
         // The window below has a price limit and there is no VRM price, so rule 16 would report
         // missing prices. The low-battery status has to be explained first.
         r.evcs_status = EvcsStatus::LowSoc;
         config::ScheduleItem window;
         window.active = true;
         window.start_time = "00:00";
         window.end_time = "23:59";
         window.max_price_per_kwh = 0.3;
         // Printed without decimals, as "at least 50%".
         window.min_battery_soc = 50.0;
         r.config.schedule.items = {window};
       },
       "scheduled_battery_low", "Waiting for home battery",
       "This price-controlled window requires home-battery SoC of at least 50%. Missing or invalid GX "
       "battery "
       "readings also pause charging."},
      {"14 phase settling",
       [](auto& r, auto n) {
         r.switching.settle_deadline = n + 5s;
         r.switching.write_pending = true;
         // The pending target gives the title its number of phases. The settle deadline above is
         // still 5 s away.
         r.switching.write_pending_target = 3;
       },
       "phase_settling", "Switching to 3 phases",
       "Charging is stopped while the charger changes phases and resumes once the charger confirms them."},
      {"14 a switch armed past its settle deadline",
       [](auto& r, auto n) {
         // Both instants lie in the past, so no time remains to settle. The switch is still
         // reported, because it is armed and the status still says so.
         r.switching.arm(1, n - 2s, n - 1s);
         r.evcs_status = EvcsStatus::SwitchingTo1Phase;
       },
       "phase_settling", "Switching to 1 phase", ""},
      {"15 authorization", [](auto& r, auto) { r.evcs_status = EvcsStatus::WaitingForRfid; },
       "waiting_for_authorization", "Waiting for authorization", ""},
      // Both prices in one form, the one the pages write; the static rate
      // named as Settings names it.
      {"16 a priced window without VRM prices",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Scheduled;
         r.start_stop = true;
         r.config.pricing.currency_symbol = "€";
         // The price provider is null after the reset, so the current price is "unavailable" while
         // the window's limit is still shown.
         r.config.schedule.items = {priced_window()};
       },
       "scheduled_price_unavailable", "Prices unavailable",
       "Current VRM price: unavailable. Window limit: €0.3000/kWh. Without a VRM price the window waits: the "
       "static rate of Session Pricing in Settings only estimates session costs."},
      {"16 a priced window under its limit",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Scheduled;
         r.start_stop = true;
         r.config.pricing.currency_symbol = "€";
         r.config.schedule.items = {priced_window()};
         // 0.21 is under the limit of 0.3, so the price allows charging. The detail keeps the form
         // of the row above, with the price filled in.
         r.vrm = std::make_shared<OnePriceVrm>(0.21);
       },
       "scheduled_price_allowed", "Price allows charging",
       "Current VRM price: €0.2100/kWh. Window limit: €0.3000/kWh. Without a VRM price the window waits: the "
       "static rate of Session Pricing in Settings only estimates session costs."},
      {"16 inside a window",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Scheduled;
         // The row adds no window and no price limit: the reason follows the schedule state alone.
         r.schedule_state = ScheduleState::Allowed;
       },
       "scheduled_active", "Scheduled charging",
       "Charging follows the active Schedule window and configured current limit."},
      {"16 outside every window",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Scheduled;
         r.schedule_state = ScheduleState::NotAllowed;
         config::ScheduleItem window;
         // Being active is what separates this row from the next one. The schedule state is the
         // same in both, but here a later window can still come.
         window.active = true;
         window.start_time = "22:00";
         window.end_time = "06:00";
         r.config.schedule.items = {window};
       },
       "scheduled_inactive", "Outside scheduled window", ""},
      // Without an active window the schedule never charges: said so, not
      // as a wait for the next window.
      {"16 no active window",
       [](auto& r, auto) {
         r.mode = persistence::ChargingMode::Scheduled;
         r.schedule_state = ScheduleState::NotAllowed;
         // active is left at its default. The times are those of the row above, so the texts
         // differ because of that flag alone.
         config::ScheduleItem window;
         window.start_time = "22:00";
         window.end_time = "06:00";
         r.config.schedule.items = {window};
       },
       "scheduled_inactive", "No charging window set",
       "Scheduled mode is on, but the schedule has no active window, so it never charges. Add a window under "
       "Schedule, or choose Manual or Auto."},
      {"17 charging", [](auto& r, auto) { r.evcs_status = EvcsStatus::Charging; }, "charging", "Charging",
       "The charger is actively delivering power."},
      {"18 Auto stopped", [](auto& r, auto) { r.mode = persistence::ChargingMode::Auto; }, "unknown",
       "Status available", ""},
      {"19 Manual", [](auto&, auto) {}, "manual", "Manual control",
       "Charging follows the current and start/stop controls on this dashboard."},
  };
  // All rows share one runtime, so what a setup changed must be undone before the next. A field
  // that a new row changes has to be put back here as well, or the outcome would depend on the
  // order of the rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh state for every row.
    auto& r = rt();
    r.config = base;
    r.mode = persistence::ChargingMode::Manual;
    r.start_stop = false;
    r.evcs_status = EvcsStatus::Connected;
    r.link_health = ports::LinkHealth::Healthy;
    r.charger_faults.clear();
    r.charging_hold_since.reset();
    // This and the empty valid_until below have no effect while single-phase only is off, as it
    // has to be in the base config for the later rules to be reached.
    r.single_phase.state = SinglePhaseState::WaitingForZero;
    r.single_phase.blocked = false;
    r.single_phase.valid_until.reset();
    r.single_phase.last_attempt.reset();
    // Neither proven nor refused, so rule 8 stays silent unless a row sets the refusal.
    r.phase_support = PhaseSupport::Unproven;
    r.overload = OverloadState{};
    r.external_control = {};
    r.gx_controller = GxController::Gx;
    r.hold_since.reset();
    r.auto_controller = AutoController{};
    r.switching.reset();
    r.applied_current = 0.0f;
    r.config_recovery_stage.reset();
    r.schedule_state = ScheduleState::NotScheduled;
    // No price source by default. A priced window then finds no price, which the row on
    // unavailable prices relies on.
    r.vrm = nullptr;
    r.current_write_refusal.reset();
    charger->caps = caps;
    charger->link = ports::LinkHealth::Healthy;
    charger->refuses_credentials = false;
    // Runs after the reset, so a row states just what differs from a connected vehicle in Manual
    // with start/stop off. The countdown rows need the clock to read the same here and in reason()
    // below.
    row.setup(r, now());
    const auto got = reason(row.state);
    // EXPECT and not ASSERT, so one failing row does not hide the results of those after it.
    EXPECT_EQ(got.code, row.code);
    EXPECT_EQ(got.title, row.title);
    if (!row.detail.empty()) {
      EXPECT_EQ(got.detail, row.detail);
    }
  }
}

// Auto under the GX over MQTT, and the link to the GX lost: the reason says
// so and since when, in the installation's time, from the first report of
// the loss; the snapshot carries that instant while the link stays down.
TEST_F(ExplanationsTest, AutoUnderTheGxSaysSinceWhenItsLinkIsLost) {
  auto& r = rt();
  r.mode = persistence::ChargingMode::Auto;
  r.config.evcs.auto_mode_type = config::AutoModeType::GxControlled;
  r.config.victron_mqtt.enabled = true;
  r.config.timezone = "Europe/Amsterdam";
  r.evcs_status = EvcsStatus::WaitingForStart;
  // The parse result is optional. It is dereferenced unchecked because the literal is a valid RFC
  // 3339 time.
  const auto lost = *core::parse_rfc3339("2026-12-25T18:36:10Z");  // 19:36 in Amsterdam
  clock->set_utc(lost);
  // The first report of the loss, which fixes the instant that both the text and the snapshot
  // give.
  run(apply_gx_control_command(r, command::GxLinkState{GxLink::Down}));
  clock->set_utc(lost + 25min);
  // It must not move the start of the loss. If it did, the text would say 20:01 instead of 19:36.
  run(apply_gx_control_command(r, command::GxLinkState{GxLink::Down}));  // a retry that failed again
  auto got = reason();
  EXPECT_EQ(got.code, "gx_link_lost");
  EXPECT_EQ(got.title, "GX link lost");
  EXPECT_EQ(
      got.detail,
      "The MQTT link to the Victron GX has been lost since 19:36. Auto mode waits for the GX, which "
      "decides when it charges: charging stays stopped until the GX is reachable again and takes control. "
      "Check the GX and its network connection.");
  // The snapshot keeps the full instant in UTC, while the text shows local hours and minutes.
  EXPECT_EQ(build_driver_snapshot(r).gx_control_link_down_since, "2026-12-25T18:36:10Z");

  // Not while the GX controls, nor in Manual, nor over the Modbus road.
  r.external_control.kind = ExternalControl::Kind::AwaitingTarget;
  EXPECT_EQ(reason().code, "gx_paused");
  r.external_control = {};
  r.mode = persistence::ChargingMode::Manual;
  EXPECT_EQ(reason().code, "manual");
  r.mode = persistence::ChargingMode::Auto;
  // No report of a restored link has come, yet without MQTT neither the reason nor the snapshot
  // mentions the loss.
  r.config.victron_mqtt.enabled = false;
  EXPECT_NE(reason().code, "gx_link_lost");
  EXPECT_FALSE(build_driver_snapshot(r).gx_control_link_down_since);
  // Has to be on again, or the checks after the restored link would pass merely because MQTT is
  // off.
  r.config.victron_mqtt.enabled = true;

  // The link back: the loss is over, and a new one counts from its own start.
  run(apply_gx_control_command(r, command::GxLinkState{GxLink::Up}));
  EXPECT_NE(reason().code, "gx_link_lost");
  EXPECT_FALSE(build_driver_snapshot(r).gx_control_link_down_since);
  clock->set_utc(lost + 2h);
  run(apply_gx_control_command(r, command::GxLinkState{GxLink::Down}));
  // Two hours after the first loss is 20:36:10 UTC, so 21:36 in Amsterdam. This proves that the
  // restored link cleared the old start. The full detail is printed on failure, as the search
  // alone would not show it.
  EXPECT_NE(reason().detail.find("lost since 21:36."), std::string::npos) << reason().detail;
}

// The advice belongs to the charger's adapter, and the support it declares decides whether the
// probe is mentioned at all.
TEST_F(ExplanationsTest, PhaseGuidanceComesFromTheCapabilities) {
  auto& r = rt();
  r.phase_support = PhaseSupport::Refused;
  // Replaces the general advice to check charger and installation, while the sentence on the
  // rejected probe stays.
  charger->caps.phase_switch_guidance = "Enable phase switching in the charger's app.";
  EXPECT_EQ(reason().detail,
            "The charger rejected Corvane's phase-switch support probe. Enable phase switching in the "
            "charger's app.");
  // Phase support is still Refused, but for a charger declared unable to switch, the guidance
  // stands alone without the probe.
  charger->caps.phase_switching = ports::CapabilitySupport::Unsupported;
  EXPECT_EQ(reason().detail, "Enable phase switching in the charger's app.");
}

// Minutes are the largest unit, so 3601 s is "60 min 1 s" and not an hour. A part that is zero is
// left out, as in "2 min" for 120 s, except that zero itself is "0 s".
TEST_F(ExplanationsTest, DurationTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 s"}, {45, "45 s"}, {60, "1 min"}, {75, "1 min 15 s"}, {120, "2 min"}, {3601, "60 min 1 s"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(duration_text(s), text);
}

TEST_F(ExplanationsTest, FaultsSetErrorBitsAndEntries) {
  auto& r = rt();
  // Fault 6 sets bit 4 and gives the entry E-05. Fault 4 sets no bit and has no entry, but stays
  // in the list of raw faults, so the two views can differ.
  r.charger_faults = {4, 6};
  auto alarms = build_evcs_alarms(r, DriverState::of(Kind::Running), now());
  EXPECT_EQ(alarms.errors, 1u << 4);
  EXPECT_EQ(alarms.warnings, 0u);
  EXPECT_EQ(alarms.faults, (std::vector<std::uint8_t>{4, 6}));
  EXPECT_EQ(alarms.active, (std::vector<EvcsAlarms::Entry>{{"E-05", "Over temperature"}}));
  EXPECT_EQ(alarms.notification, 0);

  // Faults 0 to 3 set the bits of the same number, together 0b1111. Faults 5 and 7 add nothing to
  // the mask.
  r.charger_faults = {0, 1, 2, 3, 5, 7};
  EXPECT_EQ(build_evcs_alarms(r, DriverState::of(Kind::Running), now()).errors, 0b1111u);
}

TEST_F(ExplanationsTest, WarningBitsFromTheDriverState) {
  auto& r = rt();
  // Holds the runtime by reference and reads the clock on each call, so every check sees the
  // changes made just before it.
  auto warnings = [&](Kind kind = Kind::Running) {
    return build_evcs_alarms(r, DriverState::of(kind), now()).warnings;
  };
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(warnings(Kind::SetupRequired), 1u << 0);
  // Shares bit 0 with the pending setup: both mean that the driver is not ready to charge.
  EXPECT_EQ(warnings(Kind::ConfigRecovery), 1u << 0);

  GxSiteSnapshot stale;
  stale.freshness = GxDataFreshness::Stale;
  r.site = stale;
  EXPECT_EQ(warnings(), 1u << 3);
  // Removes the stale data, so that the overload checks below can compare the whole mask with a
  // single bit.
  r.site.reset();

  // W-105 while stopped by the supervision, W-106 instead while recent.
  r.overload.overload_stopped = true;
  EXPECT_EQ(warnings(), 1u << 4);
  r.config.evcs.overload.overload_restart_delay_s = 10;
  // 9 s is within the restart delay of 10 s, so bit 5 replaces bit 4. At exactly 10 s the overload
  // is no longer recent and bit 4 returns.
  r.overload.last_overload = now() - 9s;
  EXPECT_EQ(warnings(), 1u << 5);
  r.overload.last_overload = now() - 10s;
  EXPECT_EQ(warnings(), 1u << 4);
  // A second road to "recent", with its own limit of 3 s: 2999 ms still counts and 3 s does not.
  // The last overload stays 10 s old or more, so held_at alone decides here.
  r.overload.held_at = now() - 2999ms;
  EXPECT_EQ(warnings(), 1u << 5);
  r.overload.held_at = now() - 3s;
  EXPECT_EQ(warnings(), 1u << 4);
  r.overload.held_at = now() + 1s;  // an age that cannot be taken counts as recent
  EXPECT_EQ(warnings(), 1u << 5);
  r.overload = OverloadState{};

  r.config.evcs.overload.inverter_temperature_hold_s = 60;
  // The hold excludes its end: at 59 s of 60 bit 8 is set, and at 60 s it is gone.
  r.overload.high_temp_at = now() - 59s;
  EXPECT_EQ(warnings(), 1u << 8);
  r.overload.high_temp_at = now() - 60s;
  EXPECT_EQ(warnings(), 0u);

  // Overload and heat set different bits, 4 and 8, so both are reported. The entries follow the
  // order of the bits.
  r.overload.overload_stopped = true;
  r.overload.high_temp_at = now();
  auto alarms = build_evcs_alarms(r, DriverState::of(Kind::Running), now());
  EXPECT_EQ(alarms.active, (std::vector<EvcsAlarms::Entry>{
                               {"W-105", "Overload detected"},
                               {"W-109", "Charging current limited due to inverter overtemperature"}}));
}

// The number of an entry follows from its bit even when the tables have no text for it: bit 7 of
// the errors is E-08, and bit 20 of the warnings is W-121.
TEST_F(ExplanationsTest, EntriesBeyondTheTables) {
  EXPECT_EQ(describe_charger_notifications(1u << 7, 1u << 20),
            (std::vector<EvcsAlarms::Entry>{{"E-08", "Charger error"}, {"W-121", "Charger warning"}}));
  // Bit 9 has no text of its own and gets the general one, while bit 12 has one. A gap between
  // known bits is therefore handled like a bit beyond the end.
  EXPECT_EQ(describe_charger_notifications(0, (1u << 9) | (1u << 12)),
            (std::vector<EvcsAlarms::Entry>{{"W-110", "Charger warning"},
                                            {"W-113", "GX device certificate mismatch"}}));
}

TEST_F(ExplanationsTest, GxDataWarningGoesFirstUnlessTheReasonSaysIt) {
  auto& r = rt();
  // No site data has been set as stale yet, so there is nothing to warn about, and the absent
  // reason is accepted.
  EXPECT_FALSE(gx_data_warning(r, std::nullopt));
  GxSiteSnapshot stale;
  stale.freshness = GxDataFreshness::Stale;
  r.site = stale;
  const auto modbus = gx_data_warning(r, reason());
  // ASSERT, because the lines below dereference the warning.
  ASSERT_TRUE(modbus);
  EXPECT_EQ(modbus->code, "gx_communication_lost");
  EXPECT_EQ(modbus->title, "No data from the Victron GX");
  EXPECT_EQ(
      modbus->detail,
      "Corvane has received no solar, grid and battery data from the GX for more than two minutes. Check the "
      "network connection to the GX.");
  // The alarm is visible on the GX under MQTT, so this adds one sentence and leaves the rest of
  // the detail as it was.
  r.config.victron_mqtt.enabled = true;
  EXPECT_EQ(
      gx_data_warning(r, reason())->detail,
      "Corvane has received no solar, grid and battery data from the GX for more than two minutes. The GX "
      "shows this as a GX communication warning. Check the network connection to the GX.");
  // The site is still stale, but this reason already tells the user so. The match goes by the
  // code, as title and detail are empty here.
  EXPECT_FALSE(gx_data_warning(r, StatusReason{"auto_gx_data_unavailable", "", ""}));

  // In the snapshot the warning comes before the adapter's own.
  charger->warnings = {ports::ConfigWarning{"adapter", "Adapter", "Its own."}};
  // The snapshot builder takes no state argument, so the driver state has to be stored in the
  // runtime before it is called.
  set_driver_state(r, DriverState::of(Kind::Running));
  auto s = build_driver_snapshot(r);
  // ASSERT, because the checks below index both elements.
  ASSERT_EQ(s.config_warnings.size(), 2u);
  EXPECT_EQ(s.config_warnings[0].code, "gx_communication_lost");
  EXPECT_EQ(s.config_warnings[1].code, "adapter");
  ASSERT_TRUE(s.status_reason);
  // The same stale data also sets bit 3 in the alarm view, so the list of warnings and the mask
  // agree.
  EXPECT_EQ(s.evcs.alarms.warnings, 1u << 3);
}

}  // namespace
}  // namespace corvane::driver::test
