/*
 * Switches a charger between one and three phases and keeps proof that it can. begin_phase_switch
 * arms a switch, repeated advance_phase_switch calls with telemetry wait until the charger has
 * been idle long enough and hand out a request, write_phases_to_charger sends it, and
 * conclude_phase_write turns the report into state. While support is unproven, the first request
 * is a probe writing the present count, whose success arms the real switch. Operator commands and
 * the idle check plan their writes the same way. They share DriverRuntime, where phase_support is
 * 0 refused, 1 proven, 2 open, and applied_phases 0 means unknown.
 */
#include "driver/evcs_phase/phase_switch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/unicode_space.hpp"
#include "core/digest.hpp"
#include "core/float_text.hpp"
#include "core/text.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/poll_cycle.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/snapshot.hpp"
#include "driver/write_back.hpp"
#include "session/rfc3339.hpp"

namespace corvane::driver {

namespace {

// The smallest positive single-precision step: a current at or below it is
// no current.
constexpr float kCurrentEpsilon = std::numeric_limits<float>::epsilon();
// How long a switch waits for the charger to stop before it gives up.
constexpr std::chrono::seconds kStopWaitLimit{180};
// How long a failed idle check waits before the next one.
constexpr std::chrono::seconds kIdleCheckRetry{300};
constexpr std::string_view kDefaultGuidance =
    "Check whether the charger and installation support phase switching.";

// Now plus one poll interval, at least 1 ms.
ports::MonoTime one_poll_from_now(const DriverRuntime& rt) {
  // The cap of 2^40 ms, about 35 years, keeps the addition to the clock from overflowing on an
  // absurd setting; an interval of 0 becomes 1 ms, so the deadline lies ahead of now.
  const auto interval = std::min<std::uint64_t>(rt.config.poll_interval_ms, std::uint64_t{1} << 40);
  return rt.now() + std::chrono::milliseconds(std::max<std::uint64_t>(interval, 1));
}

// Two poll intervals from now, at least 1 ms, without overflow.
ports::MonoTime two_polls_from_now(const DriverRuntime& rt) {
  const auto interval = std::min<std::uint64_t>(rt.config.poll_interval_ms, std::uint64_t{1} << 40);
  return rt.now() + std::chrono::milliseconds(std::max<std::uint64_t>(2 * interval, 1));
}

ports::Duration switch_interval(const DriverRuntime& rt) {
  return std::chrono::seconds(rt.config.evcs.phase_switch.phase_switch_interval_s);
}

// Whole seconds passed since `since` reach `seconds`.
bool whole_seconds_passed(ports::MonoTime now, ports::MonoTime since, std::uint16_t seconds) {
  // A start in the future counts as no time passed, so it satisfies a wait of 0 seconds alone.
  // Otherwise fractions are cut off: 9.9 s does not meet a wait of 10.
  if (now < since) return seconds == 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count() >= seconds;
}

bool known_phases(std::uint8_t phases) {
  return phases == 1 || phases == 3;
}

// The count the charger is taken to use: the applied one when known, else
// the desired one.
std::uint8_t present_phases(const DriverRuntime& rt) {
  if (known_phases(rt.applied_phases)) return rt.applied_phases;
  return rt.desired_phases < 3 ? 1 : 3;
}

bool changes_between_one_and_three(std::uint8_t from, std::uint8_t to) {
  return (from == 1 && to == 3) || (from == 3 && to == 1);
}

// "Some(3)" or "None".
std::string debug_count(const std::optional<std::uint8_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// "Some(\"text\")" or "None".
std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quoted(*v)) : std::string("None");
}

std::string_view error_detail(const ports::PhaseWriteReport& r) {
  if (r.write_error) return *r.write_error;
  if (r.readback_error) return *r.readback_error;
  return "no error detail";
}

}  // namespace

// --- availability

void cancel_phase_switch(DriverRuntime& rt) {
  // Kept aside because the flag is cleared below. begin_phase_switch sets the settle deadline and
  // the pending write together with stop_wait; when that wait is not running, these two may belong
  // to another change and are left alone.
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

// Replaces a switch already under way, without writing to the charger. The sequence has to be
// driven by advance_phase_switch, which first waits out the settle deadline of one poll set here.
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
  // The first obstacle in this order is the answer: 0 setting off, 1 single-phase only, 2
  // integration without support, 3 refused by the charger, 4 three failures in a row, 5 the same
  // with a stop the charger did not confirm. Two failures still count as available.
  if (!rt.config.evcs.phase_switch.multiple_relay_charging) return 0;
  if (rt.config.controls.single_phase_only) return 1;
  if (driver_capabilities(rt).phase_switching == ports::CapabilitySupport::Unsupported) return 2;
  if (rt.phase_support == 0) return 3;
  if (rt.phase_failures < 3) return kPhaseSwitchingAvailable;
  return rt.phase_stop_unconfirmed ? 5 : 4;
}

EvcsPhaseBlock build_phase_block(const DriverRuntime& rt) {
  EvcsPhaseBlock b;
  // Takes the larger of the controller's count and the peak of this connection, then keeps it
  // within 1 to 3: nothing seen gives 1, and 0 with a peak of 2 gives 2.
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
        // The car can use no more phases than are switched on: a three-phase car on an applied 1
        // counts as 1.
        b.car_phases = rt.applied_phases == 3 ? c : 1;
        break;
    }
    b.nr_of_phases = rt.applied_phases == 3 && rt.applied_current > kCurrentEpsilon ? 3 : 1;
  }
  const bool available = phase_switching_availability(rt) == kPhaseSwitchingAvailable;
  // A fixed Auto phase is passed on when the charger is already on that count or has proven that
  // it can get there. Otherwise phase_mode_code decides, with 1 kept, 3 turned into 2 and the rest
  // into 0.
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

