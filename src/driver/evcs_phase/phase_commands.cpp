// The operator's phase command and the single-phase verification of
// single-phase-only installations.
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

// --- phase commands

std::variant<std::string, std::uint8_t> describe_phase_write_outcome(const PhaseWriteOutcome& outcome) {
  const auto& r = outcome.report;
  // The order of the tests decides the answer. A rejection gives a code, the other cases a text.
  // Target 3 with a reported 1 and no verification gives "the charger reports 1P after the write
  // to 3P"; a read-back error is named when no count came back.
  if (r.write_rejected) return kPhaseRefusalRejected;
  if (r.write_succeeded) {
    if (!r.verified && r.reported_phases) {
      return fmt::format("the charger reports {}P after the write to {}P", *r.reported_phases,
                         outcome.target_phases);
    }
    if (r.readback_error) return fmt::format("the phase read-back failed: {}", *r.readback_error);
    // Reached with a verified write that the caller still treats as failed, such as a switch whose
    // report has switch_applied unset.
    if (r.verified) return std::string("the charger did not accept the phase change");
    return std::string("the charger reports no phase setting after the write");
  }
  return r.write_error ? *r.write_error : std::string("no error detail");
}

// Adds the charger's own guidance, or the default one, after a full stop, so the reason should
// come without a closing dot. An integration that cannot switch gets the bare reason, since advice
// on settings would not help.
std::string explain_phase_switching_reason(const DriverRuntime& rt, std::string_view reason) {
  const auto caps = driver_capabilities(rt);
  if (caps.phase_switching == ports::CapabilitySupport::Unsupported) return std::string(reason);
  return fmt::format(
      "{}. {}", reason,
      caps.phase_switch_guidance ? std::string_view(*caps.phase_switch_guidance) : phase_detail::kDefaultGuidance);
}

// The missing adapter is tested first, since the next test reads its capabilities. After those two
// the code tells an earlier refusal (kPhaseRefusalOff) from a refusal of this very change.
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

