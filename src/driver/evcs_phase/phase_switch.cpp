#include "driver/evcs_phase/phase_switch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "driver/runtime.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/snapshot.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

void cancel_phase_switch(DriverRuntime& rt) {
  const bool waiting_for_stop = rt.stop_wait;
  rt.switch_armed = false;
  rt.switch_started_at.reset();
  rt.zero_since.reset();
  if (waiting_for_stop) {
    rt.settle_deadline.reset();
    rt.write_pending = false;
  }
  rt.stop_wait = false;
  rt.stop_wait_since.reset();
}

void begin_phase_switch(DriverRuntime& rt, std::uint8_t target) {
  logging::log_info(rt.log, fmt::format("Switching to {} phase{}: stopping charging first", target,
                                        target == 1 ? "" : "s"));
  const auto now = rt.now();
  const auto interval = std::min<std::uint64_t>(rt.config.poll_interval_ms, std::uint64_t{1} << 40);
  rt.switch_armed = true;
  rt.switch_target = target;
  rt.switch_started_at = now;
  rt.zero_since.reset();
  rt.write_pending = true;
  rt.write_pending_target = target;
  rt.settle_deadline = now + std::chrono::milliseconds(std::max<std::uint64_t>(interval, 1));
  rt.stop_wait = true;
  rt.stop_wait_since.reset();
  increment_revision(rt);
}

std::uint8_t phase_switching_availability(const DriverRuntime& rt) {
  if (!rt.config.evcs.phase_switch.multiple_relay_charging) return 0;
  if (rt.config.controls.single_phase_only) return 1;
  if (driver_capabilities(rt).phase_switching == ports::CapabilitySupport::Unsupported) return 2;
  if (rt.phase_support == 0) return 3;
  if (rt.phase_failures < 3) return kPhaseSwitchingAvailable;
  return rt.phase_stop_unconfirmed ? 5 : 4;
}

boost::asio::awaitable<PhaseCommandOutcome> apply_phase_command(DriverRuntime& rt,
                                                                std::uint8_t requested_phases) {
  const std::uint8_t effective = (rt.applied_phases == 1 || rt.applied_phases == 3)
                                     ? rt.applied_phases
                                     : (rt.desired_phases < 3 ? 1 : 3);
  if (requested_phases != rt.desired_phases) {
    logging::log_info(rt.log,
                      fmt::format("Desired phases changed: {} -> {}", rt.desired_phases, requested_phases));
    rt.phase_support = 2;
    send_driver_event(rt.event_tx, event::DesiredPhases{requested_phases});
  }
  if (rt.stop_wait) cancel_phase_switch(rt);
  rt.stop_wait = false;
  rt.stop_wait_since.reset();
  rt.last_probe_failure.reset();
  rt.desired_phases = requested_phases;
  increment_revision(rt);
  PhaseCommandOutcome out;
  out.message = "Saved; the charger keeps its present phases for now";
  out.outcome = 1;
  out.applied = 2;
  out.requested_phases = requested_phases;
  out.effective_phases = effective;
  co_return out;
}

boost::asio::awaitable<PhaseCommandOutcome> request_single_phase_verification(DriverRuntime& rt,
                                                                              std::uint8_t requested_phases) {
  PhaseCommandOutcome out;
  out.outcome = 1;
  out.applied = 2;
  out.requested_phases = requested_phases;
  out.effective_phases = rt.applied_phases == 1 ? 1 : 0;
  co_return out;
}

namespace {

constexpr float kCurrentEpsilon = std::numeric_limits<float>::epsilon();

// Two poll intervals from now, at least 1 ms, without overflow.
ports::MonoTime two_polls_from_now(const DriverRuntime& rt) {
  const auto interval = std::min<std::uint64_t>(rt.config.poll_interval_ms, std::uint64_t{1} << 40);
  return rt.now() + std::chrono::milliseconds(std::max<std::uint64_t>(2 * interval, 1));
}

}  // namespace