bool idle_phase_check_due(DriverRuntime& rt, const ports::ChargerTelemetry& t, bool allowed) {
  // Ends the call for a failed condition and drops the idle start, so the charger must be idle
  // without a break for the whole relay delay.
  auto not_now = [&rt] {
    rt.idle_check_since.reset();
    return false;
  };
  const auto a = phase_switching_availability(rt);
  const bool saved = rt.phase_verification.has_value();
  // After a refusal (3) or three failures (4) a passed check can bring switching back. While
  // switching is available, the check runs just as long as nothing has proven it. The remaining
  // codes, among them an unconfirmed stop (5), rule it out.
  if (a == 3 || a == 4) {
    if (saved && !rt.phase_support_confirmed) return not_now();
  } else if (a == kPhaseSwitchingAvailable) {
    if (saved || rt.phase_support_confirmed) return not_now();
  } else {
    return not_now();
  }
  if (!rt.adapter) return not_now();
  if (rt.switch_armed && rt.switch_started_at) return not_now();
  const auto now = rt.now();
  if ((rt.settle_deadline && now < *rt.settle_deadline) || rt.restore_3p != 2) return not_now();
  if (rt.external_control.active()) {
    if (rt.gx_target_current > 0.0f || rt.gx_phase_change) return not_now();
  }
  if (!allowed) return not_now();
  // The charger's own reading must agree with the stored count, since the check switches away from
  // that count and then back to it.
  if (!known_phases(rt.applied_phases) || t.active_phases != rt.applied_phases) return not_now();
  if (rt.applied_current > kCurrentEpsilon || rt.evcs_status == 2) return not_now();
  if (!(charger_is_idle(t) || t.zero_current_idle)) return not_now();
  // A missing status is treated like a vehicle being there. A charger that returns to one phase
  // when stopped could then change by itself, and the reading would say nothing about the write.
  const bool vehicle_or_unknown = !t.status_code || *t.status_code == 1 || *t.status_code == 2;
  if (vehicle_or_unknown && rt.adapter->reverts_to_one_phase_when_stopped()) return not_now();

  if (!rt.idle_check_since) rt.idle_check_since = now;
  // Returning false here keeps the idle start, so the time goes on counting in the next call. With
  // a delay of 10 s and idle since t=100, the wait is over at t=110.
  if (!whole_seconds_passed(now, *rt.idle_check_since, rt.config.evcs.phase_switch.relay_switch_delay_s)) {
    return false;
  }
  return !rt.idle_check_not_before || now >= *rt.idle_check_not_before;
}

std::string phase_switch_guidance_text(const DriverRuntime& rt) {
  auto guidance = driver_capabilities(rt).phase_switch_guidance;
  return guidance ? std::move(*guidance) : std::string(kDefaultGuidance);
}

// --- the switch sequence

std::optional<PhaseWriteRequest> advance_phase_switch(DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  const auto& settings = rt.config.evcs.phase_switch;
  if (rt.external_control.active() || rt.config.controls.single_phase_only || rt.phase_support == 0 ||
      !rt.switch_armed || !rt.switch_started_at) {
    return std::nullopt;
  }
  const auto now = rt.now();

  // Settings or Auto's target may have changed since the switch was armed. A switch armed for 3 is
  // cancelled when the mode phase is now SinglePhase. In manual SingleOrThreePhase nothing is
  // wanted here, so the operator's target stands.
  if (phase_switching_availability(rt) == kPhaseSwitchingAvailable) {
    std::optional<std::uint8_t> wanted;
    const auto mode_phase =
        rt.mode == ChargingMode::Auto ? settings.auto_mode_phase : settings.manual_mode_phase;
    switch (mode_phase) {
      case config::PhaseMode::ThreePhase:
        wanted = 3;
        break;
      case config::PhaseMode::SinglePhase:
        wanted = 1;
        break;
      case config::PhaseMode::SingleOrThreePhase:
        if (rt.mode == ChargingMode::Auto) wanted = rt.auto_target_phases;
        break;
    }
    if (wanted && *wanted != rt.switch_target) {
      cancel_phase_switch(rt);
      return std::nullopt;
    }
  }

  // A deadline ahead ends this call with nothing done; it covers the first poll after arming, the
  // relay delay and the pauses between stop checks.
  if (rt.settle_deadline) {
    if (now < *rt.settle_deadline) return std::nullopt;
    rt.settle_deadline.reset();
  }
  rt.write_pending = true;
  rt.write_pending_target = rt.switch_target;

  // Three signs must agree: no current offered, a status other than charging, and telemetry that
  // shows idle or no current. The offered current alone tells what was asked, not what the charger
  // does.
  const bool stopped = rt.applied_current <= kCurrentEpsilon && rt.evcs_status != 2 &&
                       (charger_is_idle(t) || t.zero_current_idle);
  if (stopped) {
    // The relay delay runs from the first stopped reading. With a delay of 10 s and a first stop
    // at t=100, the deadline becomes t=110; calls before that end above, and the one at 110 goes
    // on to the write. A delay of 0 goes on at once.
    if (!rt.zero_since) rt.zero_since = now;
    if (!whole_seconds_passed(now, *rt.zero_since, settings.relay_switch_delay_s)) {
      const auto relays_settled = *rt.zero_since + std::chrono::seconds(settings.relay_switch_delay_s);
      rt.switch_started_at = relays_settled;
      rt.settle_deadline = relays_settled;
      return std::nullopt;
    }
    rt.settle_deadline.reset();
    const std::uint8_t present = present_phases(rt);
    // The sequence is disarmed before the request is handed out, so the next call does not hand
    // out a second one.
    rt.switch_armed = false;
    rt.switch_started_at.reset();
    rt.zero_since.reset();
    rt.stop_wait = false;
    rt.stop_wait_since.reset();
    if (rt.switch_target == present) {
      rt.write_pending = false;
      return std::nullopt;
    }
    // With 1 present and 3 wanted and support open, the first request writes 1 and carries 3 as
    // follow-up. conclude_probe then arms the switch to 3, which passes through the stop checks
    // again before the 3 is written.
    if (rt.phase_support == 2) return plan_phase_write(rt, present, kPhaseWriteProbe, rt.switch_target);
    return plan_phase_write(rt, rt.switch_target, kPhaseWriteSwitch, 0);
  }

  // The limit counts from the first reading that was not stopped and is not restarted by a short
  // stop in between, so a charger that flickers between the two still runs into it.
  if (!rt.stop_wait_since) rt.stop_wait_since = now;
  if (now - *rt.stop_wait_since <= kStopWaitLimit) {
    rt.settle_deadline = one_poll_from_now(rt);
    rt.zero_since.reset();
    rt.switch_started_at = now;
    return std::nullopt;
  }
  logging::log_warn(
      rt.log, fmt::format("Phase switch to {}P abandoned: the charger did not report a safe stop within {}s",
                          rt.switch_target, kStopWaitLimit.count()));
  cancel_phase_switch(rt);
  // The flag is set before the failure is counted, since the warning at the third failure and
  // availability code 5 depend on it.
  rt.phase_stop_unconfirmed = true;
  stop_phase_switching_after_failures(rt);
  return std::nullopt;
}

