/*
 * Takes driver commands from the queue and the shared pending list once per turn, thins them, and
 * applies each one to the runtime, which the caller has already locked. Commands flow from
 * CommandSender through the pending list into take_commands, and apply_driver_command then sends
 * each one by its variant index to a handler here or to the GX control code. Handlers compare the
 * request with the runtime first, log and send an event when it differs, then store the value and
 * raise the revision. A stop, or a change to Manual or Scheduled, also releases active GX control
 * and writes 0 A before the new state is stored. That write can fail without undoing the change,
 * so several handlers return its result separately.
 */
#include "driver/commands.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/gx_control.hpp"
#include "driver/runtime.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

namespace {

// From 2 A upward neighbouring floats lie further apart than this, so there any difference at all
// counts as a change.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
// An overload hold this recent refuses a start.
constexpr auto kOverloadHoldRecent = std::chrono::milliseconds(2999);

// Variant index, plus the setting index for the three indexed setting kinds.
using CommandKind = std::pair<std::size_t, int>;

// The setting stays -1 for commands without an index, so all of one variant share a kind. Setting
// 3 of SetAutoModeSetting gives (16, 3) and setting 3 of SetPhaseSetting gives (17, 3), so neither
// displaces the other.
CommandKind kind_of(const DriverCommand& c) {
  int setting = -1;
  if (const auto* a = std::get_if<command::SetAutoModeSetting>(&c)) setting = a->setting;
  if (const auto* p = std::get_if<command::SetPhaseSetting>(&c)) setting = p->setting;
  if (const auto* s = std::get_if<command::SetProtectionSetting>(&c)) setting = s->setting;
  return {c.index(), setting};
}

// Keeps the newest command of each kind among those `selected` picks; the
// others pass unchanged and the order stays.
template <class Pred>
void keep_newest_per_kind(std::deque<DriverCommand>& items, Pred selected) {
  std::set<CommandKind> seen;
  std::deque<DriverCommand> kept;
  // Walking from the back makes the first command met of a kind the newest, and push_front
  // restores the order: A1 B1 A2 becomes B1 A2.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    // The selection is tested first, so a command that is not selected never enters `seen` and is
    // never dropped.
    if (selected(*it) && !seen.insert(kind_of(*it)).second) continue;
    kept.push_front(std::move(*it));
  }
  items.swap(kept);
}

std::string_view start_stop_text(bool start) {
  return start ? "enabled" : "stopped";
}

void reset_auto_controller(DriverRuntime& rt) {
  // A controller already in Connected is left wholly alone, including its setpoint and grace time.
  if (rt.auto_controller.state == AutoState::Connected) return;
  rt.auto_controller.state = AutoState::Connected;
  rt.auto_controller.setpoint = 0.0f;
  rt.auto_controller.grace_until.reset();
}

// Releases GX control and writes 0 A once when the GX controls Auto; gives
// false only when that write failed.
boost::asio::awaitable<bool> end_gx_control_with_stop(DriverRuntime& rt) {
  if (!rt.external_control.active()) co_return true;
  co_return co_await release_control_and_write_back(rt);
}

persistence::ChargingMode mode_from_number(std::uint8_t value) {
  return value == 1 ? persistence::ChargingMode::Auto
                    : (value == 2 ? persistence::ChargingMode::Scheduled : persistence::ChargingMode::Manual);
}

// The mode change after any release of GX control.
void store_mode(DriverRuntime& rt, persistence::ChargingMode new_mode) {
  // Storing the same mode again logs nothing, sends no event and does not count as a new entry
  // into Auto, but still raises the revision.
  if (new_mode != rt.mode) {
    if (new_mode == persistence::ChargingMode::Auto &&
        rt.config.evcs.auto_mode_type == config::AutoModeType::GxControlled) {
      ++rt.gx_auto_entries;
    }
    rt.mode_change_mark = true;
    reset_auto_controller(rt);
    // rt.mode must keep the old mode until the log line and the event below have read it.
    const auto old_n = static_cast<std::uint8_t>(rt.mode);
    const auto new_n = static_cast<std::uint8_t>(new_mode);
    log_driver_change(rt, fmt::format("Mode changed: {} ({}) -> {} ({})", old_n, mode_name(old_n), new_n,
                                      mode_name(new_n)));
    send_driver_event(rt.event_tx, persistence::event::Mode{rt.mode, new_mode});
  }
  rt.mode = new_mode;
  increment_revision(rt);
}

