// Switching a charger between one and three phases: whether switching is
// available, the switch sequence (stop, relay wait, write with exact
// read-back, conclusion), the proof of switching bound to this charger and
// installation with the check while the charger is idle, the phase command,
// and the single-phase verification of single-phase-only installations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "config/evcs_config.hpp"
#include "driver/phase_codes.hpp"
#include "ports/charger.hpp"
#include "runtime/watch.hpp"

namespace corvane::driver {

struct DriverRuntime;
struct EvcsPhaseBlock;

// Disarms a phase switch: the armed flag, its start and stop instants; when
// it still waited for the charger to stop, also the settle deadline and the
// planned write.
void cancel_phase_switch(DriverRuntime& rt);

// Arms a switch to `target` phases: logs "Switching to {}P...: stopping
// charging first", holds charging at zero until the charger has stopped
// (a settle deadline of one poll interval first) and voids every write
// prepared before. With no vehicle connected it arms nothing (a switch runs
// only with a vehicle there) and logs that the switch comes at the plug-in.
void begin_phase_switch(DriverRuntime& rt, std::uint8_t target);

// Arms the switch that a passed support probe was written for, as
// begin_phase_switch does but without its line: that switch was announced
// when it began.
void continue_phase_switch(DriverRuntime& rt, std::uint8_t target);

// Whether a switch may be armed, or stay armed, by what the charger reports:
// a vehicle is connected, or the reading has no status. A switch runs only
// with a vehicle there; one wanted while none is waits for the next plug-in.
bool phase_switch_may_run(const ports::ChargerTelemetry& telemetry);

// The latest reading says that no vehicle is connected.
bool no_vehicle_connected(const DriverRuntime& rt);

// Whether the driver may switch phases now, and if not, why not.
PhaseAvailability phase_switching_availability(const DriverRuntime& rt);

// The answer to a phase command.
struct PhaseCommandOutcome {
  std::optional<std::string> message;
  PhaseCommandResult outcome = PhaseCommandResult::Deferred;
  PhaseApplied applied = PhaseApplied::NotKnownYet;
  std::uint8_t requested_phases = 0;
  std::uint8_t effective_phases = 0;
};

// Kinds of phase write.
inline constexpr std::uint8_t kPhaseWriteProbe = 0;
inline constexpr std::uint8_t kPhaseWriteSwitch = 1;
inline constexpr std::uint8_t kPhaseWriteSinglePhase = 2;

// One planned phase write.
struct PhaseWriteRequest {
  ports::SharedChargerPort adapter;
  ports::PreparedWrite permit;
  float previous_current = 0.0f;  // the applied current when it was planned
  std::uint8_t mode = kPhaseWriteSwitch;
  std::uint8_t follow_up_phases = 0;  // a probe: the count to switch to after it
  std::uint8_t target_phases = 0;
  bool allowed = true;  // a target of 1, or not a single-phase-only installation
};

// What a phase write did, with the request it carried out.
struct PhaseWriteOutcome {
  ports::PhaseWriteReport report;
  float previous_current = 0.0f;
  std::uint8_t mode = kPhaseWriteSwitch;
  std::uint8_t follow_up_phases = 0;
  std::uint8_t target_phases = 0;
};

// --- availability

// The phase block of the EVCS view.
EvcsPhaseBlock build_phase_block(const DriverRuntime& rt);

// Whether the check of switching while the charger is idle is due in this
// poll (`allowed`: the poll cycle permits a probe). Keeps `idle_check_since`
// while the conditions hold and clears it as soon as one fails; the check
// comes only after `evcs.relay_switch_delay_s` whole seconds of unchanged
// idleness and not before `idle_check_not_before`.
bool idle_phase_check_due(DriverRuntime& rt, const ports::ChargerTelemetry& telemetry, bool allowed);

// The phase-switch guidance of the charger's capabilities, or the general
// advice when they carry none.
std::string phase_switch_guidance_text(const DriverRuntime& rt);

// --- the switch sequence

// The per-poll step of a switch in progress: waits for the stop (at most
// 180 s) and the relay delay, then plans the write (a support probe of the
// present count first while support is unproven). `now` is the poll's
// instant, the one its current decision and EVCS status are made at.
std::optional<PhaseWriteRequest> advance_phase_switch(DriverRuntime& rt,
                                                      const ports::ChargerTelemetry& telemetry,
                                                      ports::MonoTime now);

// A phase write of `target` for the present adapter and revision; a
// single-phase verification write expires after two poll intervals.
PhaseWriteRequest plan_phase_write(const DriverRuntime& rt, std::uint8_t target, std::uint8_t mode,
                                   std::uint8_t follow_up);

// Performs a planned phase write (the poll cycle without the driver lock).
// A write to three phases on a single-phase-only installation, a missing
// adapter and a charger without phase switching make no charger call.
boost::asio::awaitable<PhaseWriteOutcome> write_phases_to_charger(PhaseWriteRequest request);

// Books a phase write's outcome under the lock (a probe, a switch or a
// single-phase verification write); gives whether it applied.
bool conclude_phase_write(DriverRuntime& rt, const PhaseWriteOutcome& outcome);

// A phase write of the poll, under way while the poll has let go of the
// driver lock (DriverRuntime::poll_phase_write). The poll ends it with its
// outcome, or with none when it sent nothing. A holder of the lock that must
// act on the write's result (a phase command) waits for that end and books
// the write in the poll's place, and the poll, back under the lock, leaves
// it booked.
class PollPhaseWrite {
 public:
  // `gx`: the write carries out the GX's phase change.
  explicit PollPhaseWrite(bool gx) : gx_(gx) {}

  // The write ended; the first end counts. Needs no lock.
  void end(std::optional<PhaseWriteOutcome> outcome);
  // Waits for the end; its outcome. None also when the poll went away
  // without ending it.
  boost::asio::awaitable<std::optional<PhaseWriteOutcome>> ended() const;

