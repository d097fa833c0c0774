/*
 * Carries out what the GX asks of the driver: taking over Auto, steering current and phases, and
 * changing settings. Control goes from inactive to awaiting a target to targeted; a target is
 * limited, given a phase count and then either stored in gx_current for the poll or turned into a
 * phase change that starts from a stop. When targets cease, check_external_control_timeout falls
 * back to the minimum current and later to 0 A. Setting commands edit rt.config in place and end
 * in mark_gx_setting_changed, which spaces the saves. Saves run in the background and report
 * through sequence numbers in gx_saves, guarded by its mutex.
 */
#include "driver/gx_control.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "config/setting_words.hpp"
#include "core/utf8.hpp"
#include "driver/background_save.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

namespace {

constexpr auto kGxSaveSpacing = std::chrono::seconds(5);
constexpr auto kTargetGap = std::chrono::seconds(15);
// Counted from the moment the missing target is noticed, not from the last target, so charging can
// go on for about 15 + 120 = 135 s after the last one.
constexpr auto kMinimumHold = std::chrono::seconds(120);
// A limit in bytes, not characters: a name with multi-byte UTF-8 letters reaches it sooner.
constexpr std::size_t kNameBytes = 44;

// More than `limit` has passed since `since`; an instant in the future has
// not passed.
bool passed_more_than(ports::MonoTime now, ports::MonoTime since, ports::Duration limit) {
  // The first test keeps the difference from being negative. The limit itself does not count as
  // passed: at exactly 15 s a target is still current.
  return now > since && now - since > limit;
}

// The phase count rule of last resort: the applied count when it is known,
// otherwise three phases unless everything points to one.
std::uint8_t fallback_phases(const DriverRuntime& rt) {
  if (one_or_three(rt.applied_phases)) return to_count(rt.applied_phases);
  if (driver_capabilities(rt).phase_readback == ports::CapabilitySupport::Unsupported) return 3;
  if (to_count(rt.applied_phases) > 2) return 3;
  return rt.desired_phases >= 3 ? 3 : 1;
}

// The phase count for a GX target asking for `phases`.
std::uint8_t chosen_phases(const DriverRuntime& rt, std::uint8_t phases) {
  // The charger runs on one or three phases here, so 2 is raised to 3, and 0 counts as 1.
  const std::uint8_t requested = phases >= 2 ? 3 : 1;
  const auto auto_phase = rt.config.evcs.phase_switch.auto_mode_phase;
  // A phase count fixed for Auto in the configuration outranks the GX's wish, but only if it is
  // already applied or switching is both proven and confirmed. Otherwise the choice falls through
  // to the mode code below.
  if (phase_switching_availability(rt) == PhaseAvailability::Available &&
      auto_phase != config::PhaseMode::SingleOrThreePhase) {
    const std::uint8_t fixed = auto_phase == config::PhaseMode::ThreePhase ? 3 : 1;
    if (fixed == to_count(rt.applied_phases) ||
        (rt.phase_support == PhaseSupport::Proven && rt.phase_support_confirmed))
      return fixed;
  }
  // Code 3 follows the request; codes 1 and 2 grant only their own count. With code 1, a request
  // for 3 phases gets the fallback, which is the applied count when that is known.
  switch (phase_mode_code(rt)) {
    case 3:
      return requested;
    case 1:
      return phases < 2 ? 1 : fallback_phases(rt);
    case 2:
      return phases >= 2 ? 3 : fallback_phases(rt);
    default:
      return fallback_phases(rt);
  }
}

// The target current after limiting: the smaller of the target and the
// limits, at least the GX minimum; 0 stays 0.
float limited_target(const DriverRuntime& rt, float requested) {
  // Zero means stop and must return before the minimum is applied, or a stop would become a
  // charging current. With a minimum of 6 A and limits of 16 A and 32 A, a request for 20 A gives
  // 16 A and one for 3 A gives 6 A.
  if (requested == 0.0f) return 0.0f;
  const float max_set = rt.config.controls.max_set_current;
  const float limit = rt.max_current < max_set ? rt.max_current : max_set;
  return std::fmax(std::fmin(requested, limit), gx_minimum_current(rt));
}

// Ends GX control after a target it cannot follow and stops charging.
boost::asio::awaitable<void> release_and_stop(DriverRuntime& rt) {
  // Control is released before the write, so it is already gone while the coroutine waits and
  // stays gone whether or not the write succeeds.
  release_gx_control(rt);
  co_await write_and_record_current(rt, 0.0f);
}

// Writes 0 A; a failed write ends GX control.
boost::asio::awaitable<void> stop_or_release(DriverRuntime& rt) {
  const bool ok = co_await write_and_record_current(rt, 0.0f);
  if (!ok) release_gx_control(rt);
}

// Clears what an earlier control period left behind and starts from 0 A, so charging begins only
// with a target. Does nothing unless the mode is Auto and the Auto type is GxControlled. If the 0
// A write fails, stop_or_release gives control up again.
boost::asio::awaitable<void> take_auto_control(DriverRuntime& rt) {
  if (rt.mode != persistence::ChargingMode::Auto ||
      rt.config.evcs.auto_mode_type != config::AutoModeType::GxControlled) {
    co_return;
  }
  rt.external_control = ExternalControl{ExternalControl::Kind::AwaitingTarget, {}};
  rt.hold_since.reset();
  rt.gx_phase_change.reset();
  rt.gx_reason = GxReason::Other;
  rt.gx_requested_phases = 0;
  rt.gx_target_phases = 0;
  rt.gx_target_current = 0.0f;
  rt.gx_current = 0.0f;
  rt.gx_controller = GxController::Gx;
  cancel_phase_switch(rt);
  co_await stop_or_release(rt);
  increment_revision(rt);
}

// Handles one target. The limited values and the time are recorded first, since the timeout check
// counts from that time; then one of four paths follows: a running change goes on, charging stops,
// the current is set, or a phase change begins.
boost::asio::awaitable<void> auto_target(DriverRuntime& rt, const command::AutoTarget& target) {
  if (!rt.external_control.active() || rt.mode != persistence::ChargingMode::Auto) co_return;
  const float c = target.current;
  // A current that is not finite, or a charging current while the phase mode code is 0, cannot be
  // followed. A target of 0 A passes even with code 0, because stopping needs no phase count.
  if (!std::isfinite(c) || (c != 0.0f && phase_mode_code(rt) == 0)) {
    co_await release_and_stop(rt);
    co_return;
  }
  const float t = limited_target(rt, c);
  const std::uint8_t chosen = chosen_phases(rt, target.phases);

  rt.gx_target_current = t;
  rt.gx_target_phases = chosen;
  rt.external_control = ExternalControl{ExternalControl::Kind::Targeted, rt.now()};
  // A new target ends the minimum-current hold; left set, the hold would later force gx_current to
  // 0 despite fresh targets.
  rt.hold_since.reset();
  rt.gx_reason = target.reason;
  rt.gx_requested_phases = target.phases == 0 ? 1 : std::min<std::uint8_t>(target.phases, 3);
  rt.gx_controller = target.controller;

  // Repeated targets for the same phase count must not restart the pause. The new current is
  // already in gx_target_current, so only the revision changes.
  if (t > 0.0f && rt.gx_phase_change && rt.gx_phase_change->target_phases == chosen) {
    increment_revision(rt);  // the change in progress goes on
    co_return;
  }
  if (t == 0.0f) {
    if (rt.gx_phase_change) {
      // Dropping the change also drops its resume flag, so start_stop has to be turned on here
      // first.
      if (rt.gx_phase_change->resume) rt.start_stop = true;
      rt.gx_phase_change.reset();
    }
    rt.gx_current = 0.0f;
    cancel_phase_switch(rt);
    // The count the charger is taken to run on already matches, so the current can be applied
    // without a pause. With an applied count of 3 and a choice of 3 this branch is taken; with a
    // choice of 1 the next one is.
    co_await stop_or_release(rt);
  } else if (chosen == fallback_phases(rt)) {
    rt.gx_current = t;
    rt.gx_phase_change.reset();
    rt.start_stop = true;  // the next poll writes the current
  } else {
    pause_for_gx_phase_change(rt, chosen);
    co_await stop_or_release(rt);
  }
  cancel_phase_switch(rt);
  increment_revision(rt);
}

// The own Auto controller's limit after a hand-back: the smaller of the
// station maximum and controls.max_set_current when both are finite and
// the smaller is positive, else 0.
float handback_limit(const DriverRuntime& rt) {
  // Both values are tested before std::min, whose result with a NaN would depend on the argument
  // order. A result of 0 makes the hand-back fall to the minimum current.
  const float a = rt.max_current;
  const float b = rt.config.controls.max_set_current;
  if (!std::isfinite(a) || !std::isfinite(b)) return 0.0f;
  const float m = std::min(a, b);
  return m > 0.0f ? m : 0.0f;
}

// --- settings

void set_min_current(DriverRuntime& rt, float v) {
  auto& controls = rt.config.controls;
  // Only whole amperes from 6 to 32 are taken, and not above max_set_current. The negated
  // comparisons also turn away a NaN on either side, and a value equal to the present one returns
  // without a save.
  const bool whole = std::isfinite(v) && std::floor(v) == v;
  if (!whole || v < 6.0f || v > 32.0f || !(v <= controls.max_set_current) ||
      !(std::fabs(v - controls.min_set_current) > std::numeric_limits<float>::epsilon())) {
    return;
  }
  log_driver_change(rt, fmt::format("Minimum current changed from the GX: {:.1f} A -> {:.0f} A",
                                    controls.min_set_current, v));
  controls.min_set_current = v;
  mark_gx_setting_changed(rt);
  increment_revision(rt);
}

// Trailing NUL padding is removed before the length check, so padding does not count towards the
// 44 bytes. An empty name clears the custom name instead of storing an empty string.
void set_charger_name(DriverRuntime& rt, std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (name.size() > kNameBytes || has_control_character(name)) {
    logging::log_warn(rt.log, "Ignoring a charger name from the GX that the EVCS registers cannot hold");
    return;
  }
  std::optional<std::string> next;
  if (!name.empty()) next = std::string(name);
  if (next == rt.config.evcs.custom_name) return;
  rt.config.evcs.custom_name = std::move(next);
  log_driver_change(rt, "Charger name changed from the GX");
  mark_gx_setting_changed(rt);
}

std::string_view auto_mode_type_name(config::AutoModeType t) {
  switch (t) {
    case config::AutoModeType::FeedIn:
      return "FeedIn";
    case config::AutoModeType::BatteryPowered:
      return "BatteryPowered";
    case config::AutoModeType::GxControlled:
      return "GxControlled";
  }
  return "FeedIn";
}

// The new type is stored before the hand-back runs. Choosing GxControlled does not itself take
// control: it only counts an entry when the mode is Auto, and TakeAutoControl does the rest.
boost::asio::awaitable<void> set_auto_mode_type(DriverRuntime& rt, std::uint8_t value) {
  if (value > 2) co_return;  // the producers send 0..2 only
  const auto next = static_cast<config::AutoModeType>(value);
  const auto old = rt.config.evcs.auto_mode_type;
  if (next == old) co_return;
  log_driver_change(rt, fmt::format("Auto mode type changed from the GX: {} -> {}", auto_mode_type_name(old),
                                    auto_mode_type_name(next)));
  rt.config.evcs.auto_mode_type = next;
  const bool to_gx = next == config::AutoModeType::GxControlled;
  // Leaving GX control while it is active must pass the running charge on to the charger's own
  // Auto, or external_control would stay active under a type that no longer allows it.
  if (!to_gx && rt.external_control.active()) co_await hand_auto_back_to_charger(rt);
  if (old != config::AutoModeType::GxControlled && rt.mode == persistence::ChargingMode::Auto && to_gx) {
    ++rt.gx_auto_entries;
  }
  increment_revision(rt);
  mark_gx_setting_changed(rt);
}

void set_auto_mode_setting(DriverRuntime& rt, std::uint8_t index, std::uint32_t value) {
  // The index is checked before the cast, so the enum value is within the known settings.
  if (index >= config::kAutoModeSettingCount) return;
  const auto setting = static_cast<config::AutoModeSetting>(index);
  auto& settings = rt.config.evcs.auto_mode;
  const std::int32_t old = config::register_word(setting, settings);
  const auto v = static_cast<std::int32_t>(value);
  if (old == v) return;
  log_driver_change(rt, fmt::format("Auto mode setting {} changed from the GX: {} -> {}",
                                    config::auto_mode_setting_name(setting), old, v));
  config::apply_evcs_setting_value(setting, v, settings);
  mark_gx_setting_changed(rt);
}

boost::asio::awaitable<void> set_phase_setting(DriverRuntime& rt, std::uint8_t index, std::uint32_t value) {
  if (index >= config::kPhaseSettingCount) co_return;
  // A copy, not a reference: the settings are changed in place below, and the old values are
  // needed for the comparisons and for apply_phase_settings.
  const config::PhaseSwitchSettings previous = rt.config.evcs.phase_switch;
  const std::int32_t old = config::phase_setting_word(index, previous);
  if (static_cast<std::uint32_t>(old) == value) co_return;
  log_driver_change(rt, fmt::format("Phase setting {} changed from the GX: {} -> {}",
                                    config::phase_setting_name(index), old, value));
  auto& phase = rt.config.evcs.phase_switch;
  // Limited to 16 bits before the signed cast, so 70000 is applied as 65535 and a large unsigned
  // value cannot turn negative.
  config::apply_phase_setting_value(index, static_cast<std::int32_t>(std::min<std::uint32_t>(value, 0xFFFF)),
                                    phase);
  // What was verified about phases was found under the old relay setting, so it is cleared before
  // availability is asked for below.
  if (phase.multiple_relay_charging != previous.multiple_relay_charging) {
    clear_phase_verification(rt, "multiple relay charging changed");
  }
  mark_gx_setting_changed(rt);
  // Only a manual phase setting that has changed to a fixed count switches phases at once, and
  // only outside Auto with switching available. Other changes go through apply_phase_settings,
  // which gets the old values.
  const bool fixed_manual = index == 1 && phase.manual_mode_phase != config::PhaseMode::SingleOrThreePhase &&
                            phase.manual_mode_phase != previous.manual_mode_phase;
  if (fixed_manual && phase_switching_availability(rt) == PhaseAvailability::Available &&
      rt.mode != persistence::ChargingMode::Auto) {
    (void)co_await apply_phase_command(rt, phase.manual_mode_phase == config::PhaseMode::ThreePhase ? 3 : 1);
  } else {
    apply_phase_settings(rt, previous);
  }
}

void set_protection_setting(DriverRuntime& rt, std::uint8_t index, std::uint32_t value) {
  if (index >= config::kProtectionSettingCount) return;
  auto& overload = rt.config.evcs.overload;
  const std::int32_t old = config::protection_setting_word(index, overload);
  if (static_cast<std::uint32_t>(old) == value) return;
  log_driver_change(rt, fmt::format("Protection setting {} changed from the GX: {} -> {}",
                                    config::protection_setting_name(index), old, value));
  // These two settings are stored as on or off, so a value of 5 becomes 1; the others keep their
  // number up to 65535.
  if (index == 0 || index == 7) {
    config::apply_protection_setting_value(index, value != 0 ? 1 : 0, overload);
  } else {
    config::apply_protection_setting_value(
        index, static_cast<std::int32_t>(std::min<std::uint32_t>(value, 0xFFFF)), overload);
  }
  mark_gx_setting_changed(rt);
  increment_revision(rt);
}

// Runs after a background save has failed. The lock covers only the shared record; the text is
// built and logged after it is released.
void report_save_failure(const std::shared_ptr<GxSettingsSaves>& saves, const ports::Clock* clock,
                         const logging::LogContext& log, std::uint64_t seq, const AppError& error) {
  logging::RecurringFailure::Note note;
  {
    std::lock_guard lk(saves->mu);
    // Each save holds the whole configuration, so a failure older than the last written one lost
    // nothing: if save 5 is written, a failure of save 3 is not recorded as unsaved.
    if (seq > saves->written) saves->failed = std::max(saves->failed, seq);
    if (clock) note = saves->failures.failed(*clock);
  }
  const auto text =
      note.still ? fmt::format("Still failing to save the setting written by the GX ({} failed saves): {}",
                               note.failures, error)
                 : fmt::format("Failed to save the setting written by the GX: {}", error);
  logging::log_with(note.level, log, text);
}

}  // namespace