PhaseWriteRequest plan_phase_write(const DriverRuntime& rt, std::uint8_t target, std::uint8_t mode,
                                   std::uint8_t follow_up) {
  PhaseWriteRequest r;
  r.adapter = rt.adapter;
  std::optional<ports::MonoTime> deadline;
  if (mode == kPhaseWriteSinglePhase) deadline = two_polls_from_now(rt);
  r.permit = ports::PreparedWrite::bind(rt.clock, rt.revision, deadline);
  r.previous_current = rt.applied_current;
  r.mode = mode;
  r.follow_up_phases = follow_up;
  r.target_phases = target;
  r.allowed = target == 1 || !rt.config.controls.single_phase_only;
  return r;
}

boost::asio::awaitable<PhaseWriteOutcome> write_phases_to_charger(PhaseWriteRequest request) {
  PhaseWriteOutcome out;
  out.previous_current = request.previous_current;
  out.mode = request.mode;
  out.follow_up_phases = request.follow_up_phases;
  out.target_phases = request.target_phases;
  if (!request.allowed) {
    const auto text = AppError::validation("phases", "Single-phase only installation").to_string();
    out.report.write_error = text;
    out.report.readback_error = text;
    co_return out;
  }
  if (!request.adapter) co_return out;
  if (request.adapter->capabilities().phase_switching == ports::CapabilitySupport::Unsupported) {
    out.report.write_error = "Charger does not support phase switching";
    out.report.write_rejected = true;
    co_return out;
  }
  auto adapter = request.adapter;
  out.report = co_await adapter->set_phases(request.target_phases, std::move(request.permit));
  co_return out;
}

bool conclude_phase_write(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  const bool applied = r.write_succeeded && r.verified;
  if (outcome.mode == kPhaseWriteSinglePhase) {
    rt.single_phase_valid_until.reset();
    if (applied) return true;
    rt.single_phase_state = 4;  // retry
    rt.single_phase_retry_at =
        rt.now() + std::chrono::seconds(rt.config.evcs.phase_switch.phase_switch_interval_s);
    return false;
  }
  if (applied) rt.applied_phases = outcome.target_phases;
  rt.settle_deadline.reset();
  rt.write_pending = false;
  return applied;
}

void verify_external_phase_transition(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  if (outcome.report.write_succeeded && outcome.report.verified) {
    rt.applied_phases = outcome.target_phases;
    rt.settle_deadline.reset();
    rt.write_pending = false;
    if (rt.external_control.active()) {
      rt.gx_phase_change.reset();
      if (rt.gx_target_current > 0.0f && rt.gx_target_phases == outcome.target_phases) {
        rt.gx_current = rt.gx_target_current;
        rt.start_stop = true;
      }
    }
    increment_revision(rt);
    return;
  }
  release_gx_control(rt);
}

std::optional<PhaseWriteRequest> advance_phase_switch(DriverRuntime&, const ports::ChargerTelemetry&) {
  return std::nullopt;
}

bool note_return_to_one_phase(DriverRuntime&, bool) {
  return false;
}

boost::asio::awaitable<void> run_idle_phase_check_if_due(DriverRuntime&, const ports::ChargerTelemetry&) {
  co_return;
}

void confirm_single_phase(DriverRuntime& rt) {
  rt.single_phase_state = 6;  // verified
  rt.single_phase_valid_until = two_polls_from_now(rt);
  rt.single_phase_settle_since.reset();
  rt.single_phase_stop_written = false;
  rt.single_phase_blocked = false;
  rt.single_phase_attempts = 0;
  rt.single_phase_retry_at.reset();
  rt.applied_phases = 1;
  if (rt.desired_phases != 1) {
    rt.desired_phases = 1;
    send_driver_event(rt.event_tx, event::DesiredPhases{1});
  }
}

