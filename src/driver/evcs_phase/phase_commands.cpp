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
      caps.phase_switch_guidance ? std::string_view(*caps.phase_switch_guidance) : phase_detail::kDefaultGuidance);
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
  const std::uint8_t effective_before = phase_detail::present_phases(rt);
  if (requested != rt.desired_phases) {
    logging::log_info(rt.log, fmt::format("Desired phases changed: {} -> {}", rt.desired_phases, requested));
    rt.phase_support = PhaseSupport::Unproven;
    send_driver_event(rt.event_tx, persistence::event::DesiredPhases{requested});
  }
  if (rt.switching.stop_wait) cancel_phase_switch(rt);
  rt.switching.end_stop_wait();
  rt.last_probe_failure.reset();
  rt.desired_phases = requested;

  PhaseCommandOutcome out;
  out.requested_phases = requested;
  auto deferred = [&](std::string message) {
    out.outcome = PhaseCommandResult::Deferred;
    out.applied = PhaseApplied::NotKnownYet;
    out.message = std::move(message);
    out.effective_phases = effective_before;
  };
  auto refused = [&](std::string message) {
    out.outcome = PhaseCommandResult::Refused;
    out.applied = PhaseApplied::No;
    out.message = std::move(message);
    out.effective_phases = effective_before;
  };

  if (rt.mode == persistence::ChargingMode::Auto) {
    deferred("Saved for Manual and Scheduled; Auto uses the Auto mode phase");
    increment_revision(rt);
    co_return out;
  }

  const std::uint8_t v = requested < 3 ? 1 : 3;
  bool applied = to_count(rt.applied_phases) == v && !rt.switching.settle_deadline;
  // Why it did not apply: a refusal code or the text of a failed write.
  std::optional<std::variant<std::string, std::uint8_t>> failure;
  if (!applied) {
    const bool charging =
        rt.applied_current > phase_detail::kCurrentEpsilon || rt.evcs_status == EvcsStatus::Charging;
    bool do_switch = false;
    if (rt.phase_support == PhaseSupport::Refused) {
      logging::log_warn(rt.log,
                        "Skipping phase change because phase switching support probe previously failed");
      failure = kPhaseRefusalOff;
    } else if (!rt.adapter) {
      failure = kPhaseRefusalRejected;
    } else if (charging) {
      failure = kPhaseRefusalCharging;
    } else if (rt.phase_support == PhaseSupport::Proven) {
      do_switch = true;
    } else {
      std::optional<std::uint8_t> present;
      if (one_or_three(rt.applied_phases)) {
        present = to_count(rt.applied_phases);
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
          rt.applied_phases = applied_phases_from_count(**read);
          present = **read;
        }
      }
      if (present && *present == v) {
        applied = true;
      } else if (present) {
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
    out.outcome = PhaseCommandResult::Applied;
    out.applied = PhaseApplied::Yes;
    out.message.reset();
    out.effective_phases = phase_detail::present_phases(rt);
  } else if (failure) {
    const bool can_retry = one_or_three(rt.applied_phases) && !rt.external_control.active();
    if (const auto* text = std::get_if<std::string>(&*failure)) {
      if (can_retry) {
        deferred(fmt::format("Phase change not applied yet: {}", *text));
        begin_phase_switch(rt, rt.desired_phases);
      } else {
        refused(fmt::format("Phase change not applied: {}", *text));
      }
    } else {
      const auto code = std::get<std::uint8_t>(*failure);
      if (code == kPhaseRefusalCharging && can_retry) {
        begin_phase_switch(rt, rt.desired_phases);
        deferred("Phase change will apply when charging has stopped");
      } else if (code == kPhaseRefusalCharging) {
        const bool unknown = !one_or_three(rt.applied_phases);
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
  const std::uint8_t effective = rt.control_ready ? to_count(rt.applied_phases) : 0;
  if (requested != 1) {
    out.outcome = PhaseCommandResult::Refused;
    out.applied = PhaseApplied::No;
    out.message = "Single-phase only installation: 3-phase charging is not permitted";
    out.effective_phases = effective;
    co_return out;
  }
  if (rt.single_phase.valid_until && rt.now() < *rt.single_phase.valid_until) {
    out.outcome = PhaseCommandResult::Applied;
    out.applied = PhaseApplied::Yes;
    out.effective_phases = 1;
    co_return out;
  }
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

void confirm_single_phase(DriverRuntime& rt) {
  rt.single_phase.state = SinglePhaseState::Verified;
  rt.single_phase.valid_until = phase_detail::two_polls_from_now(rt);
  rt.single_phase.settle_since.reset();
  rt.single_phase.stop_written = false;
  rt.single_phase.blocked = false;
  rt.single_phase.attempts = 0;
  rt.single_phase.retry_at.reset();
  rt.applied_phases = AppliedPhases::One;
  const std::optional<std::uint32_t> stored =
      rt.stored_values ? rt.stored_values->desired_phases() : std::optional<std::uint32_t>(rt.desired_phases);
  if (stored == 1u && rt.desired_phases == 1) return;
  rt.desired_phases = 1;
  send_driver_event(rt.event_tx, persistence::event::DesiredPhases{1});
}

}  // namespace corvane::driver