// Rounds up so that the minimum is never below the configured one: 6.5 A gives 7 A, 4 A gives 6 A
// and 40 A gives 32 A. NaN is handled first because std::clamp would pass it through.
float gx_minimum_current(const DriverRuntime& rt) {
  const float v = rt.config.controls.min_set_current;
  if (std::isnan(v)) return 6.0f;
  return std::clamp(std::ceil(v), 6.0f, 32.0f);
}

// A release stops charging, while a hand-back can let it continue under the charger's own Auto.
// Both do nothing when GX control is not active.
boost::asio::awaitable<void> apply_gx_control_command(DriverRuntime& rt, const DriverCommand& command) {
  if (std::holds_alternative<command::TakeAutoControl>(command)) {
    co_await take_auto_control(rt);
  } else if (const auto* link = std::get_if<command::GxLinkState>(&command)) {
    set_gx_link(rt, link->link);
  } else if (const auto* target = std::get_if<command::AutoTarget>(&command)) {
    co_await auto_target(rt, *target);
  } else if (std::holds_alternative<command::ReleaseAutoControl>(command)) {
    if (rt.external_control.active()) co_await release_and_stop(rt);
  } else if (std::holds_alternative<command::HandAutoBack>(command)) {
    co_await hand_auto_back_to_charger(rt);
  }
}

