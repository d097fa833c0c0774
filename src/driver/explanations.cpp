/*
 * Turns the driver's state into texts for the user: one status reason, an optional warning about
 * missing GX data, and the error and warning bits with their titles. choose_status_reason tries
 * its rules in a fixed order and returns at the first that applies, so that order is the priority;
 * a helper that returns nullopt hands on to the next rule. The functions take the runtime as const
 * and read the status already stored in rt.evcs_status instead of deriving it again. The reason
 * and the alarm bits share the same age tests for overload and inverter temperature, which keeps
 * the two in step.
 */
#include "driver/explanations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "charger_adapters/factory/families.hpp"
#include "config/startup/recovery.hpp"
#include "driver/evcs_auto/overload.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/resume_hold.hpp"
#include "driver/runtime.hpp"
#include "driver/schedule.hpp"

namespace corvane::driver {

namespace {

using std::chrono::seconds;
using Kind = DriverState::Kind;

// An overload hold or a high-temperature report at most this old counts as
// recent.
constexpr auto kRecentWindow = seconds(2) + std::chrono::nanoseconds(999'000'000);

// These are zero-based bit positions in EvcsAlarms::warnings and also indexes into kWarningTitles.
// The number shown is the position plus 101, so 0 appears as W-101 and 8 as W-109.
constexpr std::uint8_t kWarningSetup = 0;
constexpr std::uint8_t kWarningGxCommunication = 3;
constexpr std::uint8_t kWarningOverloadDetected = 4;
constexpr std::uint8_t kWarningOverloadActive = 5;
constexpr std::uint8_t kWarningInverterTemperature = 8;

// Whole seconds from `since` to `now`; 0 when `since` lies after now.
std::uint64_t whole_seconds(ports::MonoTime since, ports::MonoTime now) {
  if (since >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(now - since).count());
}

// At most 2.999 s old, or after now (an age that cannot be taken).
bool recent(const std::optional<ports::MonoTime>& at, ports::MonoTime now) {
  return at && (*at > now || now - *at <= kRecentWindow);
}

// Fewer whole seconds than `limit_s` have passed since `since`.
bool within(const std::optional<ports::MonoTime>& since, ports::MonoTime now, std::uint64_t limit_s) {
  // Ages are cut to whole seconds before the comparison: with a limit of 60, an age of 59.9 s
  // counts as 59 and is within, while 60 s is not. A limit of 0 is never met, not even by a time
  // after now, because 0 < 0 is false.
  return since && whole_seconds(*since, now) < limit_s;
}

// Two clocks can keep an overload recent: the short window since the hold was last stamped, and
// the configured restart delay since the last overload. With a delay of 0 the second one drops out
// and just the short window remains. Both overload_reason and build_evcs_alarms ask here, so a
// change affects the text and the warning bit together.
bool overload_recent(const DriverRuntime& rt, ports::MonoTime now) {
  const auto& st = rt.overload;
  return recent(st.held_at, now) ||
         within(st.last_overload, now, rt.config.evcs.overload.overload_restart_delay_s);
}

// The short window keeps a fresh report in effect even when the configured hold time is 0; a
// longer hold time extends it from the same timestamp.
bool inverter_temperature_holds(const DriverRuntime& rt, ports::MonoTime now) {
  const auto& at = rt.overload.high_temp_at;
  return recent(at, now) || within(at, now, rt.config.evcs.overload.inverter_temperature_hold_s);
}

// Having no site data at all does not count as stale, so a driver that has not yet received any
// raises no communication warning through this test.
bool gx_data_stale(const DriverRuntime& rt) {
  return rt.site && rt.site->freshness == GxDataFreshness::Stale;
}

// A stopped Auto gives false here as well. describe_auto_status then has nothing to say, and
// choose_status_reason can reach its "auto_stopped" text further down.
bool is_auto_without_gx(const DriverRuntime& rt) {
  return rt.mode == persistence::ChargingMode::Auto && rt.start_stop && !rt.external_control.active();
}

// ---------------------------------------------------------------- faults

struct FaultText {
  // The views point at string literals, so a FaultText can be returned and copied freely.
  // fault_reason makes its own strings from them before it adds anything.
  std::string_view title;
  std::string_view detail;
  std::uint8_t gx_alarm;  // 0: none
};

// The alarm numbers have to agree with the error bits of build_evcs_alarms, which are shown as bit
// plus 1. Kind 2 sets bit 2 and is alarm 3; kind 6 sets bit 4 and is alarm 5. Kinds 4 and 5 and
// those under default set no error bit, hence their 0.
FaultText fault_text(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return {"Charger fault: earth connection",
              "The charger reports a fault in the protective earth connection and does not charge. Have the "
              "installation checked by an electrician.",
              1};
    case 1:
      return {"Charger fault: welded contact",
              "The charger reports that a switching contact is stuck closed and does not charge. Contact "
              "your installer.",
              2};
    case 2:
      return {"Charger fault: charging cable signal",
              "The charger reports a fault in the signal between charger and vehicle and does not charge. "
              "Check the cable and plug, then reconnect the vehicle.",
              3};
    case 3:
      return {"Charger fault: residual current",
              "The charger's residual current protection tripped and it does not charge. If it happens "
              "again, have the vehicle, cable and installation checked.",
              4};
    case 4:
      return {"Charger fault: supply voltage too low",
              "The charger reports a supply voltage below its limit and does not charge.", 0};
    case 5:
      return {"Charger fault: supply voltage too high",
              "The charger reports a supply voltage above its limit and does not charge.", 0};
    case 6:
      return {"Charger fault: too hot",
              "The charger is too hot and does not charge until it has cooled down.", 5};
    default:
      return {"Charger error",
              "The charger reports an error and does not charge. Its app or display shows the details.", 0};
  }
}

StatusReason fault_reason(const DriverRuntime& rt, std::uint8_t kind) {
  const auto text = fault_text(kind);
  std::string detail(text.detail);
  // The alarm sentence is added only if the MQTT integration is enabled and the fault has an alarm
  // number. Kind 6 then ends with "alarm #05", padded to two digits like the E-05 of the
  // notification list.
  if (rt.config.victron_mqtt.enabled && text.gx_alarm != 0) {
    detail = fmt::format("{} The Victron GX shows it as alarm #{:02}.", detail, text.gx_alarm);
  }
  return make_status_reason("charger_fault", std::string(text.title), std::move(detail));
}

// ---------------------------------------------------------------- rules

StatusReason config_recovery_reason(const DriverRuntime& rt) {
  // A stage without a text of its own falls through to the general recovery message below, so the
  // result is a usable reason either way.
  if (rt.config_recovery_stage) {
    if (auto stage = config::startup::recovery_stage_text(*rt.config_recovery_stage)) {
      return make_status_reason("config_recovery", std::string(stage->title), std::string(stage->detail));
    }
  }
  return make_status_reason("config_recovery", "Configuration recovery",
                            "Corvane started with safe defaults. Repair the configuration and restart before "
                            "charging controls can run.");
}

std::string single_phase_detail(const DriverRuntime& rt) {
  // A final refusal comes before the progress texts, since the state switch below describes steps
  // that are still moving. The charger family's own wording is used only when the last attempt
  // shows a rejected write and no successful one; an attempt that was written but not confirmed
  // gets the general advice to check and retry.
  if (rt.single_phase.blocked || rt.single_phase.state == SinglePhaseState::Rejected) {
    const auto& attempt = rt.single_phase.last_attempt;
    const auto refused = charger_adapters::family_of(rt.config.charger_integration).single_phase_refused;
    if (!refused.empty() && attempt && attempt->write_rejected && !attempt->write_succeeded) {
      return std::string(refused);
    }
    return "The charger did not confirm 1 phase. Review the last verification attempt and charger settings, "
           "then select Retry single-phase verification. Charging remains blocked.";
  }
  switch (rt.single_phase.state) {
    case SinglePhaseState::WaitingForZero:
      return "Stopping current before switching to single-phase charging. Waiting for the charger to accept "
             "a zero-current limit.";
    case SinglePhaseState::WaitingForStopped:
      return "Waiting for fresh charger measurements to confirm that charging has stopped. Check charger "
             "diagnostics if this persists.";
    case SinglePhaseState::Settling:
      return "Charging has stopped. Waiting for the charger to settle before requesting single-phase "
             "operation.";
    case SinglePhaseState::Retry:
      return "The single-phase request could not be verified. Charging remains held at zero until the next "
             "retry.";
    default:
      break;
  }
  // Missing telemetry is treated like telemetry without a phase count. If the charger family has a
  // text for that case it is shown; otherwise, and once a phase count arrives, the user reads the
  // plain waiting message.
  const bool no_phase_setting = !rt.telemetry || !rt.telemetry->active_phases;
  const auto family_text = charger_adapters::family_of(rt.config.charger_integration).no_phase_setting;
  if (!family_text.empty() && no_phase_setting) return std::string(family_text);
  return "Waiting for the charger to confirm 1 phase. Charging remains held at zero.";
}

std::optional<StatusReason> overload_hold_reason(const DriverRuntime& rt) {
  const auto restart = duration_text(rt.config.evcs.overload.overload_restart_delay_s);
  // The stop is tested first because the texts further down promise that charging starts again by
  // itself, which does not hold while start_stop is off.
  if (!rt.start_stop) {
    return make_status_reason(
        "overload_hold", "Paused by overload protection",
        fmt::format("Charging stays stopped after the overload. Start it again once the overload has passed "
                    "for {}.",
                    restart));
  }
  const auto& description = rt.overload.description;
  if (!description) {
    return make_status_reason(
        "overload_hold", "Paused by overload protection",
        fmt::format("Charging starts again by itself {} after the last overload.", restart));
  }
  // The meaning of phase_or_alarm depends on the kind. For PerPhase it is the phase number printed
  // after "L"; for the other kind it is an alarm level, where 2 reads as "alarm" and other values
  // as "warning". Test the kind before using the field.
  if (description->kind == OverloadDescription::Kind::PerPhase) {
    return make_status_reason(
        "overload_hold", "Paused: inverter input limit",
        fmt::format("L{} draws {:.1f} A from the grid, at or above the {:.1f} A input current limit. "
                    "Charging starts again by itself once every charger phase has room for the minimum "
                    "current for {}.",
                    description->phase_or_alarm, description->current_a, description->limit_a, restart));
  }
  return make_status_reason(
      "overload_hold", "Paused: inverter overload",
      fmt::format("The inverter reports an overload {}, so overload protection paused charging. Charging "
                  "starts again by itself {} after the overload has passed.",
                  description->phase_or_alarm == 2 ? "alarm" : "warning", restart));
}

// Rule 10; none goes on with the next rule.
std::optional<StatusReason> overload_reason(const DriverRuntime& rt, EvcsStatus status, ports::MonoTime now) {
  const auto& settings = rt.config.evcs.overload;
  // evcs_status_code reports Connected while an overload blocks the start, so the blocked start is
  // explained under that status. The remaining checks of this function describe a lowered current
  // and therefore need Charging.
  if (status == EvcsStatus::Connected) {
    if (rt.overload.start_blocked) return overload_hold_reason(rt);
    return std::nullopt;
  }
  if (status != EvcsStatus::Charging) return std::nullopt;
  if (overload_recent(rt, now)) {
    return make_status_reason(
        "overload_minimum", "Charging at the minimum: overload",
        fmt::format("Overload protection holds the minimum current during an overload and for {} after it. "
                    "An overload that lasts longer than {} pauses charging.",
                    duration_text(settings.overload_restart_delay_s),
                    duration_text(settings.overload_cutoff_delay_s)));
  }
  // An Auto session that is counting down to its stop skips the two milder texts below. Returning
  // none lets a later rule, describe_auto_status, show "Stopping in ..." instead, which matters
  // more to the user than a reduced current.
  if (is_auto_without_gx(rt)) {
    const auto view = build_auto_view(rt.auto_controller, now, rt.config.evcs.auto_mode);
    if (view.state == AutoState::Charging && view.stop_in_s > 0) return std::nullopt;
  }
  // The temperature text claims that charging runs at the minimum, so the applied current has to
  // bear that out. The margin of 0.05 A absorbs small differences: with a minimum of 6 A, 6.04 A
  // qualifies and 6.1 A does not.
  const double minimum = static_cast<double>(auto_min_current(rt.config.controls.min_set_current));
  if (settings.inverter_temperature_protection && inverter_temperature_holds(rt, now) &&
      static_cast<double>(rt.applied_current) <= minimum + 0.05) {
    return make_status_reason(
        "inverter_hot", "Charging at the minimum: inverter hot",
        fmt::format(
            "The inverter reports a high temperature. Charging continues at the minimum current until "
            "{} after the last report.",
            duration_text(settings.inverter_temperature_hold_s)));
  }
  // The limit is named as the cause only while the applied current is actually up against it: with
  // a limit of 10 A, 9.96 A qualifies and 9.5 A does not, since something else is then holding the
  // current lower. The timeout is widened to 64 bits before it is turned into seconds, so 30 min
  // becomes 1800 without overflow.
  const auto limit = rt.overload.reduced_limit;
  const std::uint64_t timeout_s = std::uint64_t{settings.overload_reduction_timeout_min} * 60;
  if (rt.overload.reduced_limit_active && limit != 0 && within(rt.overload.counted_at, now, timeout_s) &&
      static_cast<double>(rt.applied_current) >= static_cast<double>(limit) - 0.05) {
    const auto timeout = settings.overload_reduction_timeout_min == 0
                             ? std::string("0 s")
                             : fmt::format("{} min", settings.overload_reduction_timeout_min);
    return make_status_reason(
        "overload_reduced", "Current reduced after an overload",
        fmt::format("After an overload, charging is limited to {} A until {} after the last overload.", limit,
                    timeout));
  }
  return std::nullopt;
}

// WaitingForRfid is left out on purpose of this test, so that choose_status_reason passes the GX
// texts and reaches its authorization message. The two switching statuses are added because
// describe_gx_control_status has a text for phase changes.
bool gx_status_explained(EvcsStatus status) {
  return (plain_status(status) && status != EvcsStatus::WaitingForRfid) ||
         status == EvcsStatus::SwitchingTo3Phase || status == EvcsStatus::SwitchingTo1Phase;
}

// Auto is the GX's to control over MQTT and the GX does not control it: while
// Corvane registers with the GX again, as it does each time Auto under the GX
// begins, the GX takes control once that is done; while the link is down,
// Auto waits for the GX, whose control ended with the link.
std::optional<StatusReason> gx_link_reason(const DriverRuntime& rt) {
  if (rt.mode != persistence::ChargingMode::Auto || !gx_controlled_link(rt.config) ||
      rt.external_control.active()) {
    return std::nullopt;
  }
  if (rt.gx_link == GxLink::Registering) {
    return make_status_reason("gx_registering", "Registering with the GX",
                              "Corvane is registering with the Victron GX, as it does each time Auto under "
                              "the GX begins; this takes about 20 seconds. The GX then takes control and "
                              "decides when it charges.");
  }
  // The message quotes how long the link has been gone, so it needs the recorded time as well as
  // the Down state. Without it, choose_status_reason goes on and can still end at
  // "gx_awaiting_control".
  if (rt.gx_link != GxLink::Down || !rt.gx_link_down_since) return std::nullopt;
  return make_status_reason(
      "gx_link_lost", "GX link lost",
      fmt::format("The MQTT link to the Victron GX has been lost since {}. Auto mode waits for the GX, which "
                  "decides when it charges: charging stays stopped until the GX is reachable again and takes "
                  "control. Check the GX and its network connection.",
                  installation_zone(rt).since_text(*rt.gx_link_down_since, rt.clock->now_utc())));
}

StatusReason phase_settling_reason(const DriverRuntime& rt) {
  std::string title = "Phase switch settling";
  // An armed switch takes precedence over a pending write, and the target is read from the
  // matching field. When neither is set, only a settle deadline is running, no direction is known
  // here, and the neutral title stays.
  if (rt.switching.armed || rt.switching.write_pending) {
    const auto to = rt.switching.armed ? rt.switching.target : rt.switching.write_pending_target;
    title = to == 3 ? "Switching to 3 phases" : "Switching to 1 phase";
  }
  return make_status_reason(
      "phase_settling", std::move(title),
      "Charging is stopped while the charger changes phases and resumes once the charger confirms them.");
}

// ---------------------------------------------------------------- Auto

std::string grid_flow(std::int32_t w, std::string_view exports, std::string_view imports) {
  // Negative watts mean export. The value is widened to 64 bits before the sign is turned, because
  // the lowest 32-bit value has no positive counterpart. With "exports" and "imports", -450 gives
  // "exports 450 W" and 450 gives "imports 450 W".
  if (w < 0) return fmt::format("{} {} W", exports, -static_cast<std::int64_t>(w));
  return fmt::format("{} {} W", imports, w);
}

// Picks the text by the alternative that `check` holds, and appends the suffix to the detail in
// each branch. The suffix is either empty or starts with its own space, so it can be joined
// directly after the closing full stop.
StatusReason auto_check_reason(const DriverRuntime& rt, const AutoReason& check, const std::string& suffix) {
  namespace r = auto_reason;
  auto with_suffix = [&](std::string detail) { return detail + suffix; };
  return std::visit(
      [&](const auto& c) -> StatusReason {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, r::NoGxData>) {
          return make_status_reason(
              "auto_gx_data_off", "Turn on GX readings for Auto",
              with_suffix("Auto mode needs the solar, grid and battery readings from the "
                          "GX. Turn on Read solar & battery data in Settings."));
        } else if constexpr (std::is_same_v<T, r::GxDataNotReady>) {
          const std::string_view check_text =
              rt.config.victron_mqtt.enabled
                  ? "Check the MQTT connection to the GX"
                  : "Check the GX address and that Modbus TCP is enabled on the GX";
          // communication_lost separates data that stopped from data that has not come yet. Both
          // give the same code and title, and differ in whether charging is said to resume or to
          // start.
          const auto detail =
              c.communication_lost
                  ? fmt::format(
                        "Auto mode stopped because the GX has sent no solar, grid and battery data for "
                        "more than two minutes. {}; charging resumes when the data returns.",
                        check_text)
                  : fmt::format(
                        "Auto mode is waiting for the first solar, grid and battery data from the GX. "
                        "{}; charging starts when the data arrives.",
                        check_text);
          // gx_data_warning compares against this code to avoid telling the user the same thing
          // twice. Renaming it here alone would bring the second message back.
          return make_status_reason("auto_gx_data_unavailable", "Waiting for GX data", with_suffix(detail));
        } else if constexpr (std::is_same_v<T, r::OffGridSoc>) {
          // The restart level is 2 points above the minimum and capped at 100: a minimum of 20%
          // gives 22%, and 99% gives 100% instead of 101%.
          const unsigned restart = std::min(unsigned{c.min_soc} + 2, 100u);
          return make_status_reason(
              "low_soc", "Home battery low (off-grid)",
              with_suffix(fmt::format("Off-grid, Auto mode charges only while the home battery is above {}% "
                                      "(now {}%). After a stop it restarts from {}%.",
                                      c.min_soc, c.soc, restart)));
        } else if constexpr (std::is_same_v<T, r::StartSoc>) {
          return make_status_reason(
              "low_soc", "Waiting for home battery",
              with_suffix(
                  fmt::format("Auto mode starts charging once the home battery reaches {}% (now {}%).",
                              c.start_soc, c.soc)));
        } else if constexpr (std::is_same_v<T, r::Overload>) {
          return make_status_reason("auto_overload", "Waiting for inverter capacity",
                                    with_suffix("Charging now would overload the inverter."));
        } else if constexpr (std::is_same_v<T, r::FeedInGrid>) {
          // The sign of the threshold decides the wording. A threshold of -200 reads "exports more
          // than 200 W", 0 reads "exports more than 0 W", and 100 reads "imports less than 100 W".
          // Negating after the widening keeps the lowest value in range.
          const auto threshold = c.threshold_w < 1
                                     ? fmt::format("exports more than {} W", -std::int64_t{c.threshold_w})
                                     : fmt::format("imports less than {} W", c.threshold_w);
          return make_status_reason(
              "auto_waiting_for_grid_threshold", "Waiting for solar export",
              with_suffix(fmt::format("Feed-in starts when the grid {} for a {} car. The grid {} now.",
                                      threshold, c.multi_phase ? "multi-phase" : "single-phase",
                                      grid_flow(c.grid_w, "exports", "imports"))));
        } else if constexpr (std::is_same_v<T, r::FeedInBattery>) {
          // The sentence already says "discharge", so both figures are printed without their sign.
          return make_status_reason(
              "auto_waiting_for_battery", "Waiting for the home battery",
              with_suffix(
                  fmt::format("Feed-in waits while the home battery discharges {} W; it starts below {} "
                              "W of discharge.",
                              std::llabs(c.battery_w), std::llabs(c.threshold_w))));
        } else if constexpr (std::is_same_v<T, r::PvNotDetected>) {
          return make_status_reason(
              "auto_waiting_for_pv", "No solar power seen yet",
              with_suffix("Battery-powered Auto starts only after the GX has reported solar power."));
        } else if constexpr (std::is_same_v<T, r::AvailablePower>) {
          return make_status_reason(
              "auto_waiting_for_sun", "Waiting for solar surplus",
              with_suffix(fmt::format("Battery charging plus export is {} W; charging at the minimum current "
                                      "needs more than {} W.",
                                      c.available_w, c.needed_w)));
        } else if constexpr (std::is_same_v<T, r::BatteryBalance>) {
          // This code and title are shared with the feed-in battery check, as
          // "auto_waiting_for_sun" is shared by the available-power and surplus checks. The code
          // therefore names the kind of wait, and only the detail tells which check failed and by
          // how much.
          return make_status_reason(
              "auto_waiting_for_battery", "Waiting for the home battery",
              with_suffix(fmt::format("Auto mode leaves the first {} W of solar to the home battery, which "
                                      "charges with {} W now.",
                                      c.balance_w, c.battery_w)));
        } else if constexpr (std::is_same_v<T, r::SolarSurplus>) {
          return make_status_reason(
              "auto_waiting_for_sun", "Waiting for solar surplus",
              with_suffix(
                  fmt::format("The solar surplus after the house loads is {} W; Auto mode needs {} W to "
                              "start.",
                              c.surplus_w, c.threshold_w)));
        } else {
          // The last branch takes whatever is left of the variant. The assertion makes a newly
          // added alternative fail to compile here, where it would otherwise be handled as a grid
          // import.
          static_assert(std::is_same_v<T, r::GridImport>);
          return make_status_reason(
              "auto_waiting_for_grid_threshold", "Waiting for less grid import",
              with_suffix(
                  fmt::format("The grid supplies {} W; Auto mode starts when it supplies at most {} W.",
                              c.grid_w, c.threshold_w)));
        }
      },
      check);
}

}  // namespace

