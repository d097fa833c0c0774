/*
 * Decides when a car may charge from solar surplus or spare battery power, and at what current.
 * build_auto_inputs turns the runtime's site reading into one AutoInputs, and run_auto_controller
 * feeds that to a state machine kept in rt.auto_controller. The non-charging states go through
 * evaluate_auto_start, while Charging goes through one of two regulation passes, which step the
 * set-point and end the charge once it has sat at the minimum too long. Both sides share the
 * timers, the backoff and the start counters in AutoController, so a charge that ends early
 * lengthens the wait before a later one. run_feed_in_detection supplies a flag that
 * build_auto_inputs copies, and run_auto_phase_count picks a phase target from the car's power
 * while charging.
 */
#include "driver/evcs_auto/auto_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/electrical.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/runtime.hpp"
#include "logging/structured.hpp"

namespace corvane::driver {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Added to the start instant to give grace_until; stop_charging clears it again.
constexpr seconds kGrace{150};
// Used twice: a charge steady for longer than this clears the backoff, and auto_stop_due calls a
// charge short when it lasted less than the stop delay plus this.
constexpr seconds kSteadyReset{60};
// How many starts owed to a full battery, and how many owed to low excess solar, are granted
// before the counters have to be cleared by a steady or long charge.
constexpr std::uint8_t kStartCauseLimit = 10;
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Power sums are made in 64 bits and brought back here, so adding several extreme readings
// saturates instead of overflowing.
std::int32_t sat32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max));
}

// Widens before negating, because the lowest 32-bit value has no positive counterpart in 32 bits.
std::int64_t abs64(std::int32_t v) {
  return v < 0 ? -std::int64_t{v} : std::int64_t{v};
}

// Time from `since` to `now`; an instant in the future counts as no time.
nanoseconds elapsed(ports::MonoTime since, ports::MonoTime now) {
  return now > since ? now - since : nanoseconds::zero();
}

// Stays at 255: wrapping to 0 would wipe out the backoff or reopen the limit on start causes.
std::uint8_t sat_inc(std::uint8_t v) {
  return v == 255 ? v : static_cast<std::uint8_t>(v + 1);
}

std::uint64_t kind_start_delay_s(const AutoController& c, const config::AutoModeSettings& s) {
  return c.kind == AutoAlgorithm::BatteryPowered ? s.battery_start_delay_s : s.feed_in_start_delay_s;
}

// Allowing battery or grid power replaces both per-algorithm delays with a single timeout, which
// is set in minutes rather than seconds.
seconds stop_delay(const AutoController& c, const config::AutoModeSettings& s) {
  if (s.allow_battery_grid_power) return std::chrono::minutes(s.battery_grid_power_timeout_min);
  return seconds(c.kind == AutoAlgorithm::BatteryPowered ? s.battery_stop_delay_s : s.feed_in_stop_delay_s);
}

// The phases the minimum current is drawn on.
std::int64_t start_phases(const AutoController& c, const AutoInputs& in) {
  // A single-phase setting wins over what the car has shown it can use. Otherwise the count is at
  // least 1, so the power worked out from it cannot drop to zero.
  if (in.phase_setting == 1) return 1;
  return std::max<std::int64_t>(1, c.car_phases);
}

// Consumption without the car, not below zero: 3000 W in total with 2300 W going to the car leaves
// 700 W. A non-finite car power counts as 0, and the clamp before the cast keeps the conversion to
// an integer defined.
std::int32_t house_power(const AutoController& c, const AutoInputs& in) {
  std::int64_t ev = 0;
  if (std::isfinite(c.ev_power_w)) ev = sat32(static_cast<std::int64_t>(std::clamp(c.ev_power_w, -3e9, 3e9)));
  return sat32(std::max<std::int64_t>(0, std::int64_t{in.consumption_w} - ev));
}

// A negative grid reading is export: -1500 W gives 1500, and any import gives 0.
std::int32_t export_power(const AutoInputs& in) {
  return in.grid_w < 0 ? sat32(-std::int64_t{in.grid_w}) : 0;
}

// Power the home battery should get before the car does. It applies below the configured state of
// charge and is 0 from that level up.
std::int32_t balance_power(const AutoInputs& in, const config::AutoModeSettings& s) {
  return in.soc < s.balance_soc_max_percent ? s.balance_power_w : 0;
}

// Leaves start_timer, the backoff and the counters alone, so what the caller has set up for the
// next start survives the stop.
void stop_charging(AutoController& c, AutoState next) {
  c.state = next;
  c.setpoint = 0.0f;
  c.grace_until.reset();
}

// DecreaseDemand is a wanted decrease that has not lasted long enough to act on. It leaves the
// set-point as it is, but unlike Hold it does not count as steady, and at the minimum current it
// lets the stop delay run out.
enum class Step : std::uint8_t { Increase, Hold, Decrease, DecreaseDemand };