PhaseWriteRequest plan_phase_write(const DriverRuntime& rt, std::uint8_t target, std::uint8_t mode,
                                   std::uint8_t follow_up) {
  PhaseWriteRequest r;
  r.adapter = rt.adapter;
  std::optional<ports::MonoTime> deadline;
  // The single-phase request gets a deadline of two polls; the others are bound to the clock and
  // revision without one.
  if (mode == kPhaseWriteSinglePhase) deadline = two_polls_from_now(rt);
  r.permit = ports::PreparedWrite::bind(rt.clock, rt.revision, deadline);
  r.previous_current = rt.applied_current;
  r.mode = mode;
  r.follow_up_phases = follow_up;
  r.target_phases = target;
  // Decided at planning, because write_phases_to_charger gets no runtime: on a single-phase-only
  // installation a target of 3 is marked here and turned away there.
  r.allowed = target == 1 || !rt.config.controls.single_phase_only;
  return r;
}

// Takes the request by value, so the coroutine owns it across the wait for the charger. It changes
// no driver state; the caller has to act on the outcome.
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

std::uint8_t stop_phase_switching_after_failures(DriverRuntime& rt) {
  // Counts one failure and sets the waiting time; switching stops when the count reaches 3, the
  // value phase_switching_availability tests. A success or a change of the phase settings sets it
  // back to 0.
  const auto now = rt.now();
  rt.last_phase_change_at = now;
  rt.phase_retry_not_before = now + switch_interval(rt);
  // Auto's target goes back to the count the charger has, so the failed count does not stay as
  // Auto's wish.
  if (known_phases(rt.applied_phases)) rt.auto_target_phases = rt.applied_phases;
  const std::uint8_t before = rt.phase_failures;
  // Stays at 255, since a wrap to 0 would make switching available again.
  if (rt.phase_failures < 255) ++rt.phase_failures;
  if (before == 2 && rt.phase_failures == 3) {
    logging::log_warn(
        rt.log,
        rt.phase_stop_unconfirmed
            ? "Three phase changes in a row did not complete, and the charger did not confirm that charging "
              "stopped; Corvane stops switching phases until Multiple relay charging, the Manual or Auto "
              "mode "
              "phase, or the phase choice changes"
            : "The charger did not change phases three times in a row; Corvane stops switching phases until "
              "its check while the charger is idle sees it switch, or Multiple relay charging, the Manual or "
              "Auto mode phase, or the phase choice changes");
  }
  return rt.phase_failures;
}