namespace {

// Why a phase change did not apply: a refusal code or the text of a failed
// write.
using PhaseFailure = std::variant<std::string, std::uint8_t>;

// Where an attempt to reach a phase count ended.
struct PhaseAttempt {
  bool applied = false;
  std::optional<PhaseFailure> failure;
};

PhaseAttempt phases_applied() {
  return PhaseAttempt{true, std::nullopt};
}

PhaseAttempt phases_failed(PhaseFailure failure) {
  return PhaseAttempt{false, std::move(failure)};
}

// The new desired count: its log line and event, and the end of a switch
// waiting for charging to stop.
void take_desired_phases(DriverRuntime& rt, std::uint8_t requested) {
  // A new count reopens the question of support: after an earlier refusal, phase_support goes back
  // to Unproven and the next attempt probes again. Repeating the same count leaves a Refused state
  // in place.
  if (requested != rt.desired_phases) {
    logging::log_info(rt.log, fmt::format("Desired phases changed: {} -> {}", rt.desired_phases, requested));
    rt.phase_support = PhaseSupport::Unproven;
    send_driver_event(rt.event_tx, persistence::event::DesiredPhases{requested});
  }
  // The waiting switch still aims at the old count, so it is cancelled before the new one is
  // stored.
  if (rt.switching.stop_wait) cancel_phase_switch(rt);
  rt.switching.end_stop_wait();
  rt.last_probe_failure.reset();
  rt.desired_phases = requested;
}

boost::asio::awaitable<PhaseAttempt> write_phase_switch(DriverRuntime& rt, std::uint8_t target) {
  const auto written = co_await write_phases_to_charger(plan_phase_write(rt, target, kPhaseWriteSwitch, 0));
  if (conclude_phase_write(rt, written)) co_return phases_applied();
  co_return phases_failed(describe_phase_write_outcome(written));
}

// The charger's phase count before a probe: the applied count when known,
// else the charger's answer; none when it gives none.
boost::asio::awaitable<std::optional<std::uint8_t>> present_phases_for_probe(DriverRuntime& rt) {
  if (one_or_three(rt.applied_phases)) co_return to_count(rt.applied_phases);
  auto adapter = rt.adapter;
  auto read = co_await adapter->read_phases();
  if (!read) {
    logging::log_warn(rt.log, fmt::format("Failed to read current phase configuration before phase support "
                                          "probe: {}",
                                          read.error()));
    co_return std::nullopt;
  }
  if (!*read) co_return std::nullopt;
  // The answer is stored, so later steps, such as the retry decision in apply_phase_command, see a
  // known count.
  rt.applied_phases = applied_phases_from_count(**read);
  co_return **read;
}

// Support not yet proven: a probe write of the present count proves it, then
// the switch follows.
boost::asio::awaitable<PhaseAttempt> probe_then_switch(DriverRuntime& rt, std::uint8_t target) {
  const auto present = co_await present_phases_for_probe(rt);
  if (!present) co_return phases_failed(kPhaseRefusalUnknown);
  // The charger is already there, so neither probe nor switch is written and support stays
  // unproven.
  if (*present == target) co_return phases_applied();
  // With 1 present and 3 wanted, this writes 1 and carries 3 as the follow-up. A good probe arms a
  // switch to 3; the direct write below then reaches it, and concluding that write disarms the
  // switch.
  const auto probe =
      co_await write_phases_to_charger(plan_phase_write(rt, *present, kPhaseWriteProbe, target));
  if (!conclude_phase_write(rt, probe)) co_return phases_failed(describe_phase_write_outcome(probe));
  co_return co_await write_phase_switch(rt, target);
}

boost::asio::awaitable<PhaseAttempt> reach_phases(DriverRuntime& rt, std::uint8_t target) {
  // While a settle deadline is set, a matching count is not yet taken as reached.
  if (to_count(rt.applied_phases) == target && !rt.switching.settle_deadline) co_return phases_applied();
  // The tests run from lasting to passing reasons: refused support, no adapter, no vehicle,
  // charging. The first that holds names the failure, and none of them touches the charger.
  if (rt.phase_support == PhaseSupport::Refused) {
    logging::log_warn(rt.log,
                      "Skipping phase change because phase switching support probe previously failed");
    co_return phases_failed(kPhaseRefusalOff);
  }
  if (!rt.adapter) co_return phases_failed(kPhaseRefusalRejected);
  // A switch runs only with a vehicle there, whatever the current offered.
  if (no_vehicle_connected(rt)) co_return phases_failed(kPhaseRefusalNoVehicle);
  // Either sign is enough, current offered above the smallest step or the status, so a switch does
  // not start under load.
  if (rt.applied_current > phase_detail::kCurrentEpsilon || rt.evcs_status == EvcsStatus::Charging)
    co_return phases_failed(kPhaseRefusalCharging);
  if (rt.phase_support == PhaseSupport::Proven) co_return co_await write_phase_switch(rt, target);
  co_return co_await probe_then_switch(rt, target);
}

void set_outcome(PhaseCommandOutcome& out, PhaseCommandResult result, PhaseApplied applied,
                 std::optional<std::string> message, std::uint8_t effective) {
  out.outcome = result;
  out.applied = applied;
  out.message = std::move(message);
  out.effective_phases = effective;
}

void defer(PhaseCommandOutcome& out, std::string message, std::uint8_t effective) {
  set_outcome(out, PhaseCommandResult::Deferred, PhaseApplied::NotKnownYet, std::move(message), effective);
}

void refuse(PhaseCommandOutcome& out, std::string message, std::uint8_t effective) {
  set_outcome(out, PhaseCommandResult::Refused, PhaseApplied::No, std::move(message), effective);
}

// A refusal that is also logged.
void refuse_logged(DriverRuntime& rt, PhaseCommandOutcome& out, const std::string& why,
                   std::uint8_t effective) {
  const auto message = fmt::format("Phase change not applied: {}", why);
  logging::log_warn(rt.log, message);
  refuse(out, message, effective);
}

// Called when a retry is ruled out, which happens for two reasons: the phase count is unknown, or
// GX control is active. A known count therefore means the second. Guidance is added for the
// unknown count alone, where the charger's settings may matter.
std::string charging_refusal_reason(const DriverRuntime& rt) {
  const bool unknown = !one_or_three(rt.applied_phases);
  const std::string reason = unknown ? "the charger's current phase setting is unknown"
                                     : "Corvane does not retry phase changes on its own while the GX device "
                                       "controls Auto";
  auto s = fmt::format(
      "the charger is charging and {}, so the change cannot be retried automatically. Stop charging and "
      "repeat the phase command",
      reason);
  return unknown ? explain_phase_switching_reason(rt, s) : s;
}

// A failed write: retried by the switch sequence where it can be.
void conclude_failed_write(DriverRuntime& rt, PhaseCommandOutcome& out, const std::string& text,
                           bool can_retry, std::uint8_t effective) {
  // With a retry, the desired count is armed and the answer says "not applied yet"; the switch
  // sequence then stops charging and tries again. Without one, the answer is final and the wish
  // stays in desired_phases.
  if (!can_retry) return refuse(out, fmt::format("Phase change not applied: {}", text), effective);
  defer(out, fmt::format("Phase change not applied yet: {}", text), effective);
  begin_phase_switch(rt, rt.desired_phases);
}

void conclude_refusal_code(DriverRuntime& rt, PhaseCommandOutcome& out, std::uint8_t code, bool can_retry,
                           std::uint8_t effective) {
  if (code == kPhaseRefusalNoVehicle && can_retry) {
    // The wish is kept: the poll arms the switch at the plug-in (and
    // begin_phase_switch, which arms nothing without a vehicle, says so).
    begin_phase_switch(rt, rt.desired_phases);
    return defer(out, std::string(kPhaseChangeAtPlugIn), effective);
  }
  // Without a vehicle nothing charges: what keeps the change from waiting
  // for the plug-in is the unknown phase setting (or GX control, as while
  // charging).
  if (code == kPhaseRefusalNoVehicle) {
    // With GX control active and 3P applied, the code becomes kPhaseRefusalCharging and ends in
    // charging_refusal_reason; with the count unknown it ends in the unknown-setting refusal.
    code = one_or_three(rt.applied_phases) ? kPhaseRefusalCharging : kPhaseRefusalUnknown;
  }
  if (code == kPhaseRefusalCharging && can_retry) {
    begin_phase_switch(rt, rt.desired_phases);
    return defer(out, "Phase change will apply when charging has stopped", effective);
  }
  if (code == kPhaseRefusalCharging) return refuse_logged(rt, out, charging_refusal_reason(rt), effective);
  if (code == kPhaseRefusalUnknown) {
    return refuse_logged(rt, out,
                         explain_phase_switching_reason(rt, "the charger's current phase setting is unknown"),
                         effective);
  }
  // What is left are kPhaseRefusalOff and kPhaseRefusalRejected, which no waiting can cure, so
  // nothing is armed.
  refuse(out, fmt::format("Phase change not applied: {}", phase_switching_unavailable_reason(rt, code)),
         effective);
}

}  // namespace