// The set-point after a step; the step is applied only on a fresh link.
float stepped(const AutoController& c, const AutoInputs& in, Step step, float amount) {
  // Outdated readings still keep a charge alive, but they must not move the current.
  if (!in.link_fresh) return c.setpoint;
  if (step == Step::Increase) return std::min(c.setpoint + amount, in.max_allowed);
  if (step == Step::Decrease) return std::max(c.setpoint - amount, in.min_current);
  return c.setpoint;
}

// The end of a regulation pass: the overload supervision, then the limits.
// False when the supervision stopped charging.
bool settle_setpoint(AutoController& c, const AutoInputs& in, const AutoEnvironment& env, float next,
                     nanoseconds period, bool temperature) {
  // The supervision sees the wanted set-point before any limit is applied. When it ends the
  // charge, the set-point stays 0 and the caller must not regulate further in this pass.
  if (supervise_overload(env.overload, env.protection, OverloadCheck{OverloadMode::Auto, period}, next,
                         env.logs)) {
    stop_charging(c, AutoState::Connected);
    return false;
  }
  // The order matters: the upper limits come first and the minimum current last, so the minimum
  // wins. With a minimum of 6 A, a wanted 16 A under a reduced limit of 10 A gives 10 A, while a
  // reduced limit of 5 A gives 6 A.
  next = std::min(in.max_allowed, next);
  if (auto limit = active_reduced_limit(env.overload, env.protection))
    next = std::min(next, static_cast<float>(*limit));
  // Asked for by the battery pass alone; it brings the current down to the minimum without
  // stopping the charge.
  if (temperature && inverter_temperature_limit(env.overload, env.protection))
    next = std::min(next, in.min_current);
  next = std::max(next, in.min_current);
  c.setpoint = std::clamp(next, 6.0f, 32.0f);
  return true;
}

// above_min_since moves on with every call, which restarts the stop delay. steady_since keeps its
// first instant, so the steady period can grow long enough to clear the backoff.
void note_steady(AutoController& c, ports::MonoTime now) {
  c.above_min_since = now;
  if (!c.steady_since) c.steady_since = now;
}

// Regulates on the grid reading, one step per feed_in_time_step_ms. Steps that end above the
// minimum keep pushing the stop delay back; at the minimum, a continued wish to decrease lets it
// run out.
void feed_in_pass(AutoController& c, const AutoInputs& in, const AutoEnvironment& env) {
  const auto& s = env.evcs.auto_mode;
  const auto now = in.now;
  if (c.last_adjust_at && elapsed(*c.last_adjust_at, now) <= milliseconds(s.feed_in_time_step_ms)) return;
  // Battery discharge counts when the site imports, or when twice the discharge reaches the
  // export. With 1000 W exported, 400 W of discharge is ignored (800 < 1000) and 500 W counts.
  const bool discharging =
      in.battery_w < 0 && (in.grid_w >= 0 || 2 * abs64(in.battery_w) >= -std::int64_t{in.grid_w});
  Step step = Step::Hold;
  // While the battery counts as discharging the current may only hold or fall, even if the export
  // alone would justify an increase.
  if (discharging) {
    if (in.battery_w < s.feed_in_battery_discharge_w || in.grid_w > s.feed_in_decrease_grid_w)
      step = Step::Decrease;
  } else if (in.grid_w < s.feed_in_increase_grid_w) {
    step = Step::Increase;
  } else if (in.grid_w > s.feed_in_decrease_grid_w) {
    step = Step::Decrease;
  }
  const float next = stepped(c, in, step, s.feed_in_current_step_a);
  if (step != Step::Decrease) {
    note_steady(c, now);
  } else if (next != in.min_current) {
    c.above_min_since = now;
    c.steady_since.reset();
  } else if (auto_stop_due(c, in, s)) {
    // Lets the next permitted evaluation start without the start delay. Refusals lasting longer
    // than start_abort_delay_s take this shortcut away again.
    c.start_timer = StartTimer{StartTimer::Kind::SkipNext, {}};
    c.last_adjust_at = now;
    stop_charging(c, AutoState::WaitingForSun);
    return;
  }
  if (!settle_setpoint(c, in, env, next, milliseconds(s.feed_in_time_step_ms), false)) {
    c.last_adjust_at = now;
    return;
  }
  c.last_adjust_at = now;
}