namespace {

bool conclude_switch(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  const auto target = outcome.target_phases;
  // Comes before the branches below because clearing sets phase_support to 2; a refusal then puts
  // it to 0. The other way round the refusal would be lost.
  if (!r.verified) {
    clear_phase_verification(rt, "phase write or exact readback failed");
    rt.phase_retry_not_before = rt.now() + switch_interval(rt);
    stop_phase_switching_after_failures(rt);
  }
  if (r.write_succeeded && !r.readback_error && r.verified) {
    if (r.switch_applied) {
      // Compares with the old count, so it has to run before applied_phases takes the target.
      // Going from 1 to 3 proves switching; 3 to 3 or unknown to 3 proves nothing. The flag comes
      // first, as record_phase_verification returns without it.
      if (changes_between_one_and_three(rt.applied_phases, target)) {
        rt.phase_support_confirmed = true;
        record_phase_verification(rt);
      }
      rt.phase_support = 1;
      rt.applied_phases = target;
    }
    rt.last_phase_change_at = rt.now();
    rt.phase_retry_not_before.reset();
    rt.phase_failures = 0;
    rt.phase_stop_unconfirmed = false;
    // A successful probe has armed a switch to this target; left armed, it would stop charging
    // again for a count already reached.
    if (rt.switch_armed && rt.switch_target == target) cancel_phase_switch(rt);
    rt.settle_deadline.reset();
    rt.write_pending = false;
    logging::log_info(
        rt.log, fmt::format("Switched phases to {}P (verified={}); charging resumes (prev current {:.1f} A)",
                            target, r.verified, outcome.previous_current));
    return r.switch_applied;
  }
  if (r.write_succeeded) {
    if (!r.readback_error) {
      logging::log_warn(
          rt.log, fmt::format("Phase write verification failed: wrote {}P but charger reports {}", target,
                              debug_count(r.reported_phases)));
    } else {
      logging::log_warn(
          rt.log,
          fmt::format("Phase write verification read-back failed: {}; keeping the previous phase state",
                      *r.readback_error));
    }
    // The write was taken but the result is open, so support is to be probed again. The rejected
    // case below lasts until a passed check or a new phase choice reopens it.
    rt.phase_support = 2;
    rt.last_probe_failure.reset();
    cancel_phase_switch(rt);
  } else if (r.write_rejected) {
    rt.phase_support = 0;
    cancel_phase_switch(rt);
    logging::log_warn(rt.log, fmt::format("Phase switch rejected by charger; disabling phase switching. {}",
                                          phase_switch_guidance_text(rt)));
  } else {
    logging::log_warn(rt.log,
                      fmt::format("Failed to write phase configuration to the charger: {}",
                                  r.write_error ? std::string_view(*r.write_error) : "no error detail"));
  }
  return false;
}

bool conclude_probe(DriverRuntime& rt, const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  // The probe wrote the count already in use, so success shows that the charger takes the command,
  // not that it can change. phase_support_confirmed therefore stays as it was.
  if (r.write_succeeded && r.switch_applied) {
    rt.phase_support = 1;
    rt.last_probe_failure.reset();
    rt.applied_phases = outcome.target_phases;
    begin_phase_switch(rt, outcome.follow_up_phases);
    logging::log_info(
        rt.log,
        fmt::format("Phase switching support probe succeeded; {}P switch will be retried on next poll",
                    outcome.follow_up_phases));
    return true;
  }
  // Saved first, because clear_phase_verification resets last_probe_failure and the comparison
  // below needs the earlier text.
  auto previous = std::exchange(rt.last_probe_failure, std::nullopt);
  clear_phase_verification(rt, "phase support probe failed");
  rt.switch_armed = false;
  rt.switch_started_at.reset();
  rt.zero_since.reset();
  if (r.write_rejected) {
    rt.phase_support = 0;
    logging::log_warn(
        rt.log,
        fmt::format(
            "Phase switching support probe was rejected by the charger; disabling phase switching. {}",
            phase_switch_guidance_text(rt)));
    return false;
  }
  rt.phase_retry_not_before = rt.now() + switch_interval(rt);
  const auto failures = stop_phase_switching_after_failures(rt);
  rt.settle_deadline.reset();
  rt.write_pending = false;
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
  // An earlier confirmation ends with the attempt. Returning true below does not renew it;
  // confirm_single_phase does.
  rt.single_phase_valid_until.reset();
  const bool confirmed = r.write_succeeded && r.verified;
  // A setting of 0 still allows one attempt. With a limit of 3, a failure with
  // single_phase_attempts at 3 ends the retries.
  const auto limit = std::max<std::uint32_t>(rt.config.controls.max_retries, 1);
  const bool retries_exhausted = !confirmed && rt.single_phase_attempts >= limit;

  SinglePhaseAttempt attempt;
  attempt.timestamp = session::format_rfc3339_with_offset(rt.clock->now_utc(), std::chrono::seconds(0));
  attempt.requested_phases = outcome.target_phases;
  attempt.reported_phases = r.reported_phases;
  attempt.write_succeeded = r.write_succeeded;
  attempt.write_rejected = r.write_rejected;
  attempt.write_error = r.write_error;
  attempt.readback_error = r.readback_error;
  attempt.retries_exhausted = retries_exhausted;
  logging::log_info(
      rt.log, fmt::format("Single-phase verification attempt: time={} requested={}P reported={} "
                          "write_succeeded={} write_rejected={} write_error={} readback_error={} "
                          "retries_exhausted={}",
                          attempt.timestamp, attempt.requested_phases, debug_count(attempt.reported_phases),
                          attempt.write_succeeded, attempt.write_rejected, debug_text(attempt.write_error),
                          debug_text(attempt.readback_error), attempt.retries_exhausted));
  rt.single_phase_last_attempt = attempt;
  if (confirmed) return true;

  // An accepted write that leaves the charger on another count blocks at once, as do a rejection
  // and the two illegal-data errors; other failures block when the retries are used up.
  const bool wrong_count = r.write_succeeded && r.reported_phases && *r.reported_phases != 1;
  const bool blocked = r.write_rejected || contains(r.write_error, "IllegalDataValue") ||
                       contains(r.write_error, "IllegalDataAddress") || wrong_count || retries_exhausted;
  rt.single_phase_blocked = blocked;
  rt.single_phase_state = 4;  // retry
  rt.single_phase_retry_at = rt.now() + switch_interval(rt);
  const bool alfen =
      std::holds_alternative<config::integration::Alfen>(rt.config.charger_integration.as_variant());
  if (blocked && alfen && attempt.write_rejected && !attempt.write_succeeded) {
    logging::log_warn(
        rt.log,
        "Alfen rejected the request for 1 phase. In ACE, have your installer check Load balancing > "
        "Active balancing > Allow single-/multiphase charging. This permission is also needed to "
        "switch from 3 to 1 phase. Keep Single-phase only enabled in Corvane, then select Retry "
        "single-phase verification. Charging remains blocked.");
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
  // True means something different by mode: the probe was taken, one phase was confirmed, or the
  // switch was applied. An unlisted mode is handled as a switch.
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
    if (changes_between_one_and_three(rt.applied_phases, target)) {
      rt.phase_support_confirmed = true;
      record_phase_verification(rt);
    }
    rt.phase_support = 1;
    rt.applied_phases = target;
    rt.settle_deadline.reset();
    rt.write_pending = false;
    rt.last_phase_change_at = rt.now();
    rt.phase_retry_not_before.reset();
    rt.phase_failures = 0;
    rt.phase_stop_unconfirmed = false;
    logging::log_info(
        rt.log, fmt::format("External phase transition verified at {}P after zero-current settle", target));
    if (rt.external_control.active()) {
      rt.gx_phase_change.reset();
      // Current comes back if GX still asks for it on the count just reached. If its target has
      // moved to another count meanwhile, nothing is resumed here.
      if (rt.gx_target_current > 0.0f && rt.gx_target_phases == target) {
        rt.gx_current = rt.gx_target_current;
        rt.start_stop = true;
      }
    }
    increment_revision(rt);
    return;
  }
  clear_phase_verification(rt, "external phase write or exact readback failed");
  // Stricter than conclude_switch: a write that was accepted while the charger reads another count
  // is set to 0 like a refusal, and a failed read-back or a plain error to 2. It follows the
  // clearing, which sets 2.
  rt.phase_support = (r.write_rejected || (r.write_succeeded && !r.readback_error)) ? 0 : 2;
  logging::log_warn(rt.log,
                    fmt::format("External phase transition failed closed: target={}P, write_succeeded={}, "
                                "verified={}, actual={}, write_error={}, readback_error={}",
                                target, r.write_succeeded, r.verified, debug_count(r.reported_phases),
                                debug_text(r.write_error), debug_text(r.readback_error)));
  release_gx_control(rt);
}

void apply_phase_settings(DriverRuntime& rt, const config::PhaseSwitchSettings& previous) {
  const auto& now = rt.config.evcs.phase_switch;
  if (now == previous) return;
  // A fixed manual phase is itself the desired count: ThreePhase gives 3. With SingleOrThreePhase
  // the operator's last choice stays.
  if (now.multiple_relay_charging && now.manual_mode_phase != config::PhaseMode::SingleOrThreePhase) {
    const std::uint8_t count = now.manual_mode_phase == config::PhaseMode::ThreePhase ? 3 : 1;
    if (count != rt.desired_phases) {
      rt.desired_phases = count;
      if (rt.phase_support == 0) rt.phase_support = 2;
      send_driver_event(rt.event_tx, event::DesiredPhases{count});
    }
  }
  const bool auto_phase_changed = now.auto_mode_phase != previous.auto_mode_phase;
  // A change of these settings is one way out after three failures, so the count and the waiting
  // time start anew, and a switch still waiting for a stop is dropped because its target may be
  // outdated.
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
    // Going back to Connected with a setpoint of 0 makes the running session start over, so the
    // new phase setting applies from its start.
    rt.auto_controller.state = AutoState::Connected;
    rt.auto_controller.setpoint = 0.0f;
    rt.auto_controller.grace_until.reset();
  }
  increment_revision(rt);
}

