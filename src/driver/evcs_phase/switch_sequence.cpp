// The switch sequence: waiting for the stop and the relays, the write with
// its read-back, and the conclusions of switches, probes, single-phase
// writes, GX transitions and the check while idle.
#include "driver/evcs_phase/phase_switch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "charger_adapters/factory/families.hpp"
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

// --- the switch sequence

std::optional<PhaseWriteRequest> advance_phase_switch(DriverRuntime& rt, const ports::ChargerTelemetry& t,
                                                      ports::MonoTime now) {
  const auto& settings = rt.config.evcs.phase_switch;
  if (rt.external_control.active() || rt.config.controls.single_phase_only ||
      rt.phase_support == PhaseSupport::Refused || !rt.switching.armed || !rt.switching.started_at) {
    return std::nullopt;
  }

  if (phase_switching_availability(rt) == PhaseAvailability::Available) {
    std::optional<std::uint8_t> wanted;
    const auto mode_phase =
        rt.mode == persistence::ChargingMode::Auto ? settings.auto_mode_phase : settings.manual_mode_phase;
    switch (mode_phase) {
      case config::PhaseMode::ThreePhase:
        wanted = 3;
        break;
      case config::PhaseMode::SinglePhase:
        wanted = 1;
        break;
      case config::PhaseMode::SingleOrThreePhase:
        if (rt.mode == persistence::ChargingMode::Auto) wanted = rt.auto_target_phases;
        break;
    }
    if (wanted && *wanted != rt.switching.target) {
      cancel_phase_switch(rt);
      return std::nullopt;
    }
  }

  if (rt.switching.settle_deadline) {
    if (now < *rt.switching.settle_deadline) return std::nullopt;
    rt.switching.settle_deadline.reset();
  }
  rt.switching.write_pending = true;
  rt.switching.write_pending_target = rt.switching.target;

  const bool stopped = rt.applied_current <= phase_detail::kCurrentEpsilon &&
                       rt.evcs_status != EvcsStatus::Charging && (charger_is_idle(t) || t.zero_current_idle);
  if (stopped) {
    if (!rt.switching.zero_since) rt.switching.zero_since = now;
    if (!phase_detail::whole_seconds_passed(now, *rt.switching.zero_since, settings.relay_switch_delay_s)) {
      const auto relays_settled =
          *rt.switching.zero_since + std::chrono::seconds(settings.relay_switch_delay_s);
      rt.switching.started_at = relays_settled;
      rt.switching.settle_deadline = relays_settled;
      return std::nullopt;
    }
    rt.switching.settle_deadline.reset();
    const std::uint8_t present = phase_detail::present_phases(rt);
    rt.switching.disarm();
    rt.switching.end_stop_wait();
    if (rt.switching.target == present) {
      rt.switching.write_pending = false;
      return std::nullopt;
    }
    if (rt.phase_support == PhaseSupport::Unproven)
      return plan_phase_write(rt, present, kPhaseWriteProbe, rt.switching.target);
    return plan_phase_write(rt, rt.switching.target, kPhaseWriteSwitch, 0);
  }

  if (!rt.switching.stop_wait_since) rt.switching.stop_wait_since = now;
  if (now - *rt.switching.stop_wait_since <= phase_detail::kStopWaitLimit) {
    rt.switching.settle_deadline = phase_detail::one_poll_after(rt, now);
    rt.switching.zero_since.reset();
    rt.switching.started_at = now;
    return std::nullopt;
  }
  logging::log_warn(
      rt.log, fmt::format("Phase switch to {}P abandoned: the charger did not report a safe stop within {}s",
                          rt.switching.target, phase_detail::kStopWaitLimit.count()));
  cancel_phase_switch(rt);
  rt.switching.stop_unconfirmed = true;
  stop_phase_switching_after_failures(rt);
  return std::nullopt;
}