// Regulates on the balance between solar power, house, home battery and grid. Decreases must
// persist for discharge_detect_s, and increases are spaced by battery_time_step_s and held back
// for a while after a decrease.
void battery_pass(AutoController& c, const AutoInputs& in, const AutoEnvironment& env) {
  const auto& s = env.evcs.auto_mode;
  const auto now = in.now;
  if (c.last_battery_eval_at) {
    if (now < *c.last_battery_eval_at) return;
    const auto d = now - *c.last_battery_eval_at;
    // Below one second the remainder equals d itself, so a pass 80 ms after the last one is
    // skipped and one after 100 ms runs.
    if (d < seconds(1) && d % seconds(1) <= nanoseconds(99'000'000)) return;
  }
  // Off grid, reaching the minimum already stops the charge: with a minimum of 20 %, it ends at 20
  // %. Restarting from LowSoc asks for 2 points more.
  if (!in.on_grid && !(in.soc > s.off_grid_min_soc_percent)) {
    c.reason = auto_reason::OffGridSoc{in.soc, s.off_grid_min_soc_percent};
    stop_charging(c, AutoState::LowSoc);
    return;
  }
  const std::int64_t surplus = std::int64_t{in.pv_w} - house_power(c, in);
  const std::int64_t balance = balance_power(in, s);
  const std::int64_t exported = export_power(in);
  const std::int64_t battery = in.battery_w;
  const std::int64_t grid = in.grid_w;
  // With both options on and enough low excess solar, a charge already at the minimum is kept
  // there instead of being counted down to a stop.
  const bool may_decrease = !(surplus >= s.low_excess_power_w && s.allow_battery_grid_power &&
                              s.allow_low_excess_solar && c.setpoint == in.min_current);
  const bool detect = s.feed_in_detection && in.feed_in_detected;
  bool increase_wanted = false;
  // When the battery gets less than its share, more current is wanted only if detected export is
  // over twice the discharge: 400 W of discharge against 1000 W exported qualifies.
  if (battery < balance - s.battery_decrease_threshold_w) {
    increase_wanted = grid < 0 && detect && 2 * abs64(in.battery_w) < exported;
  } else {
    // Import above the threshold is tolerated while the battery's charge beyond its share is more
    // than twice the import: with no share to keep, 1000 W into the battery covers 400 W of import
    // but not 500 W.
    increase_wanted = grid <= s.grid_decrease_threshold_w || balance < battery - 2 * grid;
  }

  Step step = Step::Hold;
  if (!increase_wanted && may_decrease) {
    if (!c.decrease_since) c.decrease_since = now;
    // Clearing the timer as the step is taken means each further decrease needs a full detection
    // period of its own.
    if (elapsed(*c.decrease_since, now) > seconds(s.discharge_detect_s)) {
      c.decrease_since.reset();
      c.last_adjust_at = now;
      // Number of time steps to sit out before trying an increase again. A 60 s timeout with 10 s
      // steps gives 6 - 1 = 5; the lower bound of 2 leaves at least 1, and a step of 0 is counted
      // as 1 to avoid dividing by zero.
      const unsigned tries =
          std::max(s.next_try_timeout_s / std::max<unsigned>(s.battery_time_step_s, 1), 2u) - 1;
      c.next_try_countdown = static_cast<std::uint8_t>(std::min(tries, 255u));
      step = Step::Decrease;
    } else {
      step = Step::DecreaseDemand;
    }
  } else {
    c.decrease_since.reset();
    // Reached when more current is wanted or a decrease is not allowed. The checks run in order:
    // time step over, countdown used up, then enough spare power.
    if (c.last_adjust_at && elapsed(*c.last_adjust_at, now) <= seconds(s.battery_time_step_s)) {
      step = Step::Hold;
    } else if (c.next_try_countdown > 0) {
      --c.next_try_countdown;
      // Restarting the time step here makes each count last one battery_time_step_s instead of one
      // pass.
      c.last_adjust_at = now;
    } else if (detect && !(std::max<std::int64_t>(0, battery - balance) + exported >
                           static_cast<double>(s.battery_current_step_a) * kNominalPhaseVoltage *
                               start_phases(c, in))) {
      step = Step::Hold;
    } else {
      c.last_adjust_at = now;
      if (increase_wanted) step = Step::Increase;
    }
  }

  const float next = stepped(c, in, step, s.battery_current_step_a);
  if (step == Step::Increase || step == Step::Hold) {
    note_steady(c, now);
  } else if (next != in.min_current) {
    c.above_min_since = now;
    c.steady_since.reset();
  } else if (auto_stop_due(c, in, s)) {
    // No SkipNext here, unlike the feed-in pass: a new start has to wait out the start delay.
    stop_charging(c, AutoState::WaitingForSun);
    return;
  }
  if (settle_setpoint(c, in, env, next, milliseconds(99), true)) c.last_battery_eval_at = now;
}

// Joins the lambdas into one visitor, so a reason type that no lambda accepts is a compile error
// in auto_reason_debug.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view to_string(AutoState state) {
  switch (state) {
    case AutoState::Connected:
      return "Connected";
    case AutoState::WaitingForSun:
      return "WaitingForSun";
    case AutoState::LowSoc:
      return "LowSoc";
    case AutoState::Charging:
      return "Charging";
    case AutoState::WaitingForStart:
      return "WaitingForStart";
  }
  return "Connected";
}