bool note_return_to_one_phase(DriverRuntime& rt, bool charger_stopped,
                              std::optional<std::uint8_t> reported_phases) {
  // Follows a charger that falls back by itself, so that the stored 3 does not outlive the real
  // state. A reading of 1 is not required: no reading at all is accepted, a reading of 3 is not.
  if (!rt.adapter || !charger_stopped || rt.applied_phases != 3) return false;
  if (reported_phases && *reported_phases != 1) return false;
  if (!rt.adapter->reverts_to_one_phase_when_stopped()) return false;
  if (rt.applied_current > kCurrentEpsilon || (rt.settle_deadline && rt.now() < *rt.settle_deadline)) {
    return false;
  }
  logging::log_info(rt.log, "Charger returned to 1P after stopping");
  rt.applied_phases = 1;
  if (!rt.external_control.active()) {
    // Outside Auto the operator's wish for 3 still stands, and restore_3p is set to 0 for it.
    if (rt.mode != ChargingMode::Auto && rt.desired_phases == 3) rt.restore_3p = 0;
    return true;
  }
  // GX wants current on three phases and no change is running yet, so a paused change back to 3 is
  // started.
  if (rt.gx_target_current > 0.0f && rt.gx_target_phases == 3 && !rt.gx_phase_change) {
    pause_for_gx_phase_change(rt, 3);
  }
  return true;
}

// --- verification

