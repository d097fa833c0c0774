// The parts of 1P/3P switching that the driver core calls: cancelling a
// switch in progress, whether switching is available now, the phase command
// and the single-phase verification request. The switch sequence itself
// grows here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/evcs_config.hpp"
#include "ports/charger.hpp"

namespace corvane::driver {

struct DriverRuntime;
struct EvcsPhaseBlock;

// Availability code when switching is available.
inline constexpr std::uint8_t kPhaseSwitchingAvailable = 255;

// Disarms a phase switch: the armed flag, its start and stop instants; when
// it still waited for the charger to stop, also the settle deadline and the
// planned write.
void cancel_phase_switch(DriverRuntime& rt);

// Arms a switch to `target` phases: logs "Switching to {}P...: stopping
// charging first", holds charging at zero until the charger has stopped
// (a settle deadline of one poll interval first) and voids every write
// prepared before.
void begin_phase_switch(DriverRuntime& rt, std::uint8_t target);

// 0 off (multiple relay charging off), 1 single-phase only, 2 unsupported by
// the charger, 3 refused, 4 failed three times, 5 as 4 with the stop
// unconfirmed, 255 available.
std::uint8_t phase_switching_availability(const DriverRuntime& rt);

// The answer to a phase command.
struct PhaseCommandOutcome {
  std::optional<std::string> message;
  std::uint8_t outcome = 1;  // 0 applied, 1 deferred, 2 refused
  std::uint8_t applied = 2;  // 1 yes, 0 no, 2 not known yet
  std::uint8_t requested_phases = 0;
  std::uint8_t effective_phases = 0;
};

// Stands in for the phase command until phase switching is built: records
// the desired phase count (with its log line and change event) and defers.
boost::asio::awaitable<PhaseCommandOutcome> apply_phase_command(DriverRuntime& rt,
                                                                std::uint8_t requested_phases);

// Stands in for the single-phase verification request of single-phase-only
// installations until it is built: nothing changes, the answer is deferred.
boost::asio::awaitable<PhaseCommandOutcome> request_single_phase_verification(DriverRuntime& rt,
                                                                              std::uint8_t requested_phases);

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

// A phase write of `target` for the present adapter and revision; a
// single-phase verification write expires after two poll intervals.
PhaseWriteRequest plan_phase_write(const DriverRuntime& rt, std::uint8_t target, std::uint8_t mode,
                                   std::uint8_t follow_up);

// Performs a planned phase write (the poll cycle without the driver lock).
// A write to three phases on a single-phase-only installation, a missing
// adapter and a charger without phase switching make no charger call.
boost::asio::awaitable<PhaseWriteOutcome> write_phases_to_charger(PhaseWriteRequest request);

// Books a phase write's outcome under the lock; gives whether it applied.
// Stands in for the phase switch sequence until it is built: a verified
// write sets the applied phase count; a single-phase verification write
// that failed holds charging and waits the phase-switch interval before the
// next attempt.
bool conclude_phase_write(DriverRuntime& rt, const PhaseWriteOutcome& outcome);

// Books the outcome of a phase change the GX asked for. Stands in for the
// phase switch sequence: a verified write sets the applied phase count,
// drops the pending GX change and resumes charging at the GX's target when
// it asked for this phase count; anything else ends GX control.
void verify_external_phase_transition(DriverRuntime& rt, const PhaseWriteOutcome& outcome);

// The per-poll step of a switch in progress; may plan a phase write. Stands
// in for the phase switch sequence: plans nothing.
std::optional<PhaseWriteRequest> advance_phase_switch(DriverRuntime& rt,
                                                      const ports::ChargerTelemetry& telemetry);

// For chargers that fall back to one phase when they stop: whether the
// poll saw such a return. Stands in for the phase switch sequence: never.
bool note_return_to_one_phase(DriverRuntime& rt, bool charger_stopped);

// The check of phase switching while the charger is idle, when it is due.
// Stands in for the idle check until it is built: never due.
boost::asio::awaitable<void> run_idle_phase_check_if_due(DriverRuntime& rt,
                                                         const ports::ChargerTelemetry& telemetry);

// Marks the single-phase state verified for two poll intervals after a
// reading of exactly one phase. Stands in for the single-phase verification
// of single-phase-only installations: the desired phase count is compared
// with the driver's own copy only.
void confirm_single_phase(DriverRuntime& rt);

// The phase block of the EVCS view.
EvcsPhaseBlock build_phase_block(const DriverRuntime& rt);

// Forgets the proof that phase switching works here: phase support back to
// unproven, GX control ended, and a saved verification cleared with its
// change event and the warning "Cleared saved phase-switch verification:
// {reason}".
void clear_phase_verification(DriverRuntime& rt, std::string_view reason);

// After the phase settings changed (`previous`: the phase group before the
// change); nothing when none changed. A fixed manual phase count becomes the
// desired count (a refused support goes back to unproven), a change of the
// phase modes or of multiple relay charging clears the failure count and
// cancels a switch that waits for the stop, and a new Auto phase mode while
// Auto charges restarts the Auto session.
void apply_phase_settings(DriverRuntime& rt, const config::PhaseSwitchSettings& previous);

// The binding of a saved verification to this charger and installation.
// Stands in for the verification binding until it is built: none can be
// formed, so a saved proof is neither restored nor found to differ.
std::optional<std::string> phase_verification_binding(const DriverRuntime& rt,
                                                      const ports::ChargerIdentity& identity);

}  // namespace corvane::driver