// Builds the text for the state change log line, such as "Some(OffGridSoc { soc: 18, min_soc: 20
// })", or "None" without a reason. Doubled braces in the formats print as single ones.
std::string auto_reason_debug(const std::optional<AutoReason>& reason) {
  if (!reason) return "None";
  namespace r = auto_reason;
  const auto inner = std::visit(
      Overloaded{
          [](const r::NoGxData&) { return std::string("NoGxData"); },
          [](const r::GxDataNotReady& v) {
            return fmt::format("GxDataNotReady {{ communication_lost: {} }}", v.communication_lost);
          },
          [](const r::OffGridSoc& v) {
            return fmt::format("OffGridSoc {{ soc: {}, min_soc: {} }}", v.soc, v.min_soc);
          },
          [](const r::StartSoc& v) {
            return fmt::format("StartSoc {{ soc: {}, start_soc: {} }}", v.soc, v.start_soc);
          },
          [](const r::Overload&) { return std::string("Overload"); },
          [](const r::FeedInGrid& v) {
            return fmt::format("FeedInGrid {{ grid_w: {}, threshold_w: {}, multi_phase: {} }}", v.grid_w,
                               v.threshold_w, v.multi_phase);
          },
          [](const r::FeedInBattery& v) {
            return fmt::format("FeedInBattery {{ battery_w: {}, threshold_w: {} }}", v.battery_w,
                               v.threshold_w);
          },
          [](const r::PvNotDetected&) { return std::string("PvNotDetected"); },
          [](const r::AvailablePower& v) {
            return fmt::format("AvailablePower {{ available_w: {}, needed_w: {} }}", v.available_w,
                               v.needed_w);
          },
          [](const r::BatteryBalance& v) {
            return fmt::format("BatteryBalance {{ battery_w: {}, balance_w: {} }}", v.battery_w, v.balance_w);
          },
          [](const r::SolarSurplus& v) {
            return fmt::format("SolarSurplus {{ surplus_w: {}, threshold_w: {} }}", v.surplus_w,
                               v.threshold_w);
          },
          [](const r::GridImport& v) {
            return fmt::format("GridImport {{ grid_w: {}, threshold_w: {} }}", v.grid_w, v.threshold_w);
          },
      },
      *reason);
  return fmt::format("Some({})", inner);
}

// Takes the larger of doubling per backoff step and adding 30 s per step. A base of 60 s at
// backoff 2 gives 240 rather than 120; a base of 5 s gives 65 rather than 20. The comparison
// before the shift makes the doubled value saturate at the 32-bit maximum.
std::uint64_t uncapped_start_delay_s(std::uint64_t base_s, std::uint8_t backoff) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t grown = kU32Max;
  if (backoff <= 31 && base_s <= (kU32Max >> backoff)) grown = base_s << backoff;
  return std::max(grown, base_s + 30 * std::uint64_t{backoff});
}

// The cap limits the growth but does not cut the base delay: base 60 s at backoff 3 with a cap of
// 300 gives 300 instead of 480, while a base of 400 s stays 400.
std::uint64_t start_delay_s(std::uint64_t base_s, std::uint8_t backoff, std::uint64_t start_delay_max_s) {
  const auto delay = uncapped_start_delay_s(base_s, backoff);
  return delay > start_delay_max_s ? std::max(base_s, start_delay_max_s) : delay;
}

// Sets feed_in_detected once the grid reading has stayed under the threshold for longer than
// start_abort_delay_s. A changed message_counter, an invalid link or a missing site drops the
// result and the timing; otherwise it holds.
void run_feed_in_detection(DriverRuntime& rt, ports::MonoTime now) {
  auto& c = rt.auto_controller;
  if (!rt.site) {
    c.feed_in_detected = false;
    c.feed_in_below_since.reset();
    c.feed_in_sample.reset();
    return;
  }
  const auto& site = *rt.site;
  if (!site.valid_or_outdated()) {
    c.feed_in_detected = false;
    c.feed_in_below_since.reset();
    return;
  }
  if (c.feed_in_sample != site.message_counter) {
    c.feed_in_detected = false;
    c.feed_in_below_since.reset();
    c.feed_in_sample = site.message_counter;
  }
  if (c.feed_in_detected) return;
  const auto& s = rt.config.evcs.auto_mode;
  if (site.grid_total_w < s.feed_in_detection_grid_w) {
    if (!c.feed_in_below_since) c.feed_in_below_since = now;
    if (elapsed(*c.feed_in_below_since, now) > seconds(s.start_abort_delay_s)) c.feed_in_detected = true;
  } else {
    c.feed_in_below_since.reset();
  }
}