// Gives 45 as "45 s", 90 as "1 min 30 s" and 120 as "2 min"; 0 becomes "0 s". There is no step to
// hours, so 3600 reads "60 min".
std::string duration_text(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s", s);
  if (s % 60 != 0) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} min", s / 60);
}

// Works from two inputs that can differ: the reported status `s` and the Auto controller's own
// view at `now`. The status decides whether Auto has anything to explain, and the view supplies
// the countdowns and the check that is failing. None means the status is better explained by a
// later rule, such as plain "Charging".
std::optional<StatusReason> describe_auto_status(const DriverRuntime& rt, EvcsStatus s, ports::MonoTime now) {
  if (!is_auto_without_gx(rt)) return std::nullopt;
  const auto view = build_auto_view(rt.auto_controller, now, rt.config.evcs.auto_mode);
  const auto start = view.start_in_s;
  const auto stop = view.stop_in_s;

  std::string suffix;
  if (start > 0)
    suffix = fmt::format(" Auto starts charging {} after the conditions hold.", duration_text(start));
  if (s == EvcsStatus::StartCharging) {
    return make_status_reason(
        "auto_starting", "Starting to charge",
        "Auto mode started charging at the minimum current and waits for the car to draw "
        "power.");
  }
  const bool waiting_status =
      s == EvcsStatus::WaitingForSun || s == EvcsStatus::WaitingForStart || s == EvcsStatus::LowSoc;
  // While the controller is charging with a vehicle present, only a running stop countdown is
  // worth a text; a countdown of 0 leaves the status to later rules. Without a vehicle-present
  // status, one of the three waiting statuses still goes on to the waiting texts below.
  if (view.state == AutoState::Charging) {
    if (vehicle_present(s)) {
      if (stop == 0) return std::nullopt;
      return make_status_reason(
          "auto_stop_countdown", fmt::format("Stopping in {}", duration_text(stop)),
          fmt::format("Auto mode charges at the minimum current with {} and stops when this time runs out, "
                      "unless the solar surplus returns.",
                      rt.config.evcs.auto_mode.allow_battery_grid_power ? "battery or grid power"
                                                                        : "too little solar power"));
    }
    if (!waiting_status) return std::nullopt;
  } else if (!waiting_status) {
    return std::nullopt;
  }
  // No failing check means the start conditions hold, or that no check has been recorded. A start
  // delay above 0 tells the first case apart and is shown as a countdown; otherwise the text stays
  // general.
  if (!view.waiting_for) {
    if (start > 0) {
      return make_status_reason(
          "auto_start_countdown", fmt::format("Starting in {}", duration_text(start)),
          "The conditions to start hold. Auto mode waits out its start delay, which grows "
          "after short sessions, before it charges.");
    }
    return make_status_reason(
        "auto_waiting_for_sun", "Waiting for solar surplus",
        "Auto mode checks the solar, grid and battery readings before it starts charging.");
  }
  return auto_check_reason(rt, *view.waiting_for, suffix);
}

