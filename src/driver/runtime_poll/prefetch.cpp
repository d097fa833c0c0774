#include "driver/runtime_poll/prefetch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "driver/evcs_auto/auto_controller.hpp"
#include "driver/evcs_auto/overload.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/gx_control.hpp"
#include "driver/runtime.hpp"
#include "driver/schedule.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

namespace {

constexpr std::uint8_t kGateMet = 0;
constexpr std::uint8_t kGateNotMet = 1;
constexpr std::uint8_t kGateNone = 2;

float max_allowed(const DriverRuntime& rt) {
  const float a = rt.max_current;
  const float b = rt.config.controls.max_set_current;
  if (!std::isfinite(a) || !std::isfinite(b)) return 0.0f;
  const float m = std::min(a, b);
  return m > 0.0f ? m : 0.0f;
}

float manual_current(const DriverRuntime& rt, float set_current) {
  float w = set_current;
  if (std::isnan(w)) {
    w = rt.max_current;
  } else if (!std::isnan(rt.max_current)) {
    w = std::min(w, rt.max_current);
  }
  if (!std::isfinite(w)) return 0.0f;
  return std::min(max_allowed(rt), std::max(w, 0.0f));
}

bool pending(const std::optional<ports::MonoTime>& deadline, ports::MonoTime now) {
  return deadline && now < *deadline;
}

bool single_phase_valid(const DriverRuntime& rt, ports::MonoTime now) {
  return !rt.config.controls.single_phase_only || pending(rt.single_phase.valid_until, now);
}

// Step 4: the Auto pass, or the controller back to Connected when Auto does
// not run this poll.
float auto_current(DriverRuntime& rt, ports::MonoTime now, const ProtectionInputs& protection) {
  auto& controller = rt.auto_controller;
  const bool runs = rt.mode == persistence::ChargingMode::Auto && rt.start_stop &&
                    !rt.external_control.active() && controller.auto_ready && single_phase_valid(rt, now);
  if (!runs) {
    if (controller.state != AutoState::Connected || controller.setpoint != 0.0f) {
      reset_auto_controller(controller);
    }
    return 0.0f;
  }
  const bool phase_change_busy =
      rt.switching.armed || (rt.switching.write_pending && pending(rt.switching.settle_deadline, now));
  if (phase_change_busy && controller.state == AutoState::Charging) return 0.0f;
  const float current = run_auto_controller(rt, build_auto_inputs(rt, now), protection);
  flush_deferred_logs(rt);
  return current;
}

// Step 7: the home-battery condition of a price-controlled window.
std::uint8_t battery_gate(DriverRuntime& rt, const ScheduleEvaluation& e, const BatterySocInput& soc) {
  if (!e.window_index || !e.has_battery_condition()) return kGateNone;
  const bool valid = soc.percent && !soc.error && *soc.percent >= 0.0 && *soc.percent <= 100.0;
  rt.schedule_soc_valid = valid;
  rt.schedule_soc = valid ? *soc.percent : 0.0;
  const double minimum = *e.min_battery_soc;
  if (!valid || !std::isfinite(minimum) || minimum > *soc.percent) return kGateNotMet;
  return kGateMet;
}

// A switch is armed only while a vehicle is there to charge (without one,
// the poll would cancel it again) and while no phase write is planned (that
// write's conclusion decides what comes next: after a failure, the retry
// interval).
bool switch_may_arm(const DriverRuntime& rt) {
  return rt.telemetry && phase_switch_may_run(*rt.telemetry) && !rt.switching.write_pending;
}

// Step 9: three phases again after a charger came back from a reset on one.
float restore_three_phases(DriverRuntime& rt, float current, ports::MonoTime now) {
  if (rt.mode == persistence::ChargingMode::Auto || rt.external_control.active()) return current;
  const bool wanted = rt.restore_3p != Restore3p::NothingToDo && rt.applied_phases != AppliedPhases::Three &&
                      rt.desired_phases == 3;
  if (wanted && rt.phase_support == PhaseSupport::Proven) {
    if (current <= 0.0f) return current;
    if (rt.restore_3p == Restore3p::Due) {
      // A restore that cannot start yet holds charging as an armed one does.
      if (!switch_may_arm(rt)) return 0.0f;
      rt.restore_3p = Restore3p::Attempted;
      rt.switching.arm(3, now, std::nullopt);
      return 0.0f;
    }
    // Armed, or disarmed with its write to three phases planned or under
    // way: the restore is still in progress, and that write concludes it.
    if (rt.switching.armed || (rt.switching.write_pending && rt.switching.write_pending_target == 3))
      return 0.0f;
    logging::log_warn(rt.log, "Could not restore 3P after the charger's reset; charging on 1P");
    rt.restore_3p = Restore3p::NothingToDo;
    return current;
  }
  if (wanted && rt.phase_support == PhaseSupport::Refused) {
    // The charger refuses phase writes: the switch sequence would never
    // move an armed restore, and charging would wait at 0 A for good.
    if (current <= 0.0f) return current;
    if (rt.restore_3p == Restore3p::Attempted && rt.switching.armed && rt.switching.target == 3)
      cancel_phase_switch(rt);
    logging::log_warn(rt.log, "Could not restore 3P after the charger's reset; charging on 1P");
    rt.restore_3p = Restore3p::NothingToDo;
    return current;
  }
  rt.restore_3p = Restore3p::NothingToDo;
  return current;
}

std::optional<std::uint8_t> phase_target(const DriverRuntime& rt) {
  const bool in_auto = rt.mode == persistence::ChargingMode::Auto;
  const auto& phase = rt.config.evcs.phase_switch;
  switch (in_auto ? phase.auto_mode_phase : phase.manual_mode_phase) {
    case config::PhaseMode::ThreePhase:
      return 3;
    case config::PhaseMode::SinglePhase:
      return 1;
    case config::PhaseMode::SingleOrThreePhase:
      if (in_auto) return rt.auto_target_phases;
      return std::nullopt;
  }
  return std::nullopt;
}

// Step 10: start the phase change the settings ask for. A change that is
// due but cannot be armed yet (no vehicle, or a phase write planned) holds
// charging at 0 A all the same: a vehicle plugged in meanwhile must not
// charge on the old phase count until the poll that stops it for the switch.
float start_phase_change(DriverRuntime& rt, float current, ports::MonoTime now) {
  if (rt.external_control.active() || phase_switching_availability(rt) != PhaseAvailability::Available) {
    return current;
  }
  const auto target = phase_target(rt);
  if (!target || current <= 0.0f) return current;
  const auto p = rt.applied_phases;
  if (!one_or_three(p) || to_count(p) == *target || rt.switching.armed) return current;
  if (pending(rt.switching.retry_not_before, now)) return current;
  if (switch_may_arm(rt)) begin_phase_switch(rt, *target);
  return 0.0f;
}

}  // namespace