// The GX's SetMode releases GX control whatever the new mode.
boost::asio::awaitable<void> set_mode(DriverRuntime& rt, std::uint8_t value) {
  // The result is dropped because the GX gets no answer here: the mode is stored even when the 0 A
  // write failed. Unlike apply_mode, this also releases control when the new mode is Auto.
  co_await end_gx_control_with_stop(rt);
  store_mode(rt, mode_from_number(value));
}

}  // namespace

// Two separate windows can block a start: a very recent hold, and the configured restart delay
// after the last overload. Neither applies in Scheduled mode or before control is ready.
bool overload_blocks_start(const DriverRuntime& rt) {
  if (!rt.control_ready || rt.mode == persistence::ChargingMode::Scheduled) return false;
  const auto now = rt.now();
  // A hold time later than now counts as recent, so a clock that stepped back cannot lift the
  // block early. At exactly 2999 ms the start is still refused, at 3000 ms it passes.
  if (const auto& held = rt.overload.held_at; held && (*held > now || now - *held <= kOverloadHoldRecent)) {
    return true;
  }
  if (const auto& last = rt.overload.last_overload) {
    // Whole seconds are compared, rounded down: with a delay of 30 s, 29.9 s counts as 29 and
    // blocks, while 30.0 s passes. An overload time in the future counts as 0 s, so any positive
    // delay blocks.
    const auto since =
        *last > now ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    if (since < rt.config.evcs.overload.overload_restart_delay_s) return true;
  }
  return false;
}

boost::asio::awaitable<StartStopResult> start_stop_command(DriverRuntime& rt, bool start) {
  if (start && overload_blocks_start(rt)) {
    logging::log_warn(rt.log, "The command is ignored due to Overload protection!");
    refuse_start_stop(rt, StartStopRefusal::OverloadProtection);
    co_return StartStopResult::RefusedByOverload;
  }
  const bool written = co_await apply_start_stop(rt, start);
  co_return written ? StartStopResult::Applied : StartStopResult::ReleaseWriteFailed;
}

void apply_set_current(DriverRuntime& rt, float requested) {
  // Not a number and negative zero count as 0.
  const float floor = requested > 0.0f ? requested : 0.0f;
  // With a maximum of 32 A, a request for 40 gives 32 and a request for -5 gives 0.
  const float value = std::fmin(rt.config.controls.max_set_current, floor);
  // The comparison needs the previous set current, so it has to come before the assignment.
  if (std::fabs(value - rt.set_current) > kEpsilon)
    send_driver_event(rt.event_tx, persistence::event::SetCurrent{value});
  rt.set_current = value;
  rt.set_current_changed_at = rt.now();
  increment_revision(rt);
}