StatusReason describe_gx_control_status(const DriverRuntime& rt, EvcsStatus s, ports::MonoTime now) {
  // Dynamic ESS is the fallback name for a controller value other than OpportunityLoads or Gx. The
  // short name goes into titles and the long one into running text; they differ only for Gx.
  std::string_view short_name = "Dynamic ESS";
  std::string_view long_name = "Dynamic ESS";
  if (rt.gx_controller == GxController::OpportunityLoads) {
    short_name = long_name = "Opportunity Loads";
  } else if (rt.gx_controller == GxController::Gx) {
    short_name = "GX";
    long_name = "Victron GX";
  }
  // A phase change comes first because charging may be stopped for it, and the texts below would
  // put that stop down to missing commands or a pause. An expired settle deadline no longer
  // counts, even if it is still stored.
  if (rt.gx_phase_change || (rt.switching.settle_deadline && *rt.switching.settle_deadline > now)) {
    return make_status_reason(
        "gx_phase_change", "Preparing phase change",
        fmt::format("{} requested a phase change. Corvane is waiting for a safe stop and verified charger "
                    "readback.",
                    short_name));
  }
  // Lapsed commands are tested before the Charging status: during the hold the charger can still
  // deliver the minimum current, and "controlled by" would hide that the commands have stopped.
  if (rt.hold_since) {
    return make_status_reason(
        "gx_targets_lapsed", fmt::format("Waiting for {} commands", short_name),
        fmt::format(
            "{} has sent no charging command for 15 seconds. As a Victron charging station does, the "
            "charger holds the minimum current for up to 2 minutes, then stops until {} sends a command "
            "again.",
            long_name, rt.gx_controller == GxController::Gx ? std::string_view("the GX") : long_name));
  }
  if (s == EvcsStatus::Charging) {
    return make_status_reason(
        "gx_charging", fmt::format("Charging — controlled by {}", short_name),
        fmt::format(
            "The charger is delivering power at the current requested by {}, within installation limits.",
            long_name));
  }
  // Written as a negated comparison so that a NaN request also counts as no request; `<= 0` would
  // let it through to the text that says power is being requested.
  if (!(rt.gx_current > 0.0f)) {
    return make_status_reason(
        "gx_paused", fmt::format("Paused by {}", short_name),
        rt.gx_reason == GxReason::BatteryLow
            ? fmt::format("{} has control and stopped charging because the home battery is low.", long_name)
            : fmt::format("{} has control and is not requesting charging power.", long_name));
  }
  // What remains is a request above zero without the Charging status, so the vehicle is the one
  // being waited for.
  return make_status_reason(
      "gx_waiting_for_vehicle", "Waiting for vehicle",
      fmt::format("{} is requesting charging power. Waiting for the connected vehicle to draw power.",
                  long_name));
}

