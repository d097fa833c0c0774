// Coded states of phase switching and of the single-phase verification.
// Each enum keeps the number it has on the wire; the functions beside it
// are the only places where a state turns into its number or text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::driver {

// What the driver knows of the charger's support for phase switching.
enum class PhaseSupport : std::uint8_t {
  Refused = 0,   // the charger refused a phase change or the support probe; switching is off
  Proven = 1,    // a phase change went through
  Unproven = 2,  // a support probe comes before the next switch
};

// Whether phase switching is available now, and if not, why not.
enum class PhaseAvailability : std::uint8_t {
  Off = 0,              // multiple-relay charging is off
  SinglePhaseOnly = 1,  // the installation is single-phase
  Unsupported = 2,      // the capabilities mark phase switching as unsupported
  Refused = 3,          // the charger refused a phase change or the support probe
  Failed = 4,           // three phase changes in a row did not complete
  StopUnconfirmed = 5,  // as Failed, the last one abandoned for want of a confirmed stop
  Available = 255,
};

// The name the status document gives the reason; none while available.
constexpr std::optional<std::string_view> blocked_by_text(PhaseAvailability a) {
  switch (a) {
    case PhaseAvailability::Off:
      return "off";
    case PhaseAvailability::SinglePhaseOnly:
      return "single_phase_only";
    case PhaseAvailability::Unsupported:
      return "unsupported";
    case PhaseAvailability::Refused:
      return "refused";
    case PhaseAvailability::Failed:
      return "failed";
    case PhaseAvailability::StopUnconfirmed:
      return "stop_unconfirmed";
    case PhaseAvailability::Available:
      break;
  }
  return std::nullopt;
}

// The three-phase restore after a charger reset.
enum class Restore3p : std::uint8_t {
  Due = 0,        // a restore is due
  Attempted = 1,  // a phase change to three phases was asked for
  NothingToDo = 2,
};

// The steps of the single-phase verification. Rejected appears only in the
// snapshot (the last attempt failed in a way a retry will not mend).
enum class SinglePhaseState : std::uint8_t {
  WaitingForZero = 0,
  WaitingForStopped = 1,
  Settling = 2,
  WaitingForPhase = 3,
  Retry = 4,
  Rejected = 5,
  Verified = 6,
};

constexpr std::string_view to_text(SinglePhaseState s) {
  switch (s) {
    case SinglePhaseState::WaitingForZero:
      return "waiting_for_zero";
    case SinglePhaseState::WaitingForStopped:
      return "waiting_for_stopped";
    case SinglePhaseState::Settling:
      return "settling";
    case SinglePhaseState::WaitingForPhase:
      return "waiting_for_phase";
    case SinglePhaseState::Retry:
      return "retry";
    case SinglePhaseState::Rejected:
      return "rejected";
    case SinglePhaseState::Verified:
      break;
  }
  return "verified";
}

// The answer to a phase command: what happened to it.
enum class PhaseCommandResult : std::uint8_t { Applied = 0, Deferred = 1, Refused = 2 };

// The web answer's "command_status": "applied", "deferred" or "failed".
constexpr std::string_view to_text(PhaseCommandResult r) {
  switch (r) {
    case PhaseCommandResult::Applied:
      return "applied";
    case PhaseCommandResult::Deferred:
      return "deferred";
    case PhaseCommandResult::Refused:
      break;
  }
  return "failed";
}

// The phase count the driver takes the charger to be on: unknown until a
// readback or a completed phase change tells. A reported count is kept as
// the charger gave it (some report two phases), so logs show what it said.
enum class AppliedPhases : std::uint8_t { Unknown = 0, One = 1, Two = 2, Three = 3 };

// From a count the charger reported or a phase change completed.
constexpr AppliedPhases applied_phases_from_count(std::uint8_t count) {
  return static_cast<AppliedPhases>(count);
}

// The count, for arithmetic and the "{}P" of log lines; 0 while unknown.
constexpr std::uint8_t to_count(AppliedPhases p) {
  return static_cast<std::uint8_t>(p);
}

// The number the support bundle and the status documents carry: 0 unknown.
constexpr std::uint8_t to_number(AppliedPhases p) {
  return to_count(p);
}

// One or three phases: a count a phase change goes from or to.
constexpr bool one_or_three(AppliedPhases p) {
  return p == AppliedPhases::One || p == AppliedPhases::Three;
}

// Whether the charger took the phase count of a phase command.
enum class PhaseApplied : std::uint8_t { No = 0, Yes = 1, NotKnownYet = 2 };

}  // namespace corvane::driver