namespace {

// The maximum is held within 0 and the station limit, and a set current above it is pulled down
// with it. Raising the maximum again does not bring the earlier set current back.
void set_max_current(DriverRuntime& rt, float requested) {
  // NaN needs its own test, because std::max with NaN as its first argument returns NaN.
  const float request = std::isnan(requested) ? 0.0f : std::max(requested, 0.0f);
  // fmax returns the other operand for NaN, so a station limit that is not a number becomes 0 and
  // the maximum with it.
  const float station = std::fmax(rt.config.defaults.station_max_current, 0.0f);
  const float value = std::fmin(request, station);
  if (std::fabs(value - rt.max_current) > kEpsilon) {
    log_driver_change(rt, fmt::format("MaxCurrent changed: {:.1f} A -> {:.1f} A", rt.max_current, value));
  }
  rt.max_current = value;
  if (rt.set_current > value) {
    // The lowered value also respects the configured ceiling: with a set current of 20 A, a new
    // maximum of 18 A and a ceiling of 16 A, the result is 16 A.
    const float lowered = std::fmin(rt.config.controls.max_set_current, std::fmax(value, 0.0f));
    if (std::fabs(lowered - rt.set_current) > kEpsilon)
      send_driver_event(rt.event_tx, persistence::event::SetCurrent{lowered});
    rt.set_current = lowered;
    rt.set_current_changed_at = rt.now();
    increment_revision(rt);
  }
  increment_revision(rt);
}

void set_position(DriverRuntime& rt, std::uint8_t requested) {
  auto value = position_from_number(requested);
  if (!value) {
    logging::log_warn(rt.log, fmt::format("Position request {} out of range; clamping to {}", requested, 0));
    // An unknown number is not refused but becomes AcOutput, and from here on is handled like a
    // valid request.
    value = Position::AcOutput;
  }
  if (*value != rt.position) {
    log_driver_change(rt,
                      fmt::format("Position changed: {} -> {}", to_number(rt.position), to_number(*value)));
    send_driver_event(rt.event_tx, persistence::event::Position{to_number(*value)});
  }
  rt.position = *value;
  // The configuration copy follows the runtime, so code reading either one sees the same position.
  rt.config.position = to_number(*value);
  publish_driver_snapshot(rt);
  increment_revision(rt);
}

// The phase count in force for an answer that changed nothing: the active
// count when known, else the desired one.
std::uint8_t effective_phase_count(const DriverRuntime& rt) {
  if (rt.applied_phases == AppliedPhases::One) return 1;
  if (to_count(rt.applied_phases) > 2) return 3;
  // Reached when the applied state is neither One nor above two phases. A desired count of 2 is
  // reported as 1, so the answer is always 1 or 3.
  return rt.desired_phases >= 3 ? 3 : 1;
}

// Pairs the count asked for with the one in force: a request for 2 while three phases are active
// answers requested 2, effective 3.
PhaseCommandOutcome refused_phase_command(const DriverRuntime& rt, std::uint8_t phases, std::string message) {
  PhaseCommandOutcome out;
  out.outcome = PhaseCommandResult::Refused;
  out.applied = PhaseApplied::No;
  out.requested_phases = phases;
  out.effective_phases = effective_phase_count(rt);
  out.message = std::move(message);
  return out;
}

}  // namespace

boost::asio::awaitable<PhaseCommandOutcome> phase_command(DriverRuntime& rt, std::uint8_t phases) {
  // The answer says what the charger ends on: a phase write of the poll
  // under way is booked first.
  co_await wait_for_poll_phase_write(rt);
  // This comes before the range check, so on a single-phase installation every count, even an
  // invalid one, goes to the verification.
  if (rt.config.controls.single_phase_only) co_return co_await request_single_phase_verification(rt, phases);
  if (phases != 1 && phases != 3) co_return refused_phase_command(rt, phases, std::string(kPhasesOneOrThree));
  if (phase_switching_availability(rt) == PhaseAvailability::Off)
    co_return refused_phase_command(rt, phases, std::string(kMultipleRelayOff));
  const auto wanted = phases == 1 ? config::PhaseMode::SinglePhase : config::PhaseMode::ThreePhase;
  // Only a real change marks the setting as changed; repeating the same phase command still
  // reaches apply_phase_command below.
  if (rt.config.evcs.phase_switch.manual_mode_phase != wanted) {
    rt.config.evcs.phase_switch.manual_mode_phase = wanted;
    mark_gx_setting_changed(rt);
  }
  rt.switching.clear_failures();
  co_return co_await apply_phase_command(rt, phases);
}

boost::asio::awaitable<bool> apply_mode(DriverRuntime& rt, std::uint8_t value) {
  const auto new_mode = mode_from_number(value);
  bool written = true;
  // For Auto no release is tried and `written` stays true, so GX control that is already active
  // carries on. For the other modes the release runs while rt.mode still holds the old mode.
  if (new_mode != persistence::ChargingMode::Auto) written = co_await end_gx_control_with_stop(rt);
  store_mode(rt, new_mode);
  co_return written;
}