void set_gx_link(DriverRuntime& rt, GxLink link) {
  // A link that is lost stays lost, and since when, until a session is up.
  if (link == GxLink::Registering && rt.gx_link == GxLink::Down) return;
  // The time of loss is set once per outage: further Down reports keep the first time, and a link
  // state that gets this far and is not Down clears it.
  if (link != GxLink::Down) {
    rt.gx_link_down_since.reset();
  } else if (rt.gx_link != GxLink::Down || !rt.gx_link_down_since) {
    rt.gx_link_down_since = rt.clock->now_utc();
  }
  rt.gx_link = link;
}

boost::asio::awaitable<void> hand_auto_back_to_charger(DriverRuntime& rt) {
  if (!rt.external_control.active()) co_return;
  // In the middle of a phase change there is no steady charge to pass on, so control is released
  // and the current is written as 0 A.
  if (rt.gx_phase_change) {
    co_await release_and_stop(rt);
    co_return;
  }
  rt.external_control = ExternalControl{};
  const bool charging = rt.gx_current > 0.0f && rt.start_stop;
  const auto now = rt.now();
  auto& c = rt.auto_controller;
  c.last_phase_setting = to_count(rt.applied_phases);
  c.grace_until.reset();
  c.reason.reset();
  // The controller's timers start at this moment, so its waiting times run from the hand-back and
  // not from old values. An existing charging_since is kept, since the charge itself was not
  // interrupted.
  if (charging) {
    c.last_adjust_at = now;
    c.last_battery_eval_at = now;
    c.above_min_since = now;
    if (!c.charging_since) c.charging_since = now;
    c.decrease_since.reset();
    c.steady_since.reset();
    c.next_try_countdown = 0;
    c.state = AutoState::Charging;
    // Continues at the GX's current within the limits: 10 A with limits of 16 A and 32 A stays 10
    // A. If handback_limit gives 0, the setpoint is the minimum current.
    c.setpoint = std::max(gx_minimum_current(rt), std::min(rt.gx_current, handback_limit(rt)));
  } else {
    c.start_timer = StartTimer{};
    c.abort_since.reset();
    c.state = AutoState::WaitingForSun;
    c.setpoint = 0.0f;
  }
  // An unknown applied count leaves the earlier target phases untouched.
  if (one_or_three(rt.applied_phases)) rt.auto_target_phases = to_count(rt.applied_phases);
  logging::log_info(rt.log, fmt::format("The GX handed Auto back; the charger's own Auto continues ({})",
                                        charging ? "charging" : "stopped"));
  cancel_phase_switch(rt);
  increment_revision(rt);
}