PhaseWriteRequest plan_phase_write(const DriverRuntime& rt, std::uint8_t target, std::uint8_t mode,
                                   std::uint8_t follow_up) {
  PhaseWriteRequest r;
  r.adapter = rt.adapter;
  std::optional<ports::MonoTime> deadline;
  if (mode == kPhaseWriteSinglePhase) deadline = phase_detail::two_polls_from_now(rt);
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

void PollPhaseWrite::end(std::optional<PhaseWriteOutcome> outcome) {
  end_.send_modify([&](End& e) {
    if (e.ended) return;
    e.ended = true;
    e.outcome = std::move(outcome);
  });
}

boost::asio::awaitable<std::optional<PhaseWriteOutcome>> PollPhaseWrite::ended() const {
  auto rx = end_.subscribe();
  for (;;) {
    const auto now = rx.borrow();
    if (now->ended) co_return now->outcome;
    const bool open = co_await rx.wait_changed();
    if (!open) co_return std::nullopt;
  }
}

void PollPhaseWrite::conclude(DriverRuntime& rt, const PhaseWriteOutcome& outcome, bool changed) {
  if (concluded_) return;
  concluded_ = true;
  // A write that its permit stopped before it reached the charger: the
  // adapter sent nothing, so there is nothing to book.
  const auto& r = outcome.report;
  if (changed && !r.write_succeeded && r.write_error == ports::PreparedWrite::expired_error().to_string())
    return;
  if (gx_) {
    verify_external_phase_transition(rt, outcome);
  } else {
    conclude_phase_write(rt, outcome);
  }
}

boost::asio::awaitable<void> wait_for_poll_phase_write(DriverRuntime& rt) {
  auto write = rt.poll_phase_write;
  if (!write) co_return;
  const auto outcome = co_await write->ended();
  if (rt.poll_phase_write == write) rt.poll_phase_write.reset();
  // The change this wait comes before is the change during the write.
  if (outcome) write->conclude(rt, *outcome, true);
}

std::uint8_t stop_phase_switching_after_failures(DriverRuntime& rt) {
  const auto now = rt.now();
  rt.last_phase_change_at = now;
  rt.switching.retry_not_before = now + phase_detail::switch_interval(rt);
  if (one_or_three(rt.applied_phases)) rt.auto_target_phases = to_count(rt.applied_phases);
  const std::uint8_t before = rt.switching.failures;
  if (rt.switching.failures < 255) ++rt.switching.failures;
  if (before == 2 && rt.switching.failures == 3) {
    logging::log_warn(
        rt.log,
        rt.switching.stop_unconfirmed
            ? "Three phase changes in a row did not complete, and the charger did not confirm that charging "
              "stopped; Corvane stops switching phases until Multiple relay charging, the Manual or Auto "
              "mode "
              "phase, or the phase choice changes"
            : "The charger did not change phases three times in a row; Corvane stops switching phases until "
              "its check while the charger is idle sees it switch, or Multiple relay charging, the Manual or "
              "Auto mode phase, or the phase choice changes");
  }
  return rt.switching.failures;
}

namespace {

bool conclude_switch(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  const auto target = outcome.target_phases;
  if (!r.verified) {
    clear_phase_verification(rt, "phase write or exact readback failed");
    rt.switching.retry_not_before = rt.now() + phase_detail::switch_interval(rt);
    stop_phase_switching_after_failures(rt);
  }
  if (r.write_succeeded && !r.readback_error && r.verified) {
    if (r.switch_applied) {
      if (phase_detail::changes_between_one_and_three(to_count(rt.applied_phases), target)) {
        rt.phase_support_confirmed = true;
        record_phase_verification(rt);
      }
      rt.phase_support = PhaseSupport::Proven;
      rt.applied_phases = applied_phases_from_count(target);
    }
    rt.last_phase_change_at = rt.now();
    rt.switching.clear_failures();
    if (rt.switching.armed && rt.switching.target == target) cancel_phase_switch(rt);
    rt.switching.drop_planned_write();
    logging::log_info(
        rt.log, fmt::format("Switched phases to {}P (verified={}); charging resumes (prev current {:.1f} A)",
                            target, r.verified, outcome.previous_current));
    return r.switch_applied;
  }
  if (r.write_succeeded) {
    if (!r.readback_error) {
      logging::log_warn(
          rt.log, fmt::format("Phase write verification failed: wrote {}P but charger reports {}", target,
                              phase_detail::debug_count(r.reported_phases)));
    } else {
      logging::log_warn(
          rt.log,
          fmt::format("Phase write verification read-back failed: {}; keeping the previous phase state",
                      *r.readback_error));
    }
    rt.phase_support = PhaseSupport::Unproven;
    rt.last_probe_failure.reset();
    cancel_phase_switch(rt);
  } else if (r.write_rejected) {
    rt.phase_support = PhaseSupport::Refused;
    cancel_phase_switch(rt);
    logging::log_warn(rt.log, fmt::format("Phase switch rejected by charger; disabling phase switching. {}",
                                          phase_switch_guidance_text(rt)));
  } else {
    // The failure is booked above; a switch left armed would try again
    // before the retry interval and book a second one.
    cancel_phase_switch(rt);
    logging::log_warn(rt.log,
                      fmt::format("Failed to write phase configuration to the charger: {}",
                                  r.write_error ? std::string_view(*r.write_error) : "no error detail"));
  }
  return false;
}

bool conclude_probe(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  if (r.write_succeeded && r.switch_applied) {
    rt.phase_support = PhaseSupport::Proven;
    rt.last_probe_failure.reset();
    rt.applied_phases = applied_phases_from_count(outcome.target_phases);
    continue_phase_switch(rt, outcome.follow_up_phases);
    logging::log_info(
        rt.log,
        fmt::format("Phase switching support probe succeeded; {}P switch will be retried on next poll",
                    outcome.follow_up_phases));
    return true;
  }
  auto previous = std::exchange(rt.last_probe_failure, std::nullopt);
  clear_phase_verification(rt, "phase support probe failed");
  rt.switching.disarm();
  if (r.write_rejected) {
    rt.phase_support = PhaseSupport::Refused;
    logging::log_warn(
        rt.log,
        fmt::format(
            "Phase switching support probe was rejected by the charger; disabling phase switching. {}",
            phase_switch_guidance_text(rt)));
    return false;
  }
  rt.switching.retry_not_before = rt.now() + phase_detail::switch_interval(rt);
  const auto failures = stop_phase_switching_after_failures(rt);
  rt.switching.drop_planned_write();
  std::string detail = r.write_error ? *r.write_error : std::string("no error detail");
  const std::string next = failures >= 3
                               ? std::string("Corvane stopped switching phases after repeated failures")
                               : fmt::format("Corvane tries again when charging starts after {} s",
                                             rt.config.evcs.phase_switch.phase_switch_interval_s);
  const auto message = fmt::format(
      "Phase switching support probe failed without a rejection; {}, or repeat the phase command once the "
      "cause is "
      "fixed. {}",
      detail, next);
  if (previous == detail) {
    logging::log_debug(rt.log, message);
  } else {
    logging::log_warn(rt.log, message);
  }
  rt.last_probe_failure = std::move(detail);
  return false;
}

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

bool conclude_single_phase(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  rt.single_phase.valid_until.reset();
  const bool confirmed = r.write_succeeded && r.verified;
  const auto limit = std::max<std::uint32_t>(rt.config.controls.max_retries, 1);
  const bool retries_exhausted = !confirmed && rt.single_phase.attempts >= limit;

  SinglePhaseAttempt attempt;
  attempt.timestamp = core::format_rfc3339_with_offset(rt.clock->now_utc(), std::chrono::seconds(0));
  attempt.requested_phases = outcome.target_phases;
  attempt.reported_phases = r.reported_phases;
  attempt.write_succeeded = r.write_succeeded;
  attempt.write_rejected = r.write_rejected;
  attempt.write_error = r.write_error;
  attempt.readback_error = r.readback_error;
  attempt.retries_exhausted = retries_exhausted;
  logging::log_info(rt.log,
                    fmt::format("Single-phase verification attempt: time={} requested={}P reported={} "
                                "write_succeeded={} write_rejected={} write_error={} readback_error={} "
                                "retries_exhausted={}",
                                attempt.timestamp, attempt.requested_phases,
                                phase_detail::debug_count(attempt.reported_phases), attempt.write_succeeded,
                                attempt.write_rejected, phase_detail::debug_text(attempt.write_error),
                                phase_detail::debug_text(attempt.readback_error), attempt.retries_exhausted));
  rt.single_phase.last_attempt = attempt;
  if (confirmed) return true;
  // The operator asked for a new verification while the write ran: it
  // starts again as asked, not after this attempt's retry wait.
  if (rt.single_phase.state != SinglePhaseState::WaitingForPhase) return false;

  const bool wrong_count = r.write_succeeded && r.reported_phases && *r.reported_phases != 1;
  const bool blocked = r.write_rejected || contains(r.write_error, "IllegalDataValue") ||
                       contains(r.write_error, "IllegalDataAddress") || wrong_count || retries_exhausted;
  rt.single_phase.blocked = blocked;
  rt.single_phase.state = SinglePhaseState::Retry;
  rt.single_phase.retry_at = rt.now() + phase_detail::switch_interval(rt);
  const auto refused_text = charger_adapters::family_of(rt.config.charger_integration).single_phase_refused;
  if (blocked && !refused_text.empty() && attempt.write_rejected && !attempt.write_succeeded) {
    logging::log_warn(rt.log, refused_text);
  } else if (blocked) {
    logging::log_warn(rt.log,
                      "The charger did not confirm 1 phase. Review the last verification attempt and charger "
                      "settings, then select Retry single-phase verification. Charging remains blocked.");
  } else {
    logging::log_warn(
        rt.log,
        "The single-phase request could not be verified. Charging remains held at zero until the "
        "next retry.");
  }
  return false;
}

}  // namespace

bool conclude_phase_write(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  switch (outcome.mode) {
    case kPhaseWriteProbe:
      return conclude_probe(rt, outcome);
    case kPhaseWriteSinglePhase:
      return conclude_single_phase(rt, outcome);
    default:
      return conclude_switch(rt, outcome);
  }
}

void verify_external_phase_transition(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  const auto target = outcome.target_phases;
  if (r.write_succeeded && r.verified) {
    if (phase_detail::changes_between_one_and_three(to_count(rt.applied_phases), target)) {
      rt.phase_support_confirmed = true;
      record_phase_verification(rt);
    }
    rt.phase_support = PhaseSupport::Proven;
    rt.applied_phases = applied_phases_from_count(target);
    rt.switching.drop_planned_write();
    rt.last_phase_change_at = rt.now();
    rt.switching.clear_failures();
    logging::log_info(
        rt.log, fmt::format("External phase transition verified at {}P after zero-current settle", target));
    if (rt.external_control.active()) {
      rt.gx_phase_change.reset();
      if (rt.gx_target_current > 0.0f && rt.gx_target_phases == target) {
        rt.gx_current = rt.gx_target_current;
        rt.start_stop = true;
      }
    }
    increment_revision(rt);
    return;
  }
  clear_phase_verification(rt, "external phase write or exact readback failed");
  rt.phase_support = (r.write_rejected || (r.write_succeeded && !r.readback_error)) ? PhaseSupport::Refused
                                                                                    : PhaseSupport::Unproven;
  logging::log_warn(
      rt.log,
      fmt::format("External phase transition failed closed: target={}P, write_succeeded={}, "
                  "verified={}, actual={}, write_error={}, readback_error={}",
                  target, r.write_succeeded, r.verified, phase_detail::debug_count(r.reported_phases),
                  phase_detail::debug_text(r.write_error), phase_detail::debug_text(r.readback_error)));
  release_gx_control(rt);
}

void apply_phase_settings(DriverRuntime& rt, const config::PhaseSwitchSettings& previous) {
  const auto& now = rt.config.evcs.phase_switch;
  if (now == previous) return;
  if (now.multiple_relay_charging && now.manual_mode_phase != config::PhaseMode::SingleOrThreePhase) {
    const std::uint8_t count = now.manual_mode_phase == config::PhaseMode::ThreePhase ? 3 : 1;
    if (count != rt.desired_phases) {
      rt.desired_phases = count;
      if (rt.phase_support == PhaseSupport::Refused) rt.phase_support = PhaseSupport::Unproven;
      send_driver_event(rt.event_tx, persistence::event::DesiredPhases{count});
    }
  }
  const bool auto_phase_changed = now.auto_mode_phase != previous.auto_mode_phase;
  if (now.manual_mode_phase != previous.manual_mode_phase ||
      now.multiple_relay_charging != previous.multiple_relay_charging || auto_phase_changed) {
    rt.switching.clear_failures();
    if (rt.switching.stop_wait) cancel_phase_switch(rt);
  }
  if (rt.mode == persistence::ChargingMode::Auto && now.multiple_relay_charging && auto_phase_changed &&
      rt.auto_controller.state == AutoState::Charging) {
    logging::log_info(rt.log, "Auto mode phase changed while charging; restarting the session");
    rt.auto_controller.state = AutoState::Connected;
    rt.auto_controller.setpoint = 0.0f;
    rt.auto_controller.grace_until.reset();
  }
  increment_revision(rt);
}

bool note_return_to_one_phase(DriverRuntime& rt, bool charger_stopped,
                              std::optional<std::uint8_t> reported_phases) {
  if (!rt.adapter || !charger_stopped || rt.applied_phases != AppliedPhases::Three) return false;
  if (reported_phases && *reported_phases != 1) return false;
  if (!rt.adapter->reverts_to_one_phase_when_stopped()) return false;
  if (rt.applied_current > phase_detail::kCurrentEpsilon ||
      (rt.switching.settle_deadline && rt.now() < *rt.switching.settle_deadline)) {
    return false;
  }
  logging::log_info(rt.log, "Charger returned to 1P after stopping");
  rt.applied_phases = AppliedPhases::One;
  if (!rt.external_control.active()) {
    if (rt.mode != persistence::ChargingMode::Auto && rt.desired_phases == 3) rt.restore_3p = Restore3p::Due;
    return true;
  }
  if (rt.gx_target_current > 0.0f && rt.gx_target_phases == 3 && !rt.gx_phase_change) {
    pause_for_gx_phase_change(rt, 3);
  }
  return true;
}

// --- the idle check

boost::asio::awaitable<bool> run_idle_phase_check_if_due(DriverRuntime& rt,
                                                         const ports::ChargerTelemetry& t) {
  if (!idle_phase_check_due(rt, t, true)) co_return false;
  co_await run_idle_phase_check(rt);
  co_return true;
}

boost::asio::awaitable<void> run_idle_phase_check(DriverRuntime& rt) {
  const std::uint8_t a = rt.applied_phases == AppliedPhases::One ? 1 : 3;
  const std::uint8_t o = a == 1 ? 3 : 1;
  const auto line =
      fmt::format("Checking phase switching while the charger is idle: {}P to {}P and back", a, o);
  if (rt.last_check_failure) {
    logging::log_debug(rt.log, line);
  } else {
    logging::log_info(rt.log, line);
  }
  const auto first = co_await write_phases_to_charger(plan_phase_write(rt, o, kPhaseWriteSwitch, 0));
  if (first.report.write_rejected) {
    fail_phase_check_and_clear(
        rt, fmt::format("the charger refused the phase change. {}", phase_switch_guidance_text(rt)));
    rt.phase_support = PhaseSupport::Refused;
    co_return;
  }
  if (first.report.write_succeeded && first.report.reported_phases == a) {
    fail_phase_check_and_clear(rt, fmt::format("the charger stayed on {}P after the write to {}P", a, o));
    stop_phase_switching_after_failures(rt);
    co_return;
  }
  const auto back = co_await write_phases_to_charger(plan_phase_write(rt, a, kPhaseWriteSwitch, 0));
  if (first.report.verified && back.report.verified) {
    confirm_phase_check(rt);
  } else if (back.report.verified) {
    fail_phase_check(rt, fmt::format("the write to {}P was not confirmed: {}", o,
                                     phase_detail::error_detail(first.report)));
  } else {
    fail_phase_switch_back(rt, back, a);
  }
}

void fail_phase_check(DriverRuntime& rt, std::string reason) {
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  rt.idle_check_not_before = rt.now() + phase_detail::kIdleCheckRetry;
  const auto line = fmt::format(
      "Phase switching check did not pass: {}. Corvane checks again in {} minutes while the charger is idle",
      reason, std::chrono::duration_cast<std::chrono::minutes>(phase_detail::kIdleCheckRetry).count());
  if (rt.last_check_failure == reason) {
    logging::log_debug(rt.log, line);
  } else {
    logging::log_warn(rt.log, line);
  }
  rt.last_check_failure = std::move(reason);
}

void fail_phase_check_and_clear(DriverRuntime& rt, std::string reason) {
  if (rt.phase_support_confirmed || rt.phase_verification) {
    clear_phase_verification(rt, "the phase switching check did not pass");
  }
  fail_phase_check(rt, std::move(reason));
}

void fail_phase_switch_back(DriverRuntime& rt, const PhaseWriteOutcome& outcome, std::uint8_t before) {
  const auto& reported = outcome.report.reported_phases;
  const bool known = reported && phase_detail::known_phases(*reported);
  if (known) {
    rt.applied_phases = applied_phases_from_count(*reported);
  } else {
    rt.applied_phases = AppliedPhases::Unknown;
    rt.switching.settle_deadline = phase_detail::one_poll_from_now(rt);
  }
  const auto state = known ? fmt::format("is on {}P", *reported) : std::string("its phases are unknown");
  fail_phase_check(rt, fmt::format("the charger could not be switched back to {}P and {}: {}", before, state,
                                   phase_detail::error_detail(outcome.report)));
}

void confirm_phase_check(DriverRuntime& rt) {
  const auto before = phase_switching_availability(rt);
  rt.phase_support_confirmed = true;
  rt.phase_support = PhaseSupport::Proven;
  rt.switching.clear_failures();
  rt.idle_check_not_before.reset();
  rt.last_check_failure.reset();
  record_phase_verification(rt);
  logging::log_info(rt.log,
                    before == PhaseAvailability::Available
                        ? "Phase switching checked: the charger switches between 1 and 3 phases"
                        : "Phase switching checked: the charger switches between 1 and 3 phases again; "
                          "Corvane switches phases as the settings ask");
}

}  // namespace corvane::driver
