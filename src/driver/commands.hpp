// Driver commands: what the GX-facing producers put on the driver command
// queue, the sending side they hold, and the drain that the main loop runs
// once per tick (with thinning, so that a GX rewriting settings in a loop
// cannot stall a turn or grow the list).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "driver/control_codes.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/state_types.hpp"
#include "runtime/queue.hpp"

namespace corvane::driver {

namespace command {

struct TakeAutoControl {};
struct GxLinkState {
  GxLink link = GxLink::Unknown;
};
struct AutoTarget {
  float current = 0.0f;  // amperes
  std::uint8_t phases = 0;
  GxReason reason = GxReason::Other;
  GxController controller = GxController::OpportunityLoads;
};
struct ReleaseAutoControl {};
struct HandAutoBack {};
struct SetMode {
  std::uint8_t mode = 0;
};
struct StartStop {
  std::uint8_t start = 0;  // 1 = start, anything else = stop
};
struct SetAutoStart {
  bool enabled = false;
};
struct SetCurrent {
  float current = 0.0f;
};
struct SetMaxCurrent {
  float current = 0.0f;
};
struct SetPosition {
  std::uint8_t position = 0;
};
struct SetPhases {
  std::uint8_t phases = 0;
};
struct SetMinCurrent {
  float current = 0.0f;
};
struct SetChargerName {
  std::string name;
};
struct SetAutoModeType {
  std::uint8_t auto_mode_type = 0;
};
struct RefuseStartStop {
  StartStopRefusal refusal = StartStopRefusal::Disconnected;
};
struct SetAutoModeSetting {
  std::uint32_t value = 0;
  std::uint8_t setting = 0;
};
struct SetPhaseSetting {
  std::uint32_t value = 0;
  std::uint8_t setting = 0;
};
struct SetProtectionSetting {
  std::uint32_t value = 0;
  std::uint8_t setting = 0;
};

}  // namespace command

// The variant index is the command's tag.
using DriverCommand =
    std::variant<command::TakeAutoControl, command::GxLinkState, command::AutoTarget,
                 command::ReleaseAutoControl, command::HandAutoBack, command::SetMode, command::StartStop,
                 command::SetAutoStart, command::SetCurrent, command::SetMaxCurrent, command::SetPosition,
                 command::SetPhases, command::SetMinCurrent, command::SetChargerName,
                 command::SetAutoModeType, command::RefuseStartStop, command::SetAutoModeSetting,
                 command::SetPhaseSetting, command::SetProtectionSetting>;

// The GX-facing producers name the Auto-control commands after their
// exchange with the GX; these give the driver's command for each.
namespace command {
// StartExternalControl: the GX takes the Auto decision.
inline DriverCommand start_external_control() {
  return TakeAutoControl{};
}
// GxAutoTarget: the target flags are the GX's reason, the target mode says
// which GX logic controls (0 opportunity loads, 1 Dynamic ESS).
inline DriverCommand gx_auto_target(float current, std::uint8_t phases, std::uint8_t flags,
                                    std::uint8_t target_mode) {
  return AutoTarget{current, phases, gx_reason_from_number(flags), gx_controller_from_number(target_mode)};
}
// StopExternalControl: the GX's hold on Auto has ended.
inline DriverCommand stop_external_control() {
  return ReleaseAutoControl{};
}
// GxSessionActive: a session with the GX broker was prepared (up) or ended
// (down).
inline DriverCommand gx_session_active(bool active) {
  return GxLinkState{active ? GxLink::Up : GxLink::Down};
}
// The session ended to register with the GX again, as planned: no loss of
// the link.
inline DriverCommand gx_registering() {
  return GxLinkState{GxLink::Registering};
}
}  // namespace command

// Setting commands (tags 7, 10, 12, 13, 14, 16, 17, 18) are limited per turn.
bool is_setting_command(const DriverCommand& command);

// At most this many setting commands are applied per turn.
inline constexpr std::size_t kSettingCommandsPerTurn = 16;
// Other commands are thinned when more than this many are pending.
inline constexpr std::size_t kOtherCommandsBeforeThinning = 32;

// Commands taken from the queue and not yet applied, shared with the weak
// senders that append to it directly. The lock is never held across a wait.
struct PendingCommands {
  std::mutex mu;
  std::deque<DriverCommand> items;
  // Commands appended since the driver began: a poll that let go of the
  // lock tells by it that the GX's commands arrived meanwhile.
  std::atomic<std::uint64_t> arrivals{0};
};

// Thins and takes one turn's commands from the front of `pending` (held
// under its lock by the caller): with more than 16 setting commands only the
// newest of each kind survive, with more than 32 others only the newest of
// each variant; then every other command and the first 16 setting commands
// are taken in order and the later setting commands stay for the next turn.
std::vector<DriverCommand> take_commands(std::deque<DriverCommand>& pending);

// What a sender reports when the driver is gone.
inline constexpr std::string_view kCommandQueueClosed = "driver command queue is closed";

// The sending side of the driver command queue: either a sending end of the
// queue or a weak reference to the driver's pending list.
class CommandSender {
 public:
  static CommandSender queue(runtime::mpsc::UnboundedSender<DriverCommand> tx);
  static CommandSender pending_list(std::weak_ptr<PendingCommands> pending);