std::string_view mode_name(std::uint8_t mode) {
  switch (mode) {
    case 0:
      return "Manual";
    case 1:
      return "Auto";
    case 2:
      return "Scheduled";
    default:
      return "Unknown";
  }
}

// The numbers are positions in the DriverCommand variant, so inserting or moving an alternative
// there means changing these cases and those in apply_driver_command.
bool is_setting_command(const DriverCommand& command) {
  switch (command.index()) {
    case 7:
    case 10:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17:
    case 18:
      return true;
    default:
      return false;
  }
}

// Both groups are counted before any thinning, and each is thinned only by its own count. With 20
// setting commands of 18 kinds, 18 survive, 16 are taken and 2 wait. With 33 SetCurrent commands
// and nothing else, only the last is taken.
std::vector<DriverCommand> take_commands(std::deque<DriverCommand>& pending) {
  std::size_t settings = 0;
  for (const auto& c : pending) settings += is_setting_command(c) ? 1 : 0;
  const std::size_t others = pending.size() - settings;
  if (settings > kSettingCommandsPerTurn) {
    keep_newest_per_kind(pending, [](const DriverCommand& c) { return is_setting_command(c); });
  }
  if (others > kOtherCommandsBeforeThinning) {
    keep_newest_per_kind(pending, [](const DriverCommand& c) { return !is_setting_command(c); });
  }
  std::vector<DriverCommand> taken;
  std::deque<DriverCommand> left;
  std::size_t settings_taken = 0;
  for (auto& c : pending) {
    if (is_setting_command(c)) {
      if (settings_taken == kSettingCommandsPerTurn) {
        // Commands that are not settings still pass once the limit is reached, so they can
        // overtake a setting command that arrived before them.
        left.push_back(std::move(c));
        continue;
      }
      ++settings_taken;
    }
    taken.push_back(std::move(c));
  }
  // Only setting commands can remain, and only after thinning, so what waits holds each kind at
  // most once.
  pending.swap(left);
  return taken;
}

CommandSender CommandSender::queue(runtime::mpsc::UnboundedSender<DriverCommand> tx) {
  CommandSender s;
  s.tx_.emplace(std::move(tx));
  return s;
}

CommandSender CommandSender::pending_list(std::weak_ptr<PendingCommands> pending) {
  CommandSender s;
  s.pending_ = std::move(pending);
  return s;
}

