// Whether phase switching is available, arming and cancelling a switch, the
// phase block of the EVCS view and the timing of the check while idle.
#include "driver/evcs_phase/phase_switch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/float_text.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "driver/evcs_phase/phase_detail.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/poll_cycle.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/snapshot.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

// --- availability

void cancel_phase_switch(DriverRuntime& rt) {
  rt.switching.cancel();
}

void begin_phase_switch(DriverRuntime& rt, std::uint8_t target) {
  const std::string_view plural = target == 1 ? "" : "s";
  if (no_vehicle_connected(rt)) {
    // The wish stays (the desired count and the mode phase): the poll arms
    // the switch when a vehicle is plugged in.
    logging::log_info(
        rt.log,
        fmt::format("No vehicle connected: switching to {} phase{} once one is plugged in", target, plural));
    return;
  }
  logging::log_info(rt.log, fmt::format("Switching to {} phase{}: stopping charging first", target, plural));
  continue_phase_switch(rt, target);
}

// Arms the switch without the vehicle check and log line of begin_phase_switch. The revision is
// raised because the visible state has changed.
void continue_phase_switch(DriverRuntime& rt, std::uint8_t target) {
  const auto now = rt.now();
  rt.switching.arm(target, now, phase_detail::one_poll_after(rt, now));
  increment_revision(rt);
}

bool phase_switch_may_run(const ports::ChargerTelemetry& t) {
  // A missing status code counts as permission, so a charger that reports none can still switch.
  return !t.status_code || *t.status_code == 1 || *t.status_code == 2;
}

bool no_vehicle_connected(const DriverRuntime& rt) {
  // Without telemetry the answer is false, so begin_phase_switch goes ahead and arms.
  return rt.telemetry && !phase_switch_may_run(*rt.telemetry);
}

// The first matching reason wins: settings come before the driver's capabilities, then the
// charger's refusal, then failed attempts. Two failures still leave switching available; the third
// blocks it, and stop_unconfirmed selects which reason is given.
PhaseAvailability phase_switching_availability(const DriverRuntime& rt) {
  if (!rt.config.evcs.phase_switch.multiple_relay_charging) return PhaseAvailability::Off;
  if (rt.config.controls.single_phase_only) return PhaseAvailability::SinglePhaseOnly;
  if (driver_capabilities(rt).phase_switching == ports::CapabilitySupport::Unsupported) {
    return PhaseAvailability::Unsupported;
  }
  if (rt.phase_support == PhaseSupport::Refused) return PhaseAvailability::Refused;
  if (rt.switching.failures < 3) return PhaseAvailability::Available;
  return rt.switching.stop_unconfirmed ? PhaseAvailability::StopUnconfirmed : PhaseAvailability::Failed;
}

EvcsPhaseBlock build_phase_block(const DriverRuntime& rt) {
  EvcsPhaseBlock b;
  const std::uint8_t n = std::max(rt.auto_controller.car_phases, rt.connection_phase_peak);
  // An unknown count of 0 is shown as 1, and anything above 3 as 3.
  const std::uint8_t c = n == 0 ? 1 : std::min<std::uint8_t>(n, 3);
  const bool verified = rt.phase_support == PhaseSupport::Proven && rt.phase_support_confirmed;
  const auto a = phase_switching_availability(rt);
  b.blocked_by = a;
  b.verified = verified ? 1 : 0;
  const auto& phase = rt.config.evcs.phase_switch;
  if (a != PhaseAvailability::Available) {
    b.car_phases = c;
    // Without switching the block reports three phases, whatever current is applied.
    b.nr_of_phases = 3;
  } else {
    const auto mode_phase =
        rt.mode == persistence::ChargingMode::Auto ? phase.auto_mode_phase : phase.manual_mode_phase;
    switch (mode_phase) {
      case config::PhaseMode::ThreePhase:
        b.car_phases = c;
        break;
      case config::PhaseMode::SinglePhase:
        b.car_phases = 1;
        break;
      case config::PhaseMode::SingleOrThreePhase:
        // In the mixed mode the car's own count shows only while three phases are applied; on one
        // phase it is 1.
        b.car_phases = rt.applied_phases == AppliedPhases::Three ? c : 1;
        break;
    }
    const bool on_three = rt.applied_phases == AppliedPhases::Three;
    // Three is reported only while current is really applied. Standing at zero current on three
    // phases gives 1.
    b.nr_of_phases = on_three && rt.applied_current > phase_detail::kCurrentEpsilon ? 3 : 1;
  }
  const bool available = phase_switching_availability(rt) == PhaseAvailability::Available;
  // A fixed mode is reported directly only if the charger is already on that phase count or
  // switching is verified; otherwise the code from phase_mode_code decides, with 1 giving 1, 3
  // giving 2 and the rest 0.
  if (available && phase.auto_mode_phase == config::PhaseMode::ThreePhase &&
      (rt.applied_phases == AppliedPhases::Three || verified)) {
    b.supported_phases = 0;
  } else if (available && phase.auto_mode_phase == config::PhaseMode::SinglePhase &&
             (rt.applied_phases == AppliedPhases::One || verified)) {
    b.supported_phases = 1;
  } else {
    const auto code = phase_mode_code(rt);
    b.supported_phases = code == 1 ? 1 : (code == 3 ? 2 : 0);
  }
  b.gx_phases = rt.external_control.active() ? rt.gx_target_phases : 0;
  return b;
}