EvcsPhaseBlock build_phase_block(const DriverRuntime& rt) {
  EvcsPhaseBlock b;
  const std::uint8_t n = std::max(rt.auto_controller.car_phases, rt.connection_phase_peak);
  const std::uint8_t c = n == 0 ? 1 : std::min<std::uint8_t>(n, 3);
  const bool verified = rt.phase_support == 1 && rt.phase_support_confirmed;
  const auto a = phase_switching_availability(rt);
  b.blocked_by = a;
  b.verified = verified ? 1 : 0;
  const auto& phase = rt.config.evcs.phase_switch;
  if (a != kPhaseSwitchingAvailable) {
    b.car_phases = c;
    b.nr_of_phases = 3;
  } else {
    const auto mode_phase = rt.mode == ChargingMode::Auto ? phase.auto_mode_phase : phase.manual_mode_phase;
    switch (mode_phase) {
      case config::PhaseMode::ThreePhase:
        b.car_phases = c;
        break;
      case config::PhaseMode::SinglePhase:
        b.car_phases = 1;
        break;
      case config::PhaseMode::SingleOrThreePhase:
        b.car_phases = rt.applied_phases == 3 ? c : 1;
        break;
    }
    b.nr_of_phases = rt.applied_phases == 3 && rt.applied_current > kCurrentEpsilon ? 3 : 1;
  }
  const bool available = phase_switching_availability(rt) == kPhaseSwitchingAvailable;
  if (available && phase.auto_mode_phase == config::PhaseMode::ThreePhase &&
      (rt.applied_phases == 3 || verified)) {
    b.supported_phases = 0;
  } else if (available && phase.auto_mode_phase == config::PhaseMode::SinglePhase &&
             (rt.applied_phases == 1 || verified)) {
    b.supported_phases = 1;
  } else {
    const auto code = phase_mode_code(rt);
    b.supported_phases = code == 1 ? 1 : (code == 3 ? 2 : 0);
  }
  b.gx_phases = rt.external_control.active() ? rt.gx_target_phases : 0;
  return b;
}

void clear_phase_verification(DriverRuntime& rt, std::string_view reason) {
  rt.phase_support = 2;
  rt.last_probe_failure.reset();
  rt.phase_support_confirmed = false;
  release_gx_control(rt);
  if (rt.phase_verification) {
    rt.phase_verification.reset();
    rt.phase_verification_restored = false;
    send_driver_event(rt.event_tx, event::PhaseVerification{std::nullopt});
    logging::log_warn(rt.log, fmt::format("Cleared saved phase-switch verification: {}", reason));
  }
}

void apply_phase_settings(DriverRuntime& rt, const config::PhaseSwitchSettings& previous) {
  const auto& now = rt.config.evcs.phase_switch;
  if (now == previous) return;
  if (now.multiple_relay_charging && now.manual_mode_phase != config::PhaseMode::SingleOrThreePhase) {
    const std::uint8_t count = now.manual_mode_phase == config::PhaseMode::ThreePhase ? 3 : 1;
    if (count != rt.desired_phases) {
      rt.desired_phases = count;
      if (rt.phase_support == 0) rt.phase_support = 2;
      send_driver_event(rt.event_tx, event::DesiredPhases{count});
    }
  }
  const bool auto_phase_changed = now.auto_mode_phase != previous.auto_mode_phase;
  if (now.manual_mode_phase != previous.manual_mode_phase ||
      now.multiple_relay_charging != previous.multiple_relay_charging || auto_phase_changed) {
    rt.phase_failures = 0;
    rt.phase_retry_not_before.reset();
    rt.phase_stop_unconfirmed = false;
    if (rt.stop_wait) cancel_phase_switch(rt);
  }
  if (rt.mode == ChargingMode::Auto && now.multiple_relay_charging && auto_phase_changed &&
      rt.auto_controller.state == AutoState::Charging) {
    logging::log_info(rt.log, "Auto mode phase changed while charging; restarting the session");
    rt.auto_controller.state = AutoState::Connected;
    rt.auto_controller.setpoint = 0.0f;
    rt.auto_controller.grace_until.reset();
  }
  increment_revision(rt);
}

std::optional<std::string> phase_verification_binding(const DriverRuntime&, const ports::ChargerIdentity&) {
  return std::nullopt;
}

}  // namespace corvane::driver
