/*
 * Turns grid and inverter readings into three reactions: a refused start, a hold at the minimum
 * current, or a stop. run_overload_restart_window recomputes the start block from the age of the
 * last overload, and protect_charging_current then reads that block, checks a new start once and
 * supervises a running charge. The methods share one OverloadState, whose instants are compared
 * with the poll's single `now`, so equal instants mean "in this same poll". Repeated overloads
 * also feed a counter that lowers a temporary current limit. Log lines are only queued here and
 * written by the flush at the end of the restart window.
 */
#include "driver/evcs_auto/overload.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/electrical.hpp"
#include "driver/evcs_auto/auto_controller.hpp"
#include "driver/runtime.hpp"

namespace corvane::driver {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A hold up to 2.999 s old can still be renewed by supervise_overload, while one older than 3 s is
// dropped by forget_old_hold.
constexpr nanoseconds kHoldRecent = milliseconds(2999);
constexpr nanoseconds kHoldForget = seconds(3);

// Time from `since` to `now`; an instant in the future counts as no time.
nanoseconds since(ports::MonoTime since, ports::MonoTime now) {
  return now > since ? now - since : nanoseconds::zero();
}

seconds reduction_timeout(const config::OverloadSettings& s) {
  return std::chrono::minutes(s.overload_reduction_timeout_min);
}

// Clears only the overload instants. The high-temperature instant stays, and without counted_at
// the next recorded overload starts counting from zero again.
void clear_instants(OverloadState& st) {
  st.held_at.reset();
  st.previous_now.reset();
  st.last_overload.reset();
  st.overload_since.reset();
  st.clear_since.reset();
  st.counted_at.reset();
}

void queue(DeferredLogList& logs, DeferredLog::Level level, std::string text) {
  logs.push_back(DeferredLog{level, std::move(text)});
}

// Signed watts to amperes: 4600 W on L1 gives 20 A, and export gives a negative current that
// cannot reach a positive limit.
std::array<float, 3> phase_currents(const GxSiteSnapshot& site) {
  return {static_cast<float>(site.grid_l1_w / kNominalPhaseVoltage),
          static_cast<float>(site.grid_l2_w / kNominalPhaseVoltage),
          static_cast<float>(site.grid_l3_w / kNominalPhaseVoltage)};
}

OverloadDescription alarm_description(std::uint8_t value) {
  OverloadDescription d;
  d.kind = OverloadDescription::Kind::Alarm;
  d.phase_or_alarm = value;
  return d;
}

// The overload the reading shows now, in the configured check mode.
std::optional<OverloadDescription> detect_overload(const ProtectionInputs& in, const GxSiteSnapshot& site) {
  if (in.per_phase) {
    // Off grid, or with a limit of 0, there is nothing to compare against, so per-phase mode
    // reports no overload.
    if (site.on_grid && in.settings.input_current_limit_a > 0.0f)
      return find_overloaded_phase(in.phases, site, in.settings.input_current_limit_a);
    return std::nullopt;
  }
  // Before a start any non-zero alarm counts, whereas supervise_overload treats 1 and 2
  // differently.
  if (site.alarm_overload != 0) return alarm_description(site.alarm_overload);
  return std::nullopt;
}

void forget_old_hold(OverloadState& st, ports::MonoTime now) {
  if (st.held_at && since(*st.held_at, now) > kHoldForget) st.held_at.reset();
}

std::uint8_t truncate_u8(float a) {
  // The negated test also catches NaN. Both bounds are needed because converting a float outside
  // the target's range is undefined behaviour.
  if (!(a > 0.0f)) return 0;
  if (a >= 255.0f) return 255;
  return static_cast<std::uint8_t>(a);
}

}  // namespace

std::string_view to_string(OverloadMode mode) {
  switch (mode) {
    case OverloadMode::Manual:
      return "Manual";
    case OverloadMode::Scheduled:
      return "Scheduled";
    case OverloadMode::Auto:
      return "Auto";
  }
  return "Manual";
}