// The Auto type and phase settings are awaited because they can lead to writes to the charger; the
// others only change the configuration and the driver state.
boost::asio::awaitable<void> apply_gx_setting_command(DriverRuntime& rt, const DriverCommand& command) {
  if (const auto* c = std::get_if<command::SetMinCurrent>(&command)) {
    set_min_current(rt, c->current);
  } else if (const auto* c = std::get_if<command::SetChargerName>(&command)) {
    set_charger_name(rt, c->name);
  } else if (const auto* c = std::get_if<command::SetAutoModeType>(&command)) {
    co_await set_auto_mode_type(rt, c->auto_mode_type);
  } else if (const auto* c = std::get_if<command::SetAutoModeSetting>(&command)) {
    set_auto_mode_setting(rt, c->setting, c->value);
  } else if (const auto* c = std::get_if<command::SetPhaseSetting>(&command)) {
    co_await set_phase_setting(rt, c->setting, c->value);
  } else if (const auto* c = std::get_if<command::SetProtectionSetting>(&command)) {
    set_protection_setting(rt, c->setting, c->value);
  }
}

// Meant to be called repeatedly, as it acts only when a limit has passed. The target gap applies
// only after a target has arrived; while the first one is awaited, nothing times out here.
void check_external_control_timeout(DriverRuntime& rt) {
  const float minimum = gx_minimum_current(rt);
  if (!rt.external_control.active()) return;
  const auto now = rt.now();
  if (rt.external_control.kind == ExternalControl::Kind::Targeted &&
      passed_more_than(now, rt.external_control.last_target, kTargetGap)) {
    // The change would otherwise go on towards a target that is no longer valid. Its resume flag
    // is honoured as it is dropped, as with a 0 A target.
    if (rt.gx_phase_change) {
      if (rt.gx_phase_change->resume) rt.start_stop = true;
      rt.gx_phase_change.reset();
    }
    rt.external_control = ExternalControl{ExternalControl::Kind::AwaitingTarget, {}};
    rt.hold_since.reset();
    rt.gx_reason = GxReason::Other;
    rt.gx_requested_phases = 0;
    rt.gx_target_phases = 0;
    rt.gx_target_current = 0.0f;
    // Only a charge with a current above 0 gets the hold; a stopped one must not be started by
    // missing targets.
    if (rt.gx_current > 0.0f) {
      rt.hold_since = now;
      rt.gx_current = minimum;
      logging::log_warn(rt.log,
                        "GX Auto targets stopped for 15 s; holding the minimum current for up to 120 s");
    } else {
      rt.gx_current = 0.0f;
      logging::log_warn(rt.log, "GX Auto targets stopped for 15 s; charging stays stopped");
    }
  }
  // Cannot fire in the call that starts the hold, because no time has passed yet. The external
  // control stays active, so a later target can start charging again.
  if (rt.hold_since && passed_more_than(now, *rt.hold_since, kMinimumHold)) {
    rt.hold_since.reset();
    rt.gx_current = 0.0f;
    logging::log_warn(rt.log, "No GX Auto target for 120 s at the minimum current; charging stopped");
  }
}