  // Under the driver lock: books the outcome as the poll does (`changed`:
  // the revision moved on during the write, so a write its permit stopped
  // books nothing), once.
  void conclude(DriverRuntime& rt, const PhaseWriteOutcome& outcome, bool changed);
  bool concluded() const { return concluded_; }

 private:
  struct End {
    bool ended = false;
    std::optional<PhaseWriteOutcome> outcome;
  };
  bool gx_;
  bool concluded_ = false;  // under the driver lock
  runtime::watch::Sender<End> end_{End{}};
};

// Waits, holding the driver lock, for the poll's phase write under way (if
// any) and books it, so that what follows sees the phases it left.
boost::asio::awaitable<void> wait_for_poll_phase_write(DriverRuntime& rt);

// Books one failed phase change; the third in a row stops switching.
// Gives the new count of failures in a row.
std::uint8_t stop_phase_switching_after_failures(DriverRuntime& rt);

// Books the outcome of a phase change the GX asked for; anything but a
// verified write fails closed and ends GX control.
void verify_external_phase_transition(DriverRuntime& rt, const PhaseWriteOutcome& outcome);

// After the `evcs` phase settings changed from `previous`.
void apply_phase_settings(DriverRuntime& rt, const config::PhaseSwitchSettings& previous);

// For chargers that fall back to one phase when charging stops: whether the
// poll saw such a return (and took the charger as on one phase). Such a
// charger returns only when a charge ends, so a stopped charger whose
// phase read-back (`reported_phases`) still shows more than one phase has
// not returned: it was switched while no charge ran, or the return has not
// reached its registers yet.
bool note_return_to_one_phase(DriverRuntime& rt, bool charger_stopped,
                              std::optional<std::uint8_t> reported_phases);

// --- verification and the idle check

// The binding of a verification to this charger and installation: the
// SHA-256 (64 lower-case hex digits) of a compact JSON document over what
// the charger family names as its connection (for a register-map charger
// also the register map) and the trimmed identity. None when no binding can
// be formed.
std::optional<std::string> phase_verification_binding(const DriverRuntime& rt,
                                                      const ports::ChargerIdentity& identity);

// The binding document itself (what phase_verification_binding digests).
std::optional<std::string> phase_verification_document(const DriverRuntime& rt,
                                                       const ports::ChargerIdentity& identity);

// Saves a proof of switching for the present charger (once per binding).
void record_phase_verification(DriverRuntime& rt);

// Forgets the proof that phase switching works here: phase support back to
// unproven, GX control ended, and a saved verification cleared with its
// change event and the warning "Cleared saved phase-switch verification:
// {reason}".
void clear_phase_verification(DriverRuntime& rt, std::string_view reason);

// Runs the check of switching while the charger is idle when it is due: a
// write to the other phase count and back, under the driver lock. True when
// it ran.
boost::asio::awaitable<bool> run_idle_phase_check_if_due(DriverRuntime& rt,
                                                         const ports::ChargerTelemetry& telemetry);

// The idle check itself, on `applied_phases` (1 or 3).
boost::asio::awaitable<void> run_idle_phase_check(DriverRuntime& rt);

// The idle check's conclusions.
void confirm_phase_check(DriverRuntime& rt);
void fail_phase_check(DriverRuntime& rt, std::string reason);
void fail_phase_check_and_clear(DriverRuntime& rt, std::string reason);
void fail_phase_switch_back(DriverRuntime& rt, const PhaseWriteOutcome& outcome, std::uint8_t before);

// --- phase commands and single-phase installations

// The answer to a phase command that waits for a vehicle.
inline constexpr std::string_view kPhaseChangeAtPlugIn =
    "Phase change will apply when a vehicle is plugged in";

// Refusal codes of a phase command.
inline constexpr std::uint8_t kPhaseRefusalCharging = 0;
inline constexpr std::uint8_t kPhaseRefusalRejected = 1;
inline constexpr std::uint8_t kPhaseRefusalOff = 2;
inline constexpr std::uint8_t kPhaseRefusalUnknown = 3;
// No vehicle is connected: a switch waits for the plug-in.
inline constexpr std::uint8_t kPhaseRefusalNoVehicle = 4;

// The operator's phase command for Manual and Scheduled charging: switches
// at once when it safely can, defers the switch until charging has stopped,
// or refuses with the reason.
boost::asio::awaitable<PhaseCommandOutcome> apply_phase_command(DriverRuntime& rt,
                                                                std::uint8_t requested_phases);

// A text for a phase write that did not apply, or the refusal code 1 for a
// rejected write.
std::variant<std::string, std::uint8_t> describe_phase_write_outcome(const PhaseWriteOutcome& outcome);

// Why switching is unavailable, for refusal code 1 or 2.
std::string phase_switching_unavailable_reason(const DriverRuntime& rt, std::uint8_t code);

// The reason followed by the phase-switch guidance, unless the charger
// cannot switch phases at all.
std::string explain_phase_switching_reason(const DriverRuntime& rt, std::string_view reason);

// The phase command of a single-phase-only installation: asks for a fresh
// confirmation of one phase.
boost::asio::awaitable<PhaseCommandOutcome> request_single_phase_verification(DriverRuntime& rt,
                                                                              std::uint8_t requested_phases);

// Marks the single-phase state verified for two poll intervals after a
// reading of exactly one phase, and makes the stored desired phase count 1.
void confirm_single_phase(DriverRuntime& rt);

// The phase-switch state back to idle: no switch armed or pending, no
// failures, retry or unconfirmed stop, nothing settling.
void reset_phase_switch_state(DriverRuntime& rt);

}  // namespace corvane::driver