// Takes one snapshot so that all decisions of a call rest on the same readings. Without a site the
// link flags stay unset by this function, and a start is then refused for lack of data.
AutoInputs build_auto_inputs(const DriverRuntime& rt, ports::MonoTime now) {
  const auto& s = rt.config.evcs.auto_mode;
  AutoInputs in;
  in.now = now;
  if (rt.site) {
    const auto& r = *rt.site;
    in.gx_data = true;
    // link_valid also accepts outdated data and keeps a running charge alive; link_fresh does not,
    // and is needed to start or to change the current.
    in.link_valid = r.valid_or_outdated();
    in.link_fresh = r.freshness == GxDataFreshness::Valid;
    in.communication_lost = r.freshness == GxDataFreshness::Stale;
    in.pv_w = sat32(std::max<std::int64_t>(
        0, std::int64_t{r.pv_on_output_w} + std::int64_t{r.pv_on_grid_w} + std::int64_t{r.pv_dc_w}));
    in.grid_w = r.grid_total_w;
    in.consumption_w = r.consumption_total_w;
    in.battery_w = r.battery_power_w;
    in.soc = r.battery_soc_percent;
    // Without a valid link or a reported input source the site counts as off grid, which selects
    // the battery algorithm and the off-grid charge limits.
    in.on_grid = in.link_valid && r.active_input_source && *r.active_input_source < 4;
    in.pv_detected = in.link_valid && (r.pv_on_grid_seen || r.pv_on_output_seen || r.pv_dc_seen);
  }
  // Comes after the site values so that it overrides them; it also applies when there is no site.
  if (s.battery_emulation) {
    in.battery_w = s.emulated_battery_power_w;
    in.soc = s.emulated_battery_soc_percent;
  }
  in.feed_in_detected = in.link_valid && rt.auto_controller.feed_in_detected;
  in.min_current = auto_min_current(rt.config.controls.min_set_current);
  const float a = rt.max_current;
  const float b = rt.config.controls.max_set_current;
  // An unusable limit on either side leaves max_allowed at its default instead of letting a NaN or
  // zero into the set-point.
  if (std::isfinite(a) && std::isfinite(b) && std::min(a, b) > 0.0f) in.max_allowed = std::min(a, b);
  in.phase_setting = to_count(rt.applied_phases);
  in.auto_mode_type = rt.config.evcs.auto_mode_type;
  return in;
}