bool idle_phase_check_due(DriverRuntime& rt, const ports::ChargerTelemetry& t, bool allowed) {
  // Each failed condition also restarts the idle timer, so the delay must pass without
  // interruption.
  auto not_now = [&rt] {
    rt.idle_check_since.reset();
    return false;
  };
  const auto a = phase_switching_availability(rt);
  const bool saved = rt.phase_verification.has_value();
  if (a == PhaseAvailability::Refused || a == PhaseAvailability::Failed) {
    // After a refusal or repeated failures the check may run again, unless a saved verification is
    // still unconfirmed.
    if (saved && !rt.phase_support_confirmed) return not_now();
  } else if (a == PhaseAvailability::Available) {
    // While switching is available the check is needed only until there is a saved or confirmed
    // result.
    if (saved || rt.phase_support_confirmed) return not_now();
  } else {
    return not_now();
  }
  if (!rt.adapter) return not_now();
  // A switch that is armed but has not started does not hold the check back.
  if (rt.switching.armed && rt.switching.started_at) return not_now();
  const auto now = rt.now();
  if ((rt.switching.settle_deadline && now < *rt.switching.settle_deadline) ||
      rt.restore_3p != Restore3p::NothingToDo)
    return not_now();
  if (rt.external_control.active()) {
    // Under GX control a requested current or a pending phase change takes precedence over the
    // check.
    if (rt.gx_target_current > 0.0f || rt.gx_phase_change) return not_now();
  }
  if (!allowed) return not_now();
  // The reported phase count must agree with the applied one, so the check starts from a known
  // position.
  if (!one_or_three(rt.applied_phases) || t.active_phases != to_count(rt.applied_phases)) return not_now();
  if (rt.applied_current > phase_detail::kCurrentEpsilon || rt.evcs_status == EvcsStatus::Charging)
    return not_now();
  if (!(charger_is_idle(t) || t.zero_current_idle)) return not_now();
  const bool vehicle_or_unknown = !t.status_code || *t.status_code == 1 || *t.status_code == 2;
  // This charger drops to one phase by itself when stopped, so with a vehicle present or an
  // unknown status the check is not run.
  if (vehicle_or_unknown && rt.adapter->reverts_to_one_phase_when_stopped()) return not_now();

  // The first poll that meets all conditions starts the timer, and later ones leave it alone.
  if (!rt.idle_check_since) rt.idle_check_since = now;
  if (!phase_detail::whole_seconds_passed(now, *rt.idle_check_since,
                                          rt.config.evcs.phase_switch.relay_switch_delay_s)) {
    // Returns without not_now, which would reset the timer and keep the delay from ever running
    // out.
    return false;
  }
  // An earliest time, if set, can postpone the check further; the idle time gathered so far is
  // kept.
  return !rt.idle_check_not_before || now >= *rt.idle_check_not_before;
}

std::string phase_switch_guidance_text(const DriverRuntime& rt) {
  auto guidance = driver_capabilities(rt).phase_switch_guidance;
  return guidance ? std::move(*guidance) : std::string(phase_detail::kDefaultGuidance);
}

void reset_phase_switch_state(DriverRuntime& rt) {
  rt.switching.reset();
}

}  // namespace corvane::driver