// Saves at once if the last save was started at least 5 s ago, otherwise leaves the dirty flag set
// for a later save_gx_settings call. The cast drops fractions, so 4.9 s counts as 4 s. The
// snapshot is published either way.
void mark_gx_setting_changed(DriverRuntime& rt) {
  rt.gx_settings_dirty = true;
  const auto now = rt.now();
  if (!rt.gx_settings_saved_at ||
      (now >= *rt.gx_settings_saved_at &&
       std::chrono::duration_cast<std::chrono::seconds>(now - *rt.gx_settings_saved_at) >= kGxSaveSpacing)) {
    save_gx_settings(rt);
  }
  publish_driver_snapshot(rt);
}

// Offers a save of the present configuration if something changed or if the newest failure is
// later than the newest success. A call without new changes therefore retries a failed save, under
// a new sequence number.
void save_gx_settings(DriverRuntime& rt) {
  const bool dirty = std::exchange(rt.gx_settings_dirty, false);
  auto& outcomes = rt.gx_saves;
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(outcomes->mu);
    if (!dirty && outcomes->failed <= outcomes->written) return;
    seq = ++outcomes->offered;
  }
  // Set when the save is offered, not when it finishes, so a slow or failing store does not
  // shorten the spacing.
  rt.gx_settings_saved_at = rt.now();
  // Without a store there is nothing to retry, so the failure mark is cleared and the settings do
  // not count as unsaved.
  if (!rt.config_store) {
    std::lock_guard lk(outcomes->mu);
    outcomes->failed = 0;
    return;
  }
  // Drawn here, in the order of the changes, and not inside the background task, whose start can
  // come later.
  const auto ticket = rt.saves->config_order.ticket();
  // The lane belongs to the same record as the write order: the save runs
  // only while the record lives.
  rt.saves->config.offer({[store = rt.config_store, config = rt.config, outcomes, seq,
                           order = &rt.saves->config_order, ticket, log = rt.log]() -> AppResult<void> {
                            auto saved = order->write(ticket, [&] { return store->save(config); });
                            if (!saved) return saved;
                            std::uint64_t failed_saves = 0;
                            {
                              std::lock_guard lk(outcomes->mu);
                              outcomes->written = std::max(outcomes->written, seq);
                              // A success settles only failures up to its own number: if save 4 is
                              // written after save 5 failed, the settings still count as unsaved.
                              if (outcomes->failed <= outcomes->written) {
                                outcomes->failed = 0;
                                failed_saves = outcomes->failures.succeeded();
                              }
                            }
                            if (failed_saves != 0) {
                              logging::log_info(log,
                                                fmt::format("Saved the settings written by the GX after {} "
                                                            "failed saves",
                                                            failed_saves));
                            }
                            return saved;
                          },
                          [outcomes, clock = rt.clock, log = rt.log, seq](const AppError& error) {
                            report_save_failure(outcomes, clock.get(), log, seq, error);
                          }});
}

// True while a change waits for its save or the newest failure is later than the newest written
// save. A save still under way counts as neither, so it does not make this true by itself.
bool gx_settings_unsaved(const DriverRuntime& rt) {
  if (rt.gx_settings_dirty) return true;
  std::lock_guard lk(rt.gx_saves->mu);
  return rt.gx_saves->failed > rt.gx_saves->written;
}

}  // namespace corvane::driver