// Runs the checks in order, and the first failure sets the reason and the waiting state. With
// commit false, the first look from Connected, a permitted start happens at once; with commit true
// it must wait out the start delay.
void evaluate_auto_start(AutoController& c, const AutoInputs& in, bool commit, const AutoEnvironment& env) {
  const auto& s = env.evcs.auto_mode;
  const auto& ov = env.evcs.overload;
  const auto now = in.now;
  c.full_battery_start = false;
  c.low_excess_start = false;

  auto refuse = [&](AutoReason reason, AutoState state) {
    c.reason = reason;
    stop_charging(c, state);
    if (!commit) {
      c.start_timer = StartTimer{};
      c.abort_since.reset();
      return;
    }
    // A running start delay survives short refusals, such as a passing cloud. It is dropped only
    // when refusals have gone on for longer than start_abort_delay_s without a permitted
    // evaluation between them.
    if (!c.abort_since) c.abort_since = now;
    if (elapsed(*c.abort_since, now) > seconds(s.start_abort_delay_s)) {
      c.abort_since.reset();
      c.start_timer = StartTimer{};
    }
  };

  if (ov.overload_protection && env.overload.last_overload &&
      elapsed(*env.overload.last_overload, now) < seconds(ov.overload_restart_delay_s)) {
    env.overload.start_blocked = true;
    return refuse(auto_reason::Overload{}, AutoState::Connected);
  }
  if (!in.gx_data) return refuse(auto_reason::NoGxData{}, AutoState::WaitingForStart);
  if (!in.link_fresh)
    return refuse(auto_reason::GxDataNotReady{in.communication_lost}, AutoState::WaitingForSun);
  const bool feed_in = in.auto_mode_type == config::AutoModeType::FeedIn;
  if (!in.on_grid) {
    // Two points of hysteresis after a stop for low charge: with a minimum of 20 %, LowSoc is left
    // only from 22 %. The bound of 100 keeps the level reachable.
    const std::uint8_t limit = c.state == AutoState::LowSoc
                                   ? static_cast<std::uint8_t>(std::min(s.off_grid_min_soc_percent + 2, 100))
                                   : s.off_grid_min_soc_percent;
    if (in.soc < limit)
      return refuse(auto_reason::OffGridSoc{in.soc, s.off_grid_min_soc_percent}, AutoState::LowSoc);
    if (in.soc < s.start_soc_percent)
      return refuse(auto_reason::StartSoc{in.soc, s.start_soc_percent}, AutoState::LowSoc);
  } else if (!feed_in && in.soc < s.start_soc_percent) {
    return refuse(auto_reason::StartSoc{in.soc, s.start_soc_percent}, AutoState::LowSoc);
  }
  if (check_overload_before_start(env.overload, env.protection, env.logs))
    return refuse(auto_reason::Overload{}, AutoState::Connected);

  const std::int64_t grid = in.grid_w;
  const std::int64_t battery = in.battery_w;
  // Same split as the choice of c.kind: feed-in mode judges the grid only on grid, and off grid it
  // falls to the solar and battery checks.
  if (in.on_grid && feed_in) {
    const bool multi = c.car_phases > 1;
    const std::int32_t threshold = multi ? s.feed_in_start_grid_3p_w : s.feed_in_start_grid_1p_w;
    if (grid >= threshold)
      return refuse(auto_reason::FeedInGrid{in.grid_w, threshold, multi}, AutoState::WaitingForSun);
    const bool permitted = battery >= 0 || (grid < 0 && 2 * abs64(in.battery_w) < -grid) ||
                           battery >= s.feed_in_battery_discharge_w;
    if (!permitted)
      return refuse(auto_reason::FeedInBattery{in.battery_w, s.feed_in_battery_discharge_w},
                    AutoState::WaitingForSun);
  } else {
    if (!in.pv_detected) return refuse(auto_reason::PvNotDetected{}, AutoState::WaitingForSun);
    // Power the minimum current needs, plus a 25 W margin. Amps are cut to whole numbers, so 6.9 A
    // counts as 6, and an unusable minimum current leaves just the margin.
    std::int32_t needed = 25;
    if (std::isnormal(in.min_current) && in.min_current > 0.0f) {
      const auto amps = static_cast<std::int64_t>(std::min(in.min_current, 1e6f));
      needed = sat32(amps * start_phases(c, in) * static_cast<std::int64_t>(kNominalPhaseVoltage) + 25);
    }
    const std::int32_t balance = balance_power(in, s);
    const std::int32_t exported = export_power(in);
    const bool full = !s.battery_emulation && in.soc >= s.full_battery_soc_percent &&
                      c.full_battery_starts < kStartCauseLimit;
    const bool detect = in.feed_in_detected && s.feed_in_detection;
    const bool low_excess =
        s.allow_battery_grid_power && s.allow_low_excess_solar && c.low_excess_starts < kStartCauseLimit;
    // Below the battery's share, only a full battery helps without detected feed-in. With it, the
    // export must exceed both the needed power and twice the discharge, or else qualify as low
    // excess.
    if (battery < balance) {
      if (!detect) {
        if (!full)
          return refuse(auto_reason::BatteryBalance{in.battery_w, balance}, AutoState::WaitingForSun);
        c.full_battery_start = true;
      } else if (!(grid < 0 && 2 * abs64(in.battery_w) < exported && needed < exported)) {
        if (!(low_excess && s.low_excess_power_w <= exported))
          return refuse(auto_reason::BatteryBalance{in.battery_w, balance}, AutoState::WaitingForSun);
        c.low_excess_start = true;
      }
    } else {
      const std::int32_t available = sat32(battery - balance + exported);
      if (detect && available <= needed) {
        if (!(low_excess && s.low_excess_power_w <= available))
          return refuse(auto_reason::AvailablePower{available, needed}, AutoState::WaitingForSun);
        c.low_excess_start = true;
      }
    }
    // A second hurdle after the battery one. The full battery is tried first, so when both
    // exceptions would fit, the start is charged to that counter.
    const std::int32_t surplus = sat32(std::int64_t{in.pv_w} - house_power(c, in));
    if (surplus < s.sun_power_start_w) {
      if (full) {
        c.full_battery_start = true;
      } else if (low_excess && surplus >= s.low_excess_power_w) {
        c.low_excess_start = true;
      } else {
        return refuse(auto_reason::SolarSurplus{surplus, s.sun_power_start_w}, AutoState::WaitingForSun);
      }
    }
    // Import above the threshold still passes when the battery takes more than its share plus
    // twice the import: a share of 200 W and 300 W of import need over 800 W going into the
    // battery.
    const bool permitted = grid <= s.grid_start_threshold_w || c.full_battery_start || c.low_excess_start ||
                           balance + 2 * grid < std::max<std::int64_t>(0, battery);
    if (!permitted)
      return refuse(auto_reason::GridImport{in.grid_w, s.grid_start_threshold_w}, AutoState::WaitingForSun);
  }

  // Permitted.
  c.reason.reset();
  c.abort_since.reset();
  if (commit) {
    switch (c.start_timer.kind) {
      case StartTimer::Kind::Idle:
        c.start_timer = StartTimer{StartTimer::Kind::Running, now};
        return;
      case StartTimer::Kind::Running: {
        const auto delay = start_delay_s(kind_start_delay_s(c, s), c.backoff, s.start_delay_max_s);
        const auto waited = elapsed(c.start_timer.since, now);
        if (!(waited > seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(delay, 1ull << 40)))))
          return;
        break;
      }
      case StartTimer::Kind::SkipNext:
        break;
    }
  }
  // All regulation timers restart together here; a leftover from the previous charge could
  // otherwise trigger a step or a stop straight away.
  c.start_timer = StartTimer{};
  c.state = AutoState::Charging;
  c.setpoint = in.min_current;
  c.last_battery_eval_at = now;
  c.last_adjust_at = now;
  c.above_min_since = now;
  c.charging_since = now;
  c.steady_since.reset();
  c.decrease_since.reset();
  // The battery pass sits out two time steps before its first increase, so with 10 s steps the
  // current rises after about 30 s at the earliest.
  c.next_try_countdown = 2;
  // Counted only when a charge really begins, not for each evaluation that relied on the
  // exception.
  if (c.full_battery_start) c.full_battery_starts = sat_inc(c.full_battery_starts);
  if (c.low_excess_start) c.low_excess_starts = sat_inc(c.low_excess_starts);
  c.full_battery_start = false;
  c.low_excess_start = false;
  c.grace_until = now + kGrace;
  c.reason.reset();
}