namespace {

// JSON texts as the binding document wants them.
void put_text(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

void put_key(std::string& out, std::string_view key) {
  put_text(out, key);
  out += ':';
}

template <class N>
void put_number(std::string& out, N n) {
  out += std::to_string(n);
}

// The names are hashed as part of the binding, so they must stay as they are for saved proofs to
// match; an unlisted value reads as "u16".
std::string_view value_type_name(charger_adapters::ValueType type) {
  using charger_adapters::ValueType;
  switch (type) {
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
    case ValueType::U16:
      return "u16";
    case ValueType::I16:
      return "i16";
    case ValueType::U32:
      return "u32";
    case ValueType::I32:
      return "i32";
    case ValueType::String:
      return "string";
  }
  return "u16";
}

// Builds the JSON by hand, so separators are set between members explicitly. Order and spelling
// must not change: the text is hashed, and a moved member would give the same charger another
// binding.
void put_profile(std::string& out, const charger_adapters::ChargerProfile& profile) {
  out += '{';
  put_key(out, "id");
  put_text(out, profile.id);
  out += ',';
  put_key(out, "name");
  put_text(out, profile.name);
  out += ',';
  put_key(out, "port");
  put_number(out, profile.port);
  out += ',';
  put_key(out, "status_mapping");
  out += '[';
  for (std::size_t i = 0; i < profile.status_mapping.size(); ++i) {
    if (i > 0) out += ',';
    const auto& m = profile.status_mapping[i];
    out += '{';
    put_key(out, "charger_status");
    put_text(out, m.charger_status);
    out += ',';
    put_key(out, "victron_status");
    put_number(out, static_cast<unsigned>(m.status));
    out += '}';
  }
  out += "],";
  put_key(out, "data_points");
  out += '{';
  const auto& names = charger_adapters::point_register_names();
  for (std::size_t i = 0; i < charger_adapters::kPointCount; ++i) {
    if (i > 0) out += ',';
    const auto& p = profile.points[i];
    put_key(out, names[i]);
    out += '{';
    put_key(out, "slave_id");
    put_number(out, static_cast<unsigned>(p.unit_id));
    out += ',';
    put_key(out, "address");
    put_number(out, p.address);
    out += ',';
    put_key(out, "count");
    put_number(out, p.count);
    out += ',';
    put_key(out, "type");
    put_text(out, value_type_name(p.value_type));
    // The scale is left out for an unscaled point. A non-finite scale becomes null, since JSON has
    // no form for infinity or NaN.
    if (p.scaled) {
      out += ',';
      put_key(out, "scale");
      out += std::isfinite(p.scale) ? float_json(p.scale) : std::string("null");
    }
    out += '}';
  }
  out += "}}";
}

// The connection part of the document; false for an integration without a
// binding.
bool put_connection(std::string& out, const DriverRuntime& rt) {
  namespace in = config::integration;
  const auto& variant = rt.config.charger_integration.as_variant();
  // This case adds three elements to the array the caller has opened, the others one object. The
  // missing profile is noticed before anything is appended.
  if (std::holds_alternative<in::Alfen>(variant)) {
    if (!rt.charger_profile) return false;
    put_text(out, rt.config.modbus.ip);
    out += ',';
    put_number(out, rt.config.modbus.port);
    out += ',';
    put_profile(out, *rt.charger_profile);
    return true;
  }
  if (const auto* k = std::get_if<in::KebaModbus>(&variant)) {
    out += R"({"type":"keba_modbus","host":)";
    put_text(out, k->host);
    out += R"(,"port":)";
    put_number(out, k->port);
    out += R"(,"timeout_ms":)";
    put_number(out, k->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, k->stale_after_ms);
    out += '}';
    return true;
  }
  if (const auto* w = std::get_if<in::WarpHttp>(&variant)) {
    // The password is no part of the installation's identity, and its
    // unsalted digest would let a weak password be guessed offline.
    out += R"({"type":"warp_http","url":)";
    put_text(out, w->url);
    out += R"(,"username":)";
    put_text(out, w->username);
    out += R"(,"meter_index":)";
    put_number(out, static_cast<unsigned>(w->meter_index));
    out += R"(,"timeout_ms":)";
    put_number(out, w->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, w->stale_after_ms);
    out += '}';
    return true;
  }
  if (const auto* g = std::get_if<in::GoeHttp>(&variant)) {
    out += R"({"type":"goe_http","url":)";
    put_text(out, g->url);
    out += R"(,"timeout_ms":)";
    put_number(out, g->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, g->stale_after_ms);
    out += '}';
    return true;
  }
  if (const auto* p = std::get_if<in::PeblarModbus>(&variant)) {
    out += R"({"type":"peblar_modbus","host":)";
    put_text(out, p->host);
    out += R"(,"port":)";
    put_number(out, p->port);
    out += R"(,"unit_id":)";
    put_number(out, static_cast<unsigned>(p->unit_id));
    out += R"(,"timeout_ms":)";
    put_number(out, p->timeout_ms);
    out += R"(,"stale_after_ms":)";
    put_number(out, p->stale_after_ms);
    out += '}';
    return true;
  }
  return false;  // Dummy, the clouds, Bender, the retired Peblar HTTP
}

std::optional<std::string_view> trimmed_identity_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = config::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> phase_verification_document(const DriverRuntime& rt,
                                                       const ports::ChargerIdentity& identity) {
  if (!rt.config.evcs.phase_switch.multiple_relay_charging || rt.config.controls.single_phase_only) {
    return std::nullopt;
  }
  const auto product = trimmed_identity_text(identity.model);
  const auto firmware = trimmed_identity_text(identity.firmware);
  const auto serial = trimmed_identity_text(identity.serial);
  if (!product || !firmware || !serial) return std::nullopt;
  // The text starts with a version mark, then the connection and the three identity texts in a
  // fixed order; a new firmware version therefore gives a new binding, and the saved one no longer
  // equals it.
  std::string doc = "[";
  put_text(doc, "phase-verification-v1");
  doc += ',';
  if (!put_connection(doc, rt)) return std::nullopt;
  for (auto text : {*product, *firmware, *serial}) {
    doc += ',';
    put_text(doc, text);
  }
  doc += ']';
  return doc;
}

std::optional<std::string> phase_verification_binding(const DriverRuntime& rt,
                                                      const ports::ChargerIdentity& identity) {
  auto doc = phase_verification_document(rt, identity);
  if (!doc) return std::nullopt;
  return sha256_hex(*doc);
}

void record_phase_verification(DriverRuntime& rt) {
  const auto& id = rt.identity;
  if (!id.model || !id.firmware || !id.serial || !rt.identity_complete || !rt.phase_support_confirmed) return;
  auto binding = phase_verification_binding(rt, id);
  if (!binding) return;
  // A saved value of another version is replaced even if its binding is equal; the same version
  // and binding send no event.
  if (rt.phase_verification && rt.phase_verification->version == 1 &&
      rt.phase_verification->binding == *binding) {
    return;
  }
  rt.phase_verification = PhaseVerification{1, std::move(*binding)};
  send_driver_event(rt.event_tx, event::PhaseVerification{rt.phase_verification});
  logging::log_info(rt.log, "Recorded verified 1P/3P switching for this charger and installation");
}

void clear_phase_verification(DriverRuntime& rt, std::string_view reason) {
  // Runs whether or not a proof was saved: support goes to 2 and GX control is released. The event
  // goes out when a saved proof is really removed, so repeated failures do not repeat it.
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

// --- the idle check

boost::asio::awaitable<void> run_idle_phase_check_if_due(DriverRuntime& rt,
                                                         const ports::ChargerTelemetry& t) {
  if (idle_phase_check_due(rt, t, true)) co_await run_idle_phase_check(rt);
}

boost::asio::awaitable<void> run_idle_phase_check(DriverRuntime& rt) {
  const std::uint8_t a = rt.applied_phases == 1 ? 1 : 3;
  const std::uint8_t o = a == 1 ? 3 : 1;
  const auto line =
      fmt::format("Checking phase switching while the charger is idle: {}P to {}P and back", a, o);
  if (rt.last_check_failure) {
    logging::log_debug(rt.log, line);
  } else {
    logging::log_info(rt.log, line);
  }
  // Both writes go out in switch mode, but their outcomes are judged here and not by
  // conclude_phase_write. applied_phases thus stays on the starting count during the check.
  const auto first = co_await write_phases_to_charger(plan_phase_write(rt, o, kPhaseWriteSwitch, 0));
  if (first.report.write_rejected) {
    // The clearing can set support to 2, so the refusal is written after it. Nothing was switched,
    // and no write back is needed.
    fail_phase_check_and_clear(
        rt, fmt::format("the charger refused the phase change. {}", phase_switch_guidance_text(rt)));
    rt.phase_support = 0;
    co_return;
  }
  // The charger took the write and stayed where it was, so it needs no way back. This counts as a
  // failure towards the limit of 3.
  if (first.report.write_succeeded && first.report.reported_phases == a) {
    fail_phase_check_and_clear(rt, fmt::format("the charger stayed on {}P after the write to {}P", a, o));
    stop_phase_switching_after_failures(rt);
    co_return;
  }
  // Written even when the first write is unconfirmed: the charger may have switched without saying
  // so, and it has to end on its starting count.
  const auto back = co_await write_phases_to_charger(plan_phase_write(rt, a, kPhaseWriteSwitch, 0));
  if (first.report.verified && back.report.verified) {
    confirm_phase_check(rt);
  } else if (back.report.verified) {
    fail_phase_check(rt,
                     fmt::format("the write to {}P was not confirmed: {}", o, error_detail(first.report)));
  } else {
    fail_phase_switch_back(rt, back, a);
  }
}

// Closing dots are cut off because the reason is put inside a sentence, and the cut text is what
// the next failure is compared with. The next check waits 300 s.
void fail_phase_check(DriverRuntime& rt, std::string reason) {
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  rt.idle_check_not_before = rt.now() + kIdleCheckRetry;
  const auto line = fmt::format(
      "Phase switching check did not pass: {}. Corvane checks again in {} minutes while the charger is idle",
      reason, std::chrono::duration_cast<std::chrono::minutes>(kIdleCheckRetry).count());
  if (rt.last_check_failure == reason) {
    logging::log_debug(rt.log, line);
  } else {
    logging::log_warn(rt.log, line);
  }
  rt.last_check_failure = std::move(reason);
}

void fail_phase_check_and_clear(DriverRuntime& rt, std::string reason) {
  // Clearing also releases GX control, so it is left out when there is no proof to withdraw.
  if (rt.phase_support_confirmed || rt.phase_verification) {
    clear_phase_verification(rt, "the phase switching check did not pass");
  }
  fail_phase_check(rt, std::move(reason));
}

void fail_phase_switch_back(DriverRuntime& rt, const PhaseWriteOutcome& outcome, std::uint8_t before) {
  const auto& reported = outcome.report.reported_phases;
  const bool known = reported && known_phases(*reported);
  // The reported count is taken over even though it may be the wrong one: from 1, a charger left
  // on 3 is stored as 3. Without a usable report the count becomes 0, unknown, and a settle
  // deadline of one poll is set.
  if (known) {
    rt.applied_phases = *reported;
  } else {
    rt.applied_phases = 0;
    rt.settle_deadline = one_poll_from_now(rt);
  }
  const auto state = known ? fmt::format("is on {}P", *reported) : std::string("its phases are unknown");
  fail_phase_check(rt, fmt::format("the charger could not be switched back to {}P and {}: {}", before, state,
                                   error_detail(outcome.report)));
}

void confirm_phase_check(DriverRuntime& rt) {
  // Read before the resets, which can change it to available; it picks the log text.
  const auto before = phase_switching_availability(rt);
  rt.phase_support_confirmed = true;
  rt.phase_support = 1;
  rt.phase_failures = 0;
  rt.phase_retry_not_before.reset();
  rt.phase_stop_unconfirmed = false;
  rt.idle_check_not_before.reset();
  rt.last_check_failure.reset();
  record_phase_verification(rt);
  logging::log_info(rt.log,
                    before == kPhaseSwitchingAvailable
                        ? "Phase switching checked: the charger switches between 1 and 3 phases"
                        : "Phase switching checked: the charger switches between 1 and 3 phases again; "
                          "Corvane switches phases as the settings ask");
}

// --- phase commands

std::variant<std::string, std::uint8_t> describe_phase_write_outcome(const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  // Rejection comes first and gives a code, so callers can answer it apart from the texts. A wrong
  // count is named before a read-back error; target 1 with a reported 3 gives "the charger reports
  // 3P after the write to 1P".
  if (r.write_rejected) return kPhaseRefusalRejected;
  if (r.write_succeeded) {
    if (!r.verified && r.reported_phases) {
      return fmt::format("the charger reports {}P after the write to {}P", *r.reported_phases,
                         outcome.target_phases);
    }
    if (r.readback_error) return fmt::format("the phase read-back failed: {}", *r.readback_error);
    if (r.verified) return std::string("the charger did not accept the phase change");
    return std::string("the charger reports no phase setting after the write");
  }
  return r.write_error ? *r.write_error : std::string("no error detail");
}

std::string explain_phase_switching_reason(const DriverRuntime& rt, std::string_view reason) {
  const auto caps = driver_capabilities(rt);
  if (caps.phase_switching == ports::CapabilitySupport::Unsupported) return std::string(reason);
  return fmt::format(
      "{}. {}", reason,
      caps.phase_switch_guidance ? std::string_view(*caps.phase_switch_guidance) : kDefaultGuidance);
}

std::string phase_switching_unavailable_reason(const DriverRuntime& rt, std::uint8_t code) {
  if (!rt.adapter) return "no charger is connected";
  if (rt.adapter->capabilities().phase_switching == ports::CapabilitySupport::Unsupported) {
    return "this charger integration does not support phase switching";
  }
  if (code == kPhaseRefusalOff) {
    return explain_phase_switching_reason(
        rt, "phase switching is off after the charger refused an earlier change");
  }
  return explain_phase_switching_reason(rt,
                                        "the charger refused the phase change, so phase switching is off");
}

boost::asio::awaitable<PhaseCommandOutcome> apply_phase_command(DriverRuntime& rt, std::uint8_t requested) {
  // Taken before the desired count changes, since an unknown applied count falls back to it. With
  // 0 applied, desired 3 and a request for 1, a deferred answer still says 3.
  const std::uint8_t effective_before = present_phases(rt);
  if (requested != rt.desired_phases) {
    logging::log_info(rt.log, fmt::format("Desired phases changed: {} -> {}", rt.desired_phases, requested));
    rt.phase_support = 2;
    send_driver_event(rt.event_tx, event::DesiredPhases{requested});
  }
  if (rt.stop_wait) cancel_phase_switch(rt);
  rt.stop_wait = false;
  rt.stop_wait_since.reset();
  rt.last_probe_failure.reset();
  rt.desired_phases = requested;

  PhaseCommandOutcome out;
  out.requested_phases = requested;
  // Here outcome is 0 applied, 1 deferred, 2 refused, and applied is 0 no, 1 yes, 2 not known yet.
  auto deferred = [&](std::string message) {
    out.outcome = 1;
    out.applied = 2;
    out.message = std::move(message);
    out.effective_phases = effective_before;
  };
  auto refused = [&](std::string message) {
    out.outcome = 2;
    out.applied = 0;
    out.message = std::move(message);
    out.effective_phases = effective_before;
  };

  if (rt.mode == ChargingMode::Auto) {
    deferred("Saved for Manual and Scheduled; Auto uses the Auto mode phase");
    increment_revision(rt);
    co_return out;
  }

  // A request of 2 is carried out as 1. A matching count is not accepted while a settle deadline
  // is set.
  const std::uint8_t v = requested < 3 ? 1 : 3;
  bool applied = rt.applied_phases == v && !rt.settle_deadline;
  // Why it did not apply: a refusal code or the text of a failed write.
  std::optional<std::variant<std::string, std::uint8_t>> failure;
  if (!applied) {
    const bool charging = rt.applied_current > kCurrentEpsilon || rt.evcs_status == 2;
    bool do_switch = false;
    // The order of these tests picks the reason given. A refusal comes first, and charging is
    // tested before a write is planned, so the relays do not move under load.
    if (rt.phase_support == 0) {
      logging::log_warn(rt.log,
                        "Skipping phase change because phase switching support probe previously failed");
      failure = kPhaseRefusalOff;
    } else if (!rt.adapter) {
      failure = kPhaseRefusalRejected;
    } else if (charging) {
      failure = kPhaseRefusalCharging;
    } else if (rt.phase_support == 1) {
      do_switch = true;
    } else {
      std::optional<std::uint8_t> present;
      // The probe needs a count to write back unchanged. If it is unknown the charger is asked; an
      // error and an empty answer both end as kPhaseRefusalUnknown.
      if (known_phases(rt.applied_phases)) {
        present = rt.applied_phases;
      } else {
        auto adapter = rt.adapter;
        auto read = co_await adapter->read_phases();
        if (!read) {
          logging::log_warn(rt.log,
                            fmt::format("Failed to read current phase configuration before phase support "
                                        "probe: {}",
                                        read.error()));
          failure = kPhaseRefusalUnknown;
        } else if (!*read) {
          failure = kPhaseRefusalUnknown;
        } else {
          rt.applied_phases = **read;
          present = **read;
        }
      }
      if (present && *present == v) {
        applied = true;
      } else if (present) {
        // Writes the present count with the wanted one as follow-up. Success arms a switch, but
        // the command goes on to write directly, and conclude_switch then disarms it.
        const auto probe =
            co_await write_phases_to_charger(plan_phase_write(rt, *present, kPhaseWriteProbe, v));
        if (conclude_phase_write(rt, probe)) {
          do_switch = true;
        } else {
          failure = describe_phase_write_outcome(probe);
        }
      }
    }
    if (do_switch) {
      const auto written = co_await write_phases_to_charger(plan_phase_write(rt, v, kPhaseWriteSwitch, 0));
      if (conclude_phase_write(rt, written)) {
        applied = true;
      } else {
        failure = describe_phase_write_outcome(written);
      }
    }
  }

  if (applied) {
    out.outcome = 0;
    out.applied = 1;
    out.message.reset();
    out.effective_phases = present_phases(rt);
  } else if (failure) {
    // Decided after the writes, from the state they left. Under GX control advance_phase_switch
    // does nothing, so an armed switch would not move.
    const bool can_retry = known_phases(rt.applied_phases) && !rt.external_control.active();
    if (const auto* text = std::get_if<std::string>(&*failure)) {
      if (can_retry) {
        deferred(fmt::format("Phase change not applied yet: {}", *text));
        begin_phase_switch(rt, rt.desired_phases);
      } else {
        refused(fmt::format("Phase change not applied: {}", *text));
      }
    } else {
      const auto code = std::get<std::uint8_t>(*failure);
      // The running charge is a passing obstacle: the switch sequence waits for it to stop and
      // then makes the change.
      if (code == kPhaseRefusalCharging && can_retry) {
        begin_phase_switch(rt, rt.desired_phases);
        deferred("Phase change will apply when charging has stopped");
      } else if (code == kPhaseRefusalCharging) {
        const bool unknown = !known_phases(rt.applied_phases);
        const std::string reason =
            unknown ? "the charger's current phase setting is unknown"
                    : "Corvane does not retry phase changes on its own while the GX device "
                      "controls Auto";
        auto s = fmt::format(
            "the charger is charging and {}, so the change cannot be retried automatically. Stop charging "
            "and "
            "repeat the phase command",
            reason);
        if (unknown) s = explain_phase_switching_reason(rt, s);
        logging::log_warn(rt.log, fmt::format("Phase change not applied: {}", s));
        refused(fmt::format("Phase change not applied: {}", s));
      } else if (code == kPhaseRefusalUnknown) {
        const auto s = explain_phase_switching_reason(rt, "the charger's current phase setting is unknown");
        logging::log_warn(rt.log, fmt::format("Phase change not applied: {}", s));
        refused(fmt::format("Phase change not applied: {}", s));
      } else {
        refused(fmt::format("Phase change not applied: {}", phase_switching_unavailable_reason(rt, code)));
      }
    }
  }
  increment_revision(rt);
  co_return out;
}

// --- single-phase installations

boost::asio::awaitable<PhaseCommandOutcome> request_single_phase_verification(DriverRuntime& rt,
                                                                              std::uint8_t requested) {
  PhaseCommandOutcome out;
  out.requested_phases = requested;
  const std::uint8_t effective = rt.control_ready ? rt.applied_phases : 0;
  if (requested != 1) {
    out.outcome = 2;
    out.applied = 0;
    out.message = "Single-phase only installation: 3-phase charging is not permitted";
    out.effective_phases = effective;
    co_return out;
  }
  if (rt.single_phase_valid_until && rt.now() < *rt.single_phase_valid_until) {
    out.outcome = 0;
    out.applied = 1;
    out.effective_phases = 1;
    co_return out;
  }
  // Starts from the beginning with the full number of attempts and the block lifted. The charger
  // is not written to here; the outcome stays open until a fresh confirmation.
  rt.single_phase_attempts = 0;
  rt.single_phase_retry_at.reset();
  rt.single_phase_settle_since.reset();
  rt.single_phase_stop_written = false;
  rt.single_phase_blocked = false;
  rt.single_phase_state = 0;  // waiting_for_zero
  logging::log_info(rt.log,
                    "Single-phase verification requested again; holding current at zero until fresh phase "
                    "confirmation");
  increment_revision(rt);
  out.outcome = 1;
  out.applied = 2;
  out.message = "Waiting for the charger to confirm 1 phase";
  out.effective_phases = effective;
  co_return out;
}

void confirm_single_phase(DriverRuntime& rt) {
  rt.single_phase_state = 6;  // verified
  // Expires after two polls, so it has to be renewed while it is needed.
  rt.single_phase_valid_until = two_polls_from_now(rt);
  rt.single_phase_settle_since.reset();
  rt.single_phase_stop_written = false;
  rt.single_phase_blocked = false;
  rt.single_phase_attempts = 0;
  rt.single_phase_retry_at.reset();
  rt.applied_phases = 1;
  // With a store, its value is compared too: a stored 3, or none, sends the event even when the
  // running count is already 1. Without a store the running count stands for both.
  const std::optional<std::uint32_t> stored =
      rt.stored_values ? rt.stored_values->desired_phases() : std::optional<std::uint32_t>(rt.desired_phases);
  if (stored == 1u && rt.desired_phases == 1) return;
  rt.desired_phases = 1;
  send_driver_event(rt.event_tx, event::DesiredPhases{1});
}

// Clears the sequence, the waits and the failure count. The phase counts, phase_support and the
// saved verification are not touched, so what was learned about the charger outlives the reset.
void reset_phase_switch_state(DriverRuntime& rt) {
  rt.switch_armed = false;
  rt.switch_target = 0;
  rt.switch_started_at.reset();
  rt.settle_deadline.reset();
  rt.zero_since.reset();
  rt.stop_wait = false;
  rt.stop_wait_since.reset();
  rt.write_pending = false;
  rt.write_pending_target = 0;
  rt.phase_retry_not_before.reset();
  rt.phase_failures = 0;
  rt.phase_stop_unconfirmed = false;
}

}  // namespace corvane::driver