std::optional<StatusReason> choose_status_reason(const DriverRuntime& rt, const DriverState& state,
                                                 ports::MonoTime now) {
  const auto status = rt.evcs_status;
  const auto& controls = rt.config.controls;

  // Recovery has to be tested before the general test for a driver that is not running, because
  // that test would match it too and hide the repair advice.
  if (state.kind == Kind::ConfigRecovery) return config_recovery_reason(rt);
  if (state.kind != Kind::Running) {
    return make_status_reason("driver_not_running", "Bridge runtime is not running",
                              "Finish the setup in the web interface and restart Corvane before charging "
                              "controls can run.");
  }
  // This needs both a missing adapter and a configuration without a charger. It stands ahead of
  // the link rules so that a fresh setup is asked to choose a charger and is not told about a lost
  // connection.
  if (!rt.adapter && charger_not_set_up(rt.config)) {
    return make_status_reason("charger_not_set_up", "Charger not set up yet",
                              "Corvane is not connected to a charger. Choose your charger and enter its "
                              "address to start charging control.");
  }
  // The link as the same snapshot shows it: down, and why.
  switch (charger_access_refusal(rt)) {
    case ports::AccessRefusal::SignIn:
      return make_status_reason(
          "charger_credentials_refused", std::string(kSignInRefusedTitle),
          fmt::format("{} Enter the ones the charger uses in Settings.", kSignInRefusedText));
    case ports::AccessRefusal::ApiClosed:
      return make_status_reason("charger_api_closed", std::string(kApiClosedTitle), std::string(kApiClosedText));
    case ports::AccessRefusal::NoSuchCharger:
      return make_status_reason("charger_not_in_account", std::string(kNoSuchChargerTitle),
                                fmt::format("{} Correct it in Settings.", kNoSuchChargerText));
    case ports::AccessRefusal::None:
      break;
  }
  // Tested after the access refusals: a refused sign-in or a closed API names a cause the user can
  // act on, while this text can only state that no live data arrives.
  if (charger_link_lost(rt)) {
    return make_status_reason("charger_connection_lost", "Charger connection lost",
                              "Corvane is not receiving live data from the charger.");
  }
  // Only the first fault gets a text here. build_evcs_alarms copies the full list, so the others
  // are not lost.
  if (!rt.charger_faults.empty()) return fault_reason(rt, rt.charger_faults.front());
  // The charger's message is placed in the middle of a sentence that adds its own full stop.
  // Trailing dots are removed first, so "Out of range." does not end in two; a message of dots
  // alone becomes empty.
  if (rt.current_write_refusal) {
    std::string_view why = *rt.current_write_refusal;
    while (!why.empty() && why.back() == '.') why.remove_suffix(1);
    return make_status_reason(
        "charger_refused_current", "Charger refused the current",
        fmt::format("The charger did not take the charging current Corvane set: {}. Corvane tries again with "
                    "every reading.",
                    why));
  }
  // evcs_status_code clears this timestamp once the charger stops reporting Charging or the hold
  // time has run out, which ends the "Stopping" text without any action here.
  if (rt.charging_hold_since) {
    return make_status_reason("stopping", "Stopping",
                              "Charging is stopping. Corvane waits for the vehicle to stop drawing power.");
  }
  if (status == EvcsStatus::Charged) {
    return make_status_reason("charged", "Charged",
                              "The vehicle is connected but does not take the power offered, usually because "
                              "it is full or its own charge limit or timer holds it.");
  }
  // A verification counts only until valid_until, and that instant itself is already too late. The
  // phase-switch refusal is looked at only when single-phase charging is not enforced, because no
  // switching is wanted otherwise.
  if (controls.single_phase_only) {
    const bool verified = rt.single_phase.valid_until && now < *rt.single_phase.valid_until;
    if (!verified) {
      return make_status_reason("single_phase_verification_required",
                                "Waiting for verified single-phase charging", single_phase_detail(rt));
    }
  } else if (rt.phase_support == PhaseSupport::Refused) {
    auto guidance = phase_switch_guidance_text(rt);
    // The sentence about a rejected probe is put in front only if the capabilities do not already
    // say Unsupported; otherwise the guidance text stands alone.
    if (driver_capabilities(rt).phase_switching != ports::CapabilitySupport::Unsupported) {
      guidance = fmt::format("The charger rejected Corvane's phase-switch support probe. {}", guidance);
    }
    return make_status_reason("phase_switching_unsupported", "Phase switching disabled", std::move(guidance));
  }
  if (status == EvcsStatus::Disconnected) {
    return make_status_reason("ev_disconnected", "No EV connected",
                              "The charger is reachable, but it reports no vehicle connected.");
  }
  // A charger that must not resume yet, under any mode and GX control too.
  if (auto hold = charging_hold(rt, now, rt.clock->now_utc()); hold && hold->holds_back) {
    return charging_hold_reason(*hold);
  }
  if (auto reason = overload_reason(rt, status, now)) return reason;
  if (auto reason = gx_link_reason(rt)) return reason;
  // GX control is explained before Auto's own rules, and only for statuses that
  // gx_status_explained accepts. Others, such as WaitingForRfid, continue down to the rules that
  // name them.
  if (rt.mode == persistence::ChargingMode::Auto && rt.external_control.active() &&
      gx_status_explained(status)) {
    return describe_gx_control_status(rt, status, now);
  }
  if (auto reason = describe_auto_status(rt, status, now)) return reason;
  // LowSoc can also come from Scheduled mode, where evcs_status_code returns it for a battery gate
  // of 1. Auto without the GX has had its turn above, so this is the place for the schedule's
  // battery text.
  if (status == EvcsStatus::LowSoc) {
    if (auto reason = describe_schedule_battery_hold(rt)) return reason;
  }
  // The poll shows a switch for its whole course, past any settle deadline.
  const bool switching = status == EvcsStatus::SwitchingTo3Phase || status == EvcsStatus::SwitchingTo1Phase;
  if (switching || (rt.switching.settle_deadline && *rt.switching.settle_deadline > now)) {
    return phase_settling_reason(rt);
  }
  if (status == EvcsStatus::WaitingForRfid) {
    return make_status_reason("waiting_for_authorization", "Waiting for authorization",
                              "The vehicle is connected, but the charger waits for an RFID card or app "
                              "authorization before it allows charging.");
  }
  // Each path through this block returns, so the rules after it do not see Scheduled mode. The
  // window state is tested before the stop flag, which means that an allowed window is reported as
  // active first, and a stop is mentioned only outside the windows.
  if (rt.mode == persistence::ChargingMode::Scheduled) {
    if (auto reason = describe_schedule_status(rt)) return reason;
    if (rt.schedule_state == ScheduleState::Allowed) {
      return make_status_reason("scheduled_active", "Scheduled charging",
                                "Charging follows the active Schedule window and configured current limit.");
    }
    const auto& items = rt.config.schedule.items;
    // none_of is also true for an empty list, so a schedule without entries and one whose entries
    // are all inactive get the same advice to add a window.
    if (std::none_of(items.begin(), items.end(), [](const auto& w) { return w.active; })) {
      return make_status_reason("scheduled_inactive", "No charging window set",
                                "Scheduled mode is on, but the schedule has no active window, so it never "
                                "charges. Add a window under Schedule, or choose Manual or Auto.");
    }
    if (!rt.start_stop) return scheduled_stopped_reason();
    return make_status_reason("scheduled_inactive", "Outside scheduled window",
                              "Scheduled mode is enabled, but no active schedule allows charging now.");
  }
  if (status == EvcsStatus::Charging)
    return make_status_reason("charging", "Charging", "The charger is actively delivering power.");
  if (rt.mode == persistence::ChargingMode::Auto) {
    // gx_link_reason has already dealt with registering and with a link known to be down. What
    // arrives here is a GX that is expected to control Auto but has not taken control.
    if (gx_controlled_link(rt.config) && !rt.external_control.active()) {
      return make_status_reason("gx_awaiting_control", "Waiting for the GX",
                                "The Victron GX decides when Auto charges and does not control it now: "
                                "charging starts once the GX takes control and asks for power.");
    }
    // Reached because is_auto_without_gx asks for start_stop, which makes describe_auto_status
    // return none for a stopped Auto.
    if (!rt.start_stop) {
      return make_status_reason(
          "auto_stopped", "Charging stopped",
          "Start charging to let Auto mode charge by its solar, grid and battery rules.");
    }
    return make_status_reason("unknown", "Status available",
                              "Corvane is receiving charger state, but no specific action is required.");
  }
  // Scheduled and Auto have returned by now, so this is the resting text of the remaining mode
  // when the vehicle is not charging.
  return make_status_reason("manual", "Manual control",
                            "Charging follows the current and start/stop controls on this dashboard.");
}