void run_auto_charging_pass(AutoController& c, const AutoInputs& in, const AutoEnvironment& env) {
  if (c.steady_since && elapsed(*c.steady_since, in.now) > kSteadyReset) {
    c.backoff = 0;
    c.full_battery_starts = 0;
    c.low_excess_starts = 0;
    c.steady_since.reset();
  }
  if (c.kind == AutoAlgorithm::FeedIn) {
    feed_in_pass(c, in, env);
  } else {
    battery_pass(c, in, env);
  }
}

// Called when a decrease is wanted at the minimum current. Returns true once the stop delay has
// passed since the set-point last counted as above it or steady, and updates the backoff on the
// way out. Asking already ends the steady period, even if the answer is false.
bool auto_stop_due(AutoController& c, const AutoInputs& in, const config::AutoModeSettings& s) {
  c.steady_since.reset();
  const auto delay = stop_delay(c, s);
  if (c.above_min_since && elapsed(*c.above_min_since, in.now) <= delay) return false;
  // With a 300 s stop delay, a charge that lasted 340 s is short (under 360 s) and raises the
  // backoff, while one of 400 s clears it.
  if (c.charging_since && elapsed(*c.charging_since, in.now) < delay + kSteadyReset) {
    const std::uint8_t raised = sat_inc(c.backoff);
    // The step is kept only while the resulting delay fits under the cap, so the backoff does not
    // climb where it would have no effect.
    if (uncapped_start_delay_s(kind_start_delay_s(c, s), raised) <= s.start_delay_max_s) c.backoff = raised;
  } else {
    c.backoff = 0;
    c.full_battery_starts = 0;
    c.low_excess_starts = 0;
  }
  return true;
}

void reset_auto_controller(AutoController& c) {
  if (c.state == AutoState::Connected) return;
  stop_charging(c, AutoState::Connected);
}