boost::asio::awaitable<PhaseCommandOutcome> apply_phase_command(DriverRuntime& rt, std::uint8_t requested) {
  // Read before take_desired_phases: with the applied count unknown, the present count falls back
  // to the desired one. A desired 3 changed to 1 would otherwise be reported as 1 before anything
  // was switched.
  const std::uint8_t effective_before = phase_detail::present_phases(rt);
  take_desired_phases(rt, requested);
  PhaseCommandOutcome out;
  out.requested_phases = requested;
  if (rt.mode == persistence::ChargingMode::Auto) {
    defer(out, "Saved for Manual and Scheduled; Auto uses the Auto mode phase", effective_before);
    increment_revision(rt);
    co_return out;
  }
  // The target is 1 or 3, so a request of 2 is written as 1, while desired_phases keeps the 2.
  const auto attempt = co_await reach_phases(rt, requested < 3 ? 1 : 3);
  if (attempt.applied) {
    set_outcome(out, PhaseCommandResult::Applied, PhaseApplied::Yes, std::nullopt,
                phase_detail::present_phases(rt));
  } else if (attempt.failure) {
    // Taken after the attempt, since the probe may just have learned the count and GX control may
    // have changed during the waits.
    const bool can_retry = one_or_three(rt.applied_phases) && !rt.external_control.active();
    if (const auto* text = std::get_if<std::string>(&*attempt.failure)) {
      conclude_failed_write(rt, out, *text, can_retry, effective_before);
    } else {
      conclude_refusal_code(rt, out, std::get<std::uint8_t>(*attempt.failure), can_retry, effective_before);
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
  const std::uint8_t effective = rt.control_ready ? to_count(rt.applied_phases) : 0;
  if (requested != 1) {
    out.outcome = PhaseCommandResult::Refused;
    out.applied = PhaseApplied::No;
    out.message = "Single-phase only installation: 3-phase charging is not permitted";
    out.effective_phases = effective;
    co_return out;
  }
  // A confirmation that still holds answers at once, without a new round. confirm_single_phase
  // grants it for two polls: 10 s at a poll interval of 5000 ms.
  if (rt.single_phase.valid_until && rt.now() < *rt.single_phase.valid_until) {
    out.outcome = PhaseCommandResult::Applied;
    out.applied = PhaseApplied::Yes;
    out.effective_phases = 1;
    co_return out;
  }
  // The whole attempt starts over, with the full number of retries and without a block or waiting
  // time. No write happens here; the state WaitingForZero leaves that to later steps.
  rt.single_phase.attempts = 0;
  rt.single_phase.retry_at.reset();
  rt.single_phase.settle_since.reset();
  rt.single_phase.stop_written = false;
  rt.single_phase.blocked = false;
  rt.single_phase.state = SinglePhaseState::WaitingForZero;
  logging::log_info(rt.log,
                    "Single-phase verification requested again; holding current at zero until fresh phase "
                    "confirmation");
  increment_revision(rt);
  out.outcome = PhaseCommandResult::Deferred;
  out.applied = PhaseApplied::NotKnownYet;
  out.message = "Waiting for the charger to confirm 1 phase";
  out.effective_phases = effective;
  co_return out;
}

// The deadline makes the confirmation expire by itself unless it is renewed within two polls.
void confirm_single_phase(DriverRuntime& rt) {
  rt.single_phase.state = SinglePhaseState::Verified;
  rt.single_phase.valid_until = phase_detail::two_polls_from_now(rt);
  rt.single_phase.settle_since.reset();
  rt.single_phase.stop_written = false;
  rt.single_phase.blocked = false;
  rt.single_phase.attempts = 0;
  rt.single_phase.retry_at.reset();
  rt.applied_phases = AppliedPhases::One;
  // Compares with the stored value where there is a store. A stored 3 beside a running 1 still
  // sends the event, and so does a store without a value, so both end up at 1.
  const std::optional<std::uint32_t> stored =
      rt.stored_values ? rt.stored_values->desired_phases() : std::optional<std::uint32_t>(rt.desired_phases);
  if (stored == 1u && rt.desired_phases == 1) return;
  rt.desired_phases = 1;
  send_driver_event(rt.event_tx, persistence::event::DesiredPhases{1});
}

}  // namespace corvane::driver