  // Hands the command back when the receiving end (or the list) is gone.
  Result<void, DriverCommand> send(DriverCommand command) const;

 private:
  std::optional<runtime::mpsc::UnboundedSender<DriverCommand>> tx_;
  std::weak_ptr<PendingCommands> pending_;
};

struct DriverRuntime;

// The command step of a turn, under the driver lock: moves what is in the
// queue now into the pending list, takes one turn's commands and applies
// them in order (dropped unapplied while the driver is stopped). A command
// that writes to the charger keeps the lock across the write.
boost::asio::awaitable<void> apply_driver_commands(DriverRuntime& rt);

// Applies one command to the locked runtime.
boost::asio::awaitable<void> apply_driver_command(DriverRuntime& rt, const DriverCommand& command);

// The operations below run on the locked runtime; the web control handlers
// call the ones marked (web) directly, the GX's commands reach the same ones.

// (web) The mode change (0 Manual, 1 Auto, 2 Scheduled, anything else
// Manual). A change to Manual or Scheduled first ends GX control with a 0 A
// write-back; the GX's SetMode ends it on any mode. Gives false only when
// that write failed (the mode is stored all the same).
boost::asio::awaitable<bool> apply_mode(DriverRuntime& rt, std::uint8_t mode);

// Whether overload protection holds a start back now. A stop never blocks.
bool overload_blocks_start(const DriverRuntime& rt);

enum class StartStopResult : std::uint8_t {
  Applied,
  ReleaseWriteFailed,  // stored, but the 0 A write ending GX control failed
  RefusedByOverload,   // nothing stored; the refusal is booked
};

// (web) StartStop: a start that overload protection holds back is refused
// (WARN "The command is ignored due to Overload protection!" and the
// refusal booked); anything else goes to apply_start_stop.
boost::asio::awaitable<StartStopResult> start_stop_command(DriverRuntime& rt, bool start);

// StartStop after the overload check. Gives false only when the 0 A write
// ending GX control failed.
boost::asio::awaitable<bool> apply_start_stop(DriverRuntime& rt, bool start);
// (web)
void set_autostart(DriverRuntime& rt, bool enabled);
// (web) The set current: min(controls.max_set_current, max(amps, 0)), not a
// number counting as 0; an event only when it moved by more than the float
// epsilon, the command time and the revision always.
void apply_set_current(DriverRuntime& rt, float amps);

inline constexpr std::string_view kPhasesOneOrThree = "Phases must be 1 or 3";
inline constexpr std::string_view kMultipleRelayOff =
    "Phase change not applied: Multiple relay charging is off in Settings, so Corvane leaves the phases as "
    "they are";

// (web) The phase command: the single-phase verification on a single-phase
// only installation; otherwise a count other than 1 or 3, or multiple relay
// charging off, is refused with nothing changed; else the Manual mode phase
// is recorded (saved when it changed), the failure streak cleared and
// apply_phase_command run. The GX's SetPhases drops the answer.
boost::asio::awaitable<PhaseCommandOutcome> phase_command(DriverRuntime& rt, std::uint8_t phases);
// (web) Ends GX control, writes 0 A and books it; gives whether the write succeeded.
boost::asio::awaitable<bool> release_control_and_write_back(DriverRuntime& rt);
// (web)
void refuse_start_stop(DriverRuntime& rt, StartStopRefusal refusal);

// "Manual", "Auto", "Scheduled".
std::string_view mode_name(std::uint8_t mode);

}  // namespace corvane::driver