std::optional<ports::ConfigWarning> gx_data_warning(const DriverRuntime& rt,
                                                    const std::optional<StatusReason>& reason) {
  // Stale data alone is not enough: the warning is left out when the chosen reason already
  // explains the missing data. The caller therefore has to choose the status reason first and pass
  // it in.
  if (!gx_data_stale(rt)) return std::nullopt;
  if (reason && reason->code == "auto_gx_data_unavailable") return std::nullopt;
  return ports::ConfigWarning{
      "gx_communication_lost", "No data from the Victron GX",
      fmt::format(
          "Corvane has received no solar, grid and battery data from the GX for more than two minutes.{} "
          "Check the network connection to the GX.",
          rt.config.victron_mqtt.enabled ? " The GX shows this as a GX communication warning." : "")};
}

// Lists the set bits from low to high, errors before warnings. Error bit 4 becomes "E-05" and
// warning bit 3 becomes "W-104". A bit beyond the title table still gets an entry, with a general
// title, so an unknown bit is not dropped.
std::vector<EvcsAlarms::Entry> describe_charger_notifications(std::uint64_t errors, std::uint64_t warnings) {
  static constexpr std::array<std::string_view, 5> kErrorTitles = {
      "GND not present", "Welded contacts", "CP input short-circuit", "Residual current", "Over temperature"};
  // A title's place in this list is its bit number. Inserting or removing an entry would move the
  // later titles to wrong numbers and break the match with the kWarning constants, which is why
  // the repeated general titles hold their places.
  static constexpr std::array<std::string_view, 13> kWarningTitles = {
      "Initial setup not completed",
      "EVCS externally blocked by grid operator",
      "EVCS high temperature detected",
      "GX communication warning",
      "Overload detected",
      "Overload active",
      "Scheduled mode failed - time sync issue",
      "The charging current is limited by an external switch",
      "Charging current limited due to inverter overtemperature",
      "Charger warning",
      "Charger warning",
      "Charger warning",
      "GX device certificate mismatch"};
  std::vector<EvcsAlarms::Entry> out;
  for (unsigned bit = 0; bit < 64; ++bit) {
    if (!(errors >> bit & 1u)) continue;
    out.push_back({fmt::format("E-{:02}", bit + 1),
                   std::string(bit < kErrorTitles.size() ? kErrorTitles[bit] : "Charger error")});
  }
  for (unsigned bit = 0; bit < 64; ++bit) {
    if (!(warnings >> bit & 1u)) continue;
    out.push_back({fmt::format("W-{}", bit + 101),
                   std::string(bit < kWarningTitles.size() ? kWarningTitles[bit] : "Charger warning")});
  }
  return out;
}