Result<void, DriverCommand> CommandSender::send(DriverCommand command) const {
  if (tx_) {
    if (tx_->is_closed()) return Err(std::move(command));
    // Sending consumes its argument, so a copy goes out and the original stays here to be handed
    // back if the send fails.
    DriverCommand copy = command;
    if (!tx_->send(std::move(copy))) return Err(std::move(command));
    return {};
  }
  // The shared pointer keeps the list alive during the append. It is declared before the lock
  // guard, so the mutex is unlocked before this reference is given up.
  auto list = pending_.lock();
  if (!list) return Err(std::move(command));
  std::lock_guard lk(list->mu);
  list->items.push_back(std::move(command));
  list->arrivals.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

boost::asio::awaitable<void> apply_driver_commands(DriverRuntime& rt) {
  std::vector<DriverCommand> taken;
  {
    std::lock_guard lk(rt.pending_commands->mu);
    // The size is read once, so producers that keep sending during the drain cannot prolong it;
    // their later commands wait for the next turn.
    for (std::size_t n = rt.command_rx.size(); n > 0; --n) {
      auto c = rt.command_rx.try_recv();
      if (!c) break;
      rt.pending_commands->items.push_back(std::move(*c));
    }
    taken = take_commands(rt.pending_commands->items);
  }
  // The list's lock ended with the block above, so senders can append while a command waits on the
  // charger.
  for (const auto& c : taken) {
    // Checked again for each command. The taken ones have already left the pending list, so
    // skipping them here discards them for good.
    if (rt.stopped) continue;
    co_await apply_driver_command(rt, c);
  }
}

boost::asio::awaitable<void> apply_driver_command(DriverRuntime& rt, const DriverCommand& c) {
  // The labels must match the variant order: std::get throws std::bad_variant_access when the
  // index and the type disagree.
  switch (c.index()) {
    case 0:  // TakeAutoControl
    case 1:  // GxLinkState
    case 2:  // AutoTarget
    case 3:  // ReleaseAutoControl
    case 4:  // HandAutoBack
      co_await apply_gx_control_command(rt, c);
      break;
    case 5:
      co_await set_mode(rt, std::get<command::SetMode>(c).mode);
      break;
    // Only the value 1 starts; 0, 2 and any other value stop.
    case 6:
      (void)co_await start_stop_command(rt, std::get<command::StartStop>(c).start == 1);
      break;
    case 7:
      set_autostart(rt, std::get<command::SetAutoStart>(c).enabled);
      break;
    case 8:
      apply_set_current(rt, std::get<command::SetCurrent>(c).current);
      break;
    case 9:
      set_max_current(rt, std::get<command::SetMaxCurrent>(c).current);
      break;
    case 10:
      set_position(rt, std::get<command::SetPosition>(c).position);
      break;
    case 11:
      (void)co_await phase_command(rt, std::get<command::SetPhases>(c).phases);
      break;
    case 15:
      refuse_start_stop(rt, std::get<command::RefuseStartStop>(c).refusal);
      break;
    default:  // SetMinCurrent, SetChargerName, SetAutoModeType and the indexed settings
      co_await apply_gx_setting_command(rt, c);
      break;
  }
}

boost::asio::awaitable<bool> apply_start_stop(DriverRuntime& rt, bool start) {
  const bool previous = rt.start_stop;
  bool written = true;
  if (start) {
    rt.stopped_while_connected = false;
    rt.charging_hold_since.reset();
  } else {
    // A stop sets its marks before the awaited 0 A write, while rt.start_stop keeps its old value
    // until after it.
    rt.operator_stop_mark = true;
    reset_auto_controller(rt);
    rt.auto_start_pending = false;
    rt.stopped_while_connected = rt.vehicle_connected;
    written = co_await end_gx_control_with_stop(rt);
    // The hold time is set only when a running charger was actually charging, so a repeated stop
    // does not move it.
    if (previous && rt.evcs_status == EvcsStatus::Charging) rt.charging_hold_since = rt.now();
  }
  if (start != previous) log_driver_change(rt, fmt::format("StartStop changed: {}", start_stop_text(start)));
  // Only a start while already started sends no event; a repeated stop sends one again.
  if (!(start && previous)) send_driver_event(rt.event_tx, persistence::event::StartStop{start});
  rt.start_stop = start;
  if (!start && rt.adapter) rt.adapter->reset_cycle_review();
  increment_revision(rt);
  co_return written;
}

void set_autostart(DriverRuntime& rt, bool enabled) {
  if (enabled != rt.auto_start) {
    // Armed or cleared only on a real change, so sending "enabled" again does not re-arm a pending
    // start that has already been cleared.
    rt.auto_start_pending = enabled;
    log_driver_change(rt, fmt::format("AutoStart changed: {}", enabled ? "enabled" : "disabled"));
    send_driver_event(rt.event_tx, persistence::event::AutoStart{enabled});
  }
  rt.auto_start = enabled;
  increment_revision(rt);
}

boost::asio::awaitable<bool> release_control_and_write_back(DriverRuntime& rt) {
  // Control is released before the write, so it stays released even when the write fails.
  release_gx_control(rt);
  const bool ok = co_await write_and_record_current(rt, 0.0f);
  co_return ok;
}

void refuse_start_stop(DriverRuntime& rt, StartStopRefusal refusal) {
  // The counter runs 0, 1, 2, 3 and back to 0, so two refusals in a row for the same reason still
  // give different values in the runtime.
  rt.start_stop_refusal = {refusal, static_cast<std::uint8_t>((rt.start_stop_refusal.counter + 1) % 4)};
  logging::log_info(rt.log, fmt::format("Start/stop command refused: {}", to_string(refusal)));
  publish_driver_snapshot(rt);
}

}  // namespace corvane::driver