PrefetchResult prefetch_poll_inputs(DriverRuntime& rt, ports::MonoTime now, double,
                                    const BatterySocInput& soc, float set_current, float) {
  const auto start = rt.now();
  check_external_control_timeout(rt);

  const auto protection = build_protection_inputs(rt);
  if (rt.auto_controller.auto_ready) run_overload_restart_window(rt, protection);

  run_feed_in_detection(rt, now);
  const float from_auto = auto_current(rt, now, protection);
  run_auto_phase_count(rt, now);

  PrefetchResult result;
  float current = 0.0f;
  if (single_phase_valid(rt, now)) {
    switch (rt.mode) {
      case persistence::ChargingMode::Auto:
        rt.schedule_state = ScheduleState::NotScheduled;
        current = rt.external_control.active() ? rt.gx_current : from_auto;
        break;
      case persistence::ChargingMode::Scheduled:
        if (!rt.start_stop) {
          rt.schedule_state = ScheduleState::NotScheduled;
          break;
        }
        {
          const auto e = evaluate_schedule_now(rt);
          rt.schedule_state = e.allowed ? ScheduleState::Allowed : ScheduleState::NotAllowed;
          current = std::isfinite(e.current) ? std::min(std::max(e.current, 0.0f), max_allowed(rt)) : 0.0f;
          result.battery_gate = battery_gate(rt, e, soc);
          if (result.battery_gate == kGateNotMet) current = 0.0f;
        }
        break;
      case persistence::ChargingMode::Manual:
        rt.schedule_state = ScheduleState::NotScheduled;
        if (rt.start_stop) current = manual_current(rt, set_current);
        break;
    }
  }

  if (rt.overload.start_blocked) current = 0.0f;
  current = restore_three_phases(rt, current, now);
  current = start_phase_change(rt, current, now);
  // An armed switch gets no current, whatever its deadline says: charging
  // resumes only once the switch has been written or given up.
  if (rt.switching.armed) current = 0.0f;
  if (rt.switching.settle_deadline) {
    if (now >= *rt.switching.settle_deadline) {
      rt.switching.settle_deadline.reset();
    } else if (current > 0.0f) {
      current = 0.0f;
    }
  }
  // A charger that must not resume yet holds back what the decision asks
  // for: the status says until when.
  rt.resume_held_until = resume_holds_back(rt, current);
  current = effective_charge_current(rt, current);
  current = protect_charging_current(rt, protection, current);
  flush_deferred_logs(rt);

  result.current = current;
  const auto end = rt.now();
  result.elapsed_ms = end > start
                          ? static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count())
                          : 0;
  return result;
}

std::uint8_t phase_mode_code(const DriverRuntime& rt) {
  if (rt.config.controls.single_phase_only) {
    return rt.single_phase.valid_until && rt.now() < *rt.single_phase.valid_until ? 1 : 0;
  }
  auto p = rt.applied_phases;
  if (!one_or_three(p) && driver_capabilities(rt).phase_readback == ports::CapabilitySupport::Unsupported)
    p = AppliedPhases::Three;
  if (rt.config.evcs.phase_switch.auto_mode_phase == config::PhaseMode::SingleOrThreePhase &&
      phase_switching_availability(rt) == PhaseAvailability::Available &&
      rt.phase_support == PhaseSupport::Proven && rt.phase_support_confirmed) {
    return one_or_three(p) ? 3 : 0;
  }
  return p == AppliedPhases::One ? 1 : (p == AppliedPhases::Three ? 2 : 0);
}

}  // namespace corvane::driver