EvcsAlarms build_evcs_alarms(const DriverRuntime& rt, const DriverState& state, ports::MonoTime now) {
  EvcsAlarms alarms;
  // The list keeps kinds 4 and 5 too, although they set no error bit below. A reader of `errors`
  // alone would therefore miss a supply voltage fault.
  alarms.faults = rt.charger_faults;
  for (std::uint8_t kind : rt.charger_faults) {
    // Kinds 0 to 3 use their own number as the bit, and kind 6 moves to bit 4, so faults 1 and 6
    // together give 0b10010, shown as E-02 and E-05. A repeated kind changes nothing, since the
    // bits are combined with OR.
    if (kind <= 3) alarms.errors |= std::uint64_t{1} << kind;
    if (kind == 6) alarms.errors |= std::uint64_t{1} << 4;
  }
  auto warn = [&](std::uint8_t bit) { alarms.warnings |= std::uint64_t{1} << bit; };
  if (state.kind == Kind::SetupRequired || state.kind == Kind::ConfigRecovery) warn(kWarningSetup);
  if (gx_data_stale(rt)) warn(kWarningGxCommunication);
  // At most one of the two overload warnings is set. A recent overload counts as active; once it
  // is no longer recent, overload_stopped keeps the milder "detected" warning up.
  if (overload_recent(rt, now)) {
    warn(kWarningOverloadActive);
  } else if (rt.overload.overload_stopped) {
    warn(kWarningOverloadDetected);
  }
  if (inverter_temperature_holds(rt, now)) warn(kWarningInverterTemperature);
  // The titles are built from the finished bits, so this step has to stay after the last warn
  // call; a bit set later would have no entry in `active`.
  if (alarms.errors != 0 || alarms.warnings != 0) {
    alarms.active = describe_charger_notifications(alarms.errors, alarms.warnings);
  }
  return alarms;
}

}  // namespace corvane::driver