float auto_min_current(float min_set_current) {
  // Must come before the clamp, which would let NaN through. For finite input, 6.2 gives 7 and 40
  // gives 32.
  if (!std::isfinite(min_set_current)) return 6.0f;
  return std::clamp(std::ceil(min_set_current), 6.0f, 32.0f);
}

ProtectionInputs build_protection_inputs(const DriverRuntime& rt) {
  ProtectionInputs in;
  in.site = rt.site;
  in.now = rt.now();
  in.settings = rt.config.evcs.overload;
  in.min_current = auto_min_current(rt.config.controls.min_set_current);
  in.per_phase = rt.position == Position::AcInput;
  // The phase count the driver applied itself wins over the one the charger reports.
  if (rt.applied_phases == AppliedPhases::One) {
    in.phases = 1;
  } else if (rt.telemetry && rt.telemetry->active_phases) {
    in.phases = *rt.telemetry->active_phases;
  } else {
    in.phases = 3;  // not reported: watch every phase
  }
  return in;
}

std::optional<OverloadDescription> find_overloaded_phase(std::uint8_t phases, const GxSiteSnapshot& site,
                                                         float limit_a) {
  const auto currents = phase_currents(site);
  // The snapshot has three phases, so a larger count must not index past the array.
  const std::uint8_t n = std::min<std::uint8_t>(phases, 3);
  for (std::uint8_t k = 0; k < n; ++k) {
    // Reaching the limit already counts. With a limit of 25 A, 5000 W on L1 (21.7 A) passes and
    // 5750 W on L2 (25 A) is returned; later phases are not looked at.
    if (currents[k] >= limit_a) {
      OverloadDescription d;
      d.kind = OverloadDescription::Kind::PerPhase;
      d.phase_or_alarm = static_cast<std::uint8_t>(k + 1);
      d.current_a = currents[k];
      d.limit_a = limit_a;
      return d;
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> first_phase_at_limit(const std::array<float, 3>& currents_a, std::uint8_t phases,
                                                 float limit_a, float min_current_a) {
  const std::uint8_t n = std::min<std::uint8_t>(phases, 3);
  for (std::uint8_t k = 0; k < n; ++k) {
    // Asks whether the remaining headroom would be used up by a charge at minimum current. With a
    // limit of 25 A and a minimum of 6 A, a phase at 19 A matches, one at 18 A does not.
    if (min_current_a >= limit_a - currents_a[k]) return static_cast<std::uint8_t>(k + 1);
  }
  return std::nullopt;
}

std::string describe_overload(const OverloadDescription& d) {
  if (d.kind == OverloadDescription::Kind::Alarm)
    return fmt::format("overload will happen(inverter overload notification: {})!", d.phase_or_alarm);
  return fmt::format("overload will happen on L{}(curr {:.1f}A >= input curr lim {:.1f}A)!", d.phase_or_alarm,
                     d.current_a, d.limit_a);
}

void run_overload_restart_window(DriverRuntime& rt, const ProtectionInputs& in) {
  auto& st = rt.overload;
  const auto& s = in.settings;
  // The block is rebuilt on every pass, so one set by a refused start or a stop outlives this line
  // only if last_overload is still recent enough below.
  st.start_blocked = false;
  bool window_running = false;
  if (!s.overload_protection) {
    clear_instants(st);
    st.reduced_limit_active = false;
    st.description.reset();
  } else if (st.last_overload && since(*st.last_overload, in.now) <= seconds(s.overload_restart_delay_s)) {
    window_running = true;
    if (const auto* site = in.usable_site()) {
      if (!in.per_phase) {
        if (site->alarm_overload != 0) {
          st.description = alarm_description(site->alarm_overload);
          st.last_overload = in.now;
        }
      } else if (site->on_grid && s.input_current_limit_a > 0.0f) {
        // At least L1 is checked, even if the phase count is 0.
        const std::uint8_t n = std::max<std::uint8_t>(1, std::min<std::uint8_t>(in.phases, 3));
        if (auto found = find_overloaded_phase(n, *site, s.input_current_limit_a)) {
          st.description = *found;
          st.last_overload = in.now;
        } else if (first_phase_at_limit(phase_currents(*site), n, s.input_current_limit_a, in.min_current)) {
          // No overload yet, but a restart at minimum current would cause one. The window is
          // renewed while the stored description stays as it was.
          st.last_overload = in.now;
        }
      }
    }
    // Runs after the renewals above, so fresh evidence restarts the full delay. Without a usable
    // reading nothing is renewed and the window simply runs out.
    if (since(*st.last_overload, in.now) < seconds(s.overload_restart_delay_s)) st.start_blocked = true;
  } else if (st.last_overload) {
    // The window has run out. The counter, counted_at and the reduced limit are kept, so a later
    // overload can still add to the earlier ones.
    st.last_overload.reset();
    st.held_at.reset();
    st.overload_since.reset();
    st.clear_since.reset();
  }
  if (!window_running) {
    // An operator stop clears all that a mode change does and the hold and overload instants as
    // well, so it is tested first and covers the case where both marks are set.
    if (rt.operator_stop_mark) {
      st.held_at.reset();
      st.overload_since.reset();
      st.clear_since.reset();
      st.counted_at.reset();
      st.reduced_limit = 0;
      st.reduced_limit_active = false;
      st.started = false;
      st.previous_now.reset();
    } else if (rt.mode_change_mark) {
      st.reduced_limit = 0;
      st.reduced_limit_active = false;
      st.counted_at.reset();
      st.started = false;
      st.previous_now.reset();
    }
    // Marks are consumed only outside a window; one set during a window waits and takes effect
    // when the window has ended.
    rt.operator_stop_mark = false;
    rt.mode_change_mark = false;
  }
  flush_deferred_logs(rt);
}

bool check_overload_before_start(OverloadState& st, const ProtectionInputs& in, DeferredLogList& logs) {
  if (!in.settings.overload_protection) {
    clear_instants(st);
    st.reduced_limit_active = false;
    return false;
  }
  const auto* site = in.usable_site();
  if (!site) return false;
  auto found = detect_overload(in, *site);
  if (!found) return false;
  // Opens the restart window, which lets run_overload_restart_window keep the block up in the
  // following polls.
  st.last_overload = in.now;
  st.description = *found;
  st.start_blocked = true;
  queue(logs, DeferredLog::Level::Warn, fmt::format("Can't start charging - {}", describe_overload(*found)));
  return true;
}

bool supervise_overload(OverloadState& st, const ProtectionInputs& in, OverloadCheck check, float& current,
                        DeferredLogList& logs) {
  const auto& s = in.settings;
  const auto now = in.now;
  if (!s.overload_protection) {
    clear_instants(st);
    st.reduced_limit_active = false;
    st.started = false;
    return false;
  }
  // True when the previous supervision call held the current, however long ago that call was. It
  // must be worked out before previous_now is overwritten.
  const bool held_before =
      st.held_at && st.previous_now && *st.held_at == *st.previous_now && check.period < kHoldRecent;
  st.previous_now = now;

  const auto* site = in.usable_site();
  if (!site) {
    forget_old_hold(st, now);
    return false;
  }

  auto stop = [&](const OverloadDescription& d) {
    log_overload_stop(st, d, logs);
    st.overload_stopped = true;
    return true;
  };

  std::optional<OverloadDescription> condition;
  if (!in.per_phase) {
    if (site->alarm_overload == 2) {
      st.last_overload = now;
      // An overload that began as alarm 1 was already counted, so its rise to alarm 2 is not
      // counted again.
      if (!st.overload_since) record_overload(st, in, check.mode, current, logs);
      forget_old_hold(st, now);
      return stop(alarm_description(2));
    }
    if (site->alarm_overload == 1) condition = alarm_description(1);
  } else if (site->on_grid && s.input_current_limit_a > 0.0f) {
    condition = find_overloaded_phase(in.phases, *site, s.input_current_limit_a);
  }

  if (condition) {
    st.clear_since.reset();
    st.description = *condition;
    // Only the first poll of an overload is counted; later polls just measure how long it has
    // lasted.
    if (!st.overload_since) {
      st.overload_since = now;
      record_overload(st, in, check.mode, current, logs);
      // In alarm mode a charge already at the minimum cannot be lowered any further, so it stops
      // without waiting for the cutoff delay.
      if (current <= in.min_current && !in.per_phase) {
        st.last_overload = now;
        return stop(*condition);
      }
    } else if (since(*st.overload_since, now) > seconds(s.overload_cutoff_delay_s)) {
      st.last_overload = now;
      // Ends this overload, so the next one is counted and timed from its own start.
      st.overload_since.reset();
      return stop(*condition);
    }
    // Within the cutoff delay the charge goes on at the minimum, giving the overload a chance to
    // clear.
    current = in.min_current;
    st.held_at = now;
  } else {
    st.overload_since.reset();
    if (!st.clear_since) st.clear_since = now;
    // Once the readings have been clear for longer than the restart delay, the hold ends and
    // `current` is left untouched.
    if (since(*st.clear_since, now) > seconds(s.overload_restart_delay_s)) {
      st.last_overload.reset();
      st.held_at.reset();
      st.overload_since.reset();
      st.clear_since.reset();
    } else if (held_before || (st.held_at && since(*st.held_at, now) <= kHoldRecent) ||
               (st.last_overload && since(*st.last_overload, now) < seconds(s.overload_restart_delay_s))) {
      // Renewing held_at makes held_before true in the next call, so a hold carries itself on
      // through clear readings until the restart delay above has passed.
      current = in.min_current;
      st.held_at = now;
    }
  }
  forget_old_hold(st, now);
  return false;
}

void record_overload(OverloadState& st, const ProtectionInputs& in, OverloadMode mode, float current,
                     DeferredLogList& logs) {
  const auto& s = in.settings;
  const auto now = in.now;
  const auto timeout = reduction_timeout(s);
  // Overloads further apart than the reduction timeout do not add up.
  if (!st.counted_at || since(*st.counted_at, now) > timeout) st.counter = 0;
  if (st.counter < 255) ++st.counter;
  queue(logs, DeferredLog::Level::Info, fmt::format("Overload cntr: {}", st.counter));
  if (st.counter >= s.overload_reduction_count) {
    std::uint8_t base = 0;
    // While a reduced limit is active the next cut starts from it, so cuts accumulate; otherwise
    // the present current is the base.
    if (st.reduced_limit_active && st.counted_at && since(*st.counted_at, now) < timeout) {
      base = st.reduced_limit;
    } else {
      st.reduced_limit_active = false;
      base = truncate_u8(current);
    }
    const std::uint8_t min = truncate_u8(in.min_current);
    if (min < base && (mode != OverloadMode::Auto || current > 0.0f)) {
      // Integer percentage with a step of at least 1 A, never below the minimum. At 10 %, 16 A
      // gives a step of 1 and a limit of 15 A; at 25 %, 32 A gives 24 A; at 50 %, 7 A would give 4
      // A and is raised to a 6 A minimum.
      auto step = static_cast<std::uint8_t>(base * unsigned{s.overload_reduction_percent} / 100u);
      if (step == 0) step = 1;
      const int reduced = std::max(int{base} - int{step}, int{min});
      st.reduced_limit = static_cast<std::uint8_t>(std::clamp(reduced, 0, 255));
      st.reduced_limit_active = true;
      queue(logs, DeferredLog::Level::Warn,
            fmt::format("Overload! {} mode current reduced to {}A!", to_string(mode), st.reduced_limit));
    }
    // Starts over even if nothing was lowered, so a further cut needs the full number of overloads
    // again.
    st.counter = 0;
  }
  // Set last because the tests above need the previous instant. It also restarts the lifetime of
  // the reduced limit, which active_reduced_limit measures from here.
  st.counted_at = now;
}

void log_overload_stop(OverloadState& st, const OverloadDescription& description, DeferredLogList& logs) {
  st.description = description;
  st.start_blocked = true;
  queue(logs, DeferredLog::Level::Warn, fmt::format("Stop charging - {}", describe_overload(description)));
}

std::optional<std::uint8_t> active_reduced_limit(OverloadState& st, const ProtectionInputs& in) {
  if (st.reduced_limit_active && st.counted_at &&
      since(*st.counted_at, in.now) < reduction_timeout(in.settings)) {
    return st.reduced_limit;
  }
  st.reduced_limit_active = false;
  return std::nullopt;
}

bool inverter_temperature_limit(OverloadState& st, const ProtectionInputs& in) {
  // With no site reading at all the limit is off at once; a reading that is merely too old still
  // leaves the hold time below running.
  if (!in.settings.inverter_temperature_protection || !in.site) return false;
  const auto* site = in.usable_site();
  if (site && (site->alarm_high_temperature == 1 || site->alarm_high_temperature == 2)) {
    st.high_temp_at = in.now;
    return true;
  }
  return st.high_temp_at &&
         since(*st.high_temp_at, in.now) < seconds(in.settings.inverter_temperature_hold_s);
}

float protect_charging_current(DriverRuntime& rt, const ProtectionInputs& in, float requested) {
  auto& st = rt.overload;
  const auto& c = rt.auto_controller;
  if (!c.auto_ready) return requested;
  const bool gx = rt.external_control.active();
  if (rt.mode == persistence::ChargingMode::Auto && !gx) {
    // Auto supervises itself, so only `started` is mirrored here. An armed phase switch counts as
    // not charging.
    st.started = c.state == AutoState::Charging && !rt.switching.armed;
    if (!st.started) st.previous_now.reset();
    return requested;
  }
  const OverloadMode label = rt.mode == persistence::ChargingMode::Scheduled ? OverloadMode::Scheduled
                             : rt.mode == persistence::ChargingMode::Auto    ? OverloadMode::Auto
                                                                             : OverloadMode::Manual;
  if (requested > 0.0f && !st.start_blocked) {
    if (!st.started) {
      // Checked once per charge, because `started` stays set until the request drops to zero, a
      // block appears or a mark clears it.
      if (check_overload_before_start(st, in, rt.deferred_logs)) {
        st.previous_now.reset();
        return 0.0f;
      }
      st.started = true;
      st.protected_current = requested;
    }
    // Supervision works on the current given out last poll, not on the new request, so a reduction
    // starts from what was really allowed.
    float current = st.protected_current;
    if (supervise_overload(st, in, OverloadCheck{label, milliseconds(100)}, current, rt.deferred_logs)) {
      return 0.0f;
    }
    // supervise_overload stamps held_at with this poll's instant exactly when it holds, so
    // equality tells a hold in this call from an older one.
    const bool holding = st.held_at && *st.held_at == in.now;
    float result = holding ? in.min_current : requested;
    if (auto limit = active_reduced_limit(st, in)) result = std::min(result, static_cast<float>(*limit));
    // The temperature limit can only lower the result, never raise it.
    if (inverter_temperature_limit(st, in) && in.min_current < result) result = in.min_current;
    st.protected_current = result;
    return result;
  }
  // A zero request or a start block ends the charge, so the next one passes the start check again.
  st.started = false;
  st.previous_now.reset();
  return 0.0f;
}

}  // namespace corvane::driver