// Refreshes the algorithm and phase knowledge first, then runs the state machine, and returns the
// current to offer, which is 0 in every state but Charging.
float run_auto_controller(DriverRuntime& rt, const AutoInputs& in, const ProtectionInputs& protection) {
  auto& c = rt.auto_controller;
  const auto old_state = c.state;
  c.kind = in.auto_mode_type != config::AutoModeType::FeedIn || !in.on_grid ? AutoAlgorithm::BatteryPowered
                                                                            : AutoAlgorithm::FeedIn;
  // A changed phase setting alters the power per ampere, so a running charge goes back to the
  // minimum with a fresh stop delay. A previous value of 0 is just replaced.
  if (in.phase_setting != c.last_phase_setting) {
    if (c.state == AutoState::Charging && c.last_phase_setting != 0) {
      c.setpoint = in.min_current;
      c.above_min_since = in.now;
    }
    c.last_phase_setting = in.phase_setting;
  }
  if (c.state == AutoState::Charging) {
    const std::uint8_t d = std::min<std::uint8_t>(c.detected_phases, 3);
    // A higher phase count must be seen in two passes running before it is believed: 3 and 3 is
    // accepted, 3 and then 2 starts again with 2. This step does not lower car_phases.
    if (d > c.car_phases) {
      if (c.car_phases_candidate == d) {
        c.car_phases = d;
      } else {
        c.car_phases_candidate = d;
      }
    } else {
      c.car_phases_candidate.reset();
    }
  }

  const AutoEnvironment env{rt.config.evcs, rt.overload, protection, rt.deferred_logs};
  if (rt.overload.start_blocked) {
    c.reason = auto_reason::Overload{};
    stop_charging(c, AutoState::Connected);
  } else {
    // Lets a new state act in the same call: Connected can turn into WaitingForSun and start its
    // delay timer at once. The bound ends a cycle such as a stop followed by an immediate restart.
    for (int i = 0; i < 3; ++i) {
      const auto before = c.state;
      switch (c.state) {
        case AutoState::Connected:
          evaluate_auto_start(c, in, false, env);
          break;
        case AutoState::WaitingForSun:
        case AutoState::LowSoc:
        case AutoState::WaitingForStart:
          evaluate_auto_start(c, in, true, env);
          break;
        case AutoState::Charging:
          if (in.link_valid) {
            run_auto_charging_pass(c, in, env);
          } else {
            stop_charging(c, AutoState::WaitingForSun);
          }
          break;
      }
      if (c.state == before) break;
    }
  }

  const float current = c.state == AutoState::Charging ? c.setpoint : 0.0f;
  // Compares with the state at entry, so steps passed through within the call are not logged.
  if (c.state != old_state) {
    const bool charging = c.state == AutoState::Charging;
    logging::log_info(
        rt.log, fmt::format("Auto: {} -> {} ({}, setpoint {:.1f} A)", to_string(old_state),
                            to_string(c.state), charging ? "None" : auto_reason_debug(c.reason), current));
    if (charging) {
      // Counts the start as a phase change, so run_auto_phase_count has to wait the full switch
      // interval before it can ask for three phases.
      rt.last_phase_change_at = in.now;
      c.phase_above_since.reset();
      c.phase_below_since.reset();
      rt.auto_target_phases = 1;
    }
  }
  return current;
}

// Only sets rt.auto_target_phases, and only in Auto mode with automatic phases, while charging and
// with no switch in progress. Between the two thresholds neither timer is touched, so a short
// visit to that band does not restart a wait.
void run_auto_phase_count(DriverRuntime& rt, ports::MonoTime now) {
  auto& c = rt.auto_controller;
  const auto& ps = rt.config.evcs.phase_switch;
  if (rt.external_control.active() || rt.mode != persistence::ChargingMode::Auto ||
      ps.auto_mode_phase != config::PhaseMode::SingleOrThreePhase || c.state != AutoState::Charging ||
      rt.switching.armed || rt.switching.settle_deadline) {
    return;
  }
  if (phase_switching_availability(rt) != PhaseAvailability::Available) return;
  const double ev = c.ev_power_w;
  // Without a recorded phase change no switch is eligible. The condition timers keep running
  // meanwhile, so a switch can follow as soon as the interval ends.
  const bool eligible = rt.last_phase_change_at &&
                        elapsed(*rt.last_phase_change_at, now) >= seconds(ps.phase_switch_interval_s);
  const auto delay = seconds(ps.phase_conditions_delay_s);
  auto switch_to = [&](std::uint8_t target, std::string_view side, std::uint16_t threshold) {
    // Returns early on an unchanged target, so the message appears once and not on every pass
    // while the switch is awaited.
    if (rt.auto_target_phases == target) return;
    rt.auto_target_phases = target;
    logging::log_info(rt.log, fmt::format("Auto: {:.0f} W {} the {} W threshold; switching to {} phase{}", ev,
                                          side, threshold, target, target == 1 ? "" : "s"));
  };
  if (ev > ps.three_phase_power_w) {
    c.phase_below_since.reset();
    if (rt.applied_phases == AppliedPhases::Three) return;
    if (!c.phase_above_since) c.phase_above_since = now;
    if (elapsed(*c.phase_above_since, now) > delay && eligible) switch_to(3, "above", ps.three_phase_power_w);
  } else if (ev < ps.single_phase_power_w) {
    c.phase_above_since.reset();
    if (rt.applied_phases != AppliedPhases::Three) return;
    if (!c.phase_below_since) c.phase_below_since = now;
    if (elapsed(*c.phase_below_since, now) > delay && eligible)
      switch_to(1, "below", ps.single_phase_power_w);
  }
}

// Writes the lines gathered in rt.deferred_logs, the list the overload checks are handed through
// AutoEnvironment, in their order, then empties it so that none is written twice.
void flush_deferred_logs(DriverRuntime& rt) {
  for (const auto& line : rt.deferred_logs) {
    if (line.level == DeferredLog::Level::Warn) {
      logging::log_warn(rt.log, line.text);
    } else {
      logging::log_info(rt.log, line.text);
    }
  }
  rt.deferred_logs.clear();
}

}  // namespace corvane::driver
