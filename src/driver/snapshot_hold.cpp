/*
 * Freezes the GX-facing part of a snapshot in rt.gx_hold and lays it over later snapshots. A stop
 * fills the hold from this run's readings and hands a copy to the stop save; a start fills it from
 * the kept view and may also set rt.gx_session_carry, which outlives the hold. gx_view_held
 * decides whether the hold applies, from the stop flags, the deadline and charger_answered. After
 * a poll, follow_gx_session_carry drops a finished hold before it binds or ends the carry.
 */
#include "driver/snapshot_hold.hpp"

#include <algorithm>
#include <utility>

#include "charger_adapters/factory/families.hpp"
#include "core/rfc3339.hpp"
#include "driver/runtime.hpp"
#include "driver/snapshot.hpp"

namespace corvane::driver {

namespace {

std::int64_t unix_seconds(ports::UtcTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The digest ties a view to one charger. With none set up there is no key, so a view is neither
// taken up nor kept.
std::optional<std::string> charger_of(const DriverRuntime& rt) {
  if (charger_not_set_up(rt.config)) return std::nullopt;
  return charger_adapters::charger_key_digest(rt.config);
}

persistence::GxStopView view_of(const DriverSnapshot& s, std::string charger, ports::UtcTime utc) {
  persistence::GxStopView v;
  v.charger = std::move(charger);
  v.kept_at = unix_seconds(utc);
  v.status = to_number(s.status);
  v.ac_power = s.ac_power;
  v.ac_current = s.ac_current;
  v.voltages = {s.l1_voltage, s.l2_voltage, s.l3_voltage};
  v.currents = {s.l1_current, s.l2_current, s.l3_current};
  v.powers = {s.l1_power, s.l2_power, s.l3_power};
  v.active_phases = s.active_phases;
  v.detected_phases = s.detected_phases;
  v.max_detected_phases = s.max_detected_phases;
  v.phase_capability = s.charging_phase_capability;
  // The gx_ totals already include a base carried from an earlier restart, so a second restart in
  // the same session does not lose it.
  v.session_time_s = s.session.gx_charging_time_s();
  v.session_energy_kwh = s.session.gx_energy_kwh();
  v.session_cost = s.session.gx_cost();
  v.session_saved_cost = s.session.gx_saved_cost();
  return v;
}

GxSessionTotals totals_of(const persistence::GxStopView& v) {
  return GxSessionTotals{v.session_time_s, v.session_energy_kwh, v.session_cost, v.session_saved_cost};
}

// Caps before narrowing: 256 becomes 3, where a bare cast would wrap to 0.
std::uint8_t small(std::uint32_t n) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 3));
}

}  // namespace

void take_up_gx_stop_view(DriverRuntime& rt, std::optional<persistence::GxStopView> view) {
  if (!view) return;
  const auto charger = charger_of(rt);
  if (!charger || view->charger != *charger) return;
  const auto age = unix_seconds(rt.clock->now_utc()) - view->kept_at;
  // Wall-clock age, in whole seconds: 600 is accepted, 601 is not. A negative age means the clock
  // went back, so the view's age cannot be judged.
  if (age < 0 || age > std::chrono::duration_cast<std::chrono::seconds>(kGxStopViewMaxAge).count()) return;
  // Totals carry on only if a vehicle was present or a session had run; the hold below is taken up
  // either way.
  if (vehicle_present(evcs_status_from_number(view->status)) || view->session_time_s > 0) {
    rt.gx_session_carry = GxSessionCarry{totals_of(*view), std::nullopt};
  }
  rt.gx_hold = std::move(view);
  rt.gx_hold_until = rt.now() + kGxHoldLimit;
}

void hold_gx_view_for_stop(DriverRuntime& rt, bool update) {
  if (rt.process_stopping) return;
  // The process stop that follows an update's stop save keeps that save's
  // view; a new update stop (the last one was called off) takes its own.
  if (!update && rt.gx_hold_while_sealed && rt.stop_save && rt.stop_save->sealed()) return;
  const auto charger = charger_of(rt);
  std::optional<persistence::GxStopView> view;
  if (charger && rt.charger_answered) {
    // What this run last read: a view held before (the start's, or that of
    // an update's stop that was called off) is no longer what the GX reads.
    rt.gx_hold.reset();
    view = view_of(build_driver_snapshot(rt), *charger, rt.clock->now_utc());
  } else if (charger && gx_view_held(rt, rt.now())) {
    // The charger never answered in this run: the GX still reads the view
    // the start took up, which keeps its own time (and so its age).
    view = rt.gx_hold;
  }
  // The stop flags are set only after the view is chosen: with process_stopping already true,
  // gx_view_held would accept a start's hold past its limit.
  if (update) {
    rt.gx_hold_while_sealed = true;
  } else {
    rt.process_stopping = true;
  }
  // Copied, because the save below takes the view by move. An empty view clears the hold, so
  // gx_view_held stays false even while stopping. The start's deadline no longer applies.
  rt.gx_hold = view;
  rt.gx_hold_until.reset();
  if (view && rt.stop_save) {
    rt.stop_save->keep_gx_view(persistence::gx_stop_view_path(rt.config.persistence_path), std::move(*view));
  }
}

bool gx_view_held(const DriverRuntime& rt, ports::MonoTime now) {
  if (!rt.gx_hold) return false;
  if (rt.process_stopping) return true;
  if (rt.gx_hold_while_sealed && rt.stop_save && rt.stop_save->sealed()) return true;
  // A start's hold. It also ends an update's hold once unsealed, since that one has no deadline.
  // At exactly the limit the hold is over.
  return !rt.charger_answered && rt.gx_hold_until && now < *rt.gx_hold_until;
}

bool end_gx_hold_when_over(DriverRuntime& rt) {
  if (!rt.gx_hold || gx_view_held(rt, rt.now())) return false;
  rt.gx_hold.reset();
  rt.gx_hold_until.reset();
  rt.gx_hold_while_sealed = false;
  return true;
}

void follow_gx_session_carry(DriverRuntime& rt) {
  end_gx_hold_when_over(rt);
  // Before the first answer a missing session proves nothing, and during a stop the session's end
  // must not drop the carry.
  if (!rt.gx_session_carry || rt.process_stopping || !rt.charger_answered) return;
  auto& carry = *rt.gx_session_carry;
  if (!rt.current_session) {
    // The first reading found no vehicle, or the first session ended.
    rt.gx_session_carry.reset();
  } else if (!carry.session_id) {
    carry.session_id = rt.current_session->id;
  } else if (*carry.session_id != rt.current_session->id) {
    // One session ended and another opened between two calls; the new one must not inherit the
    // totals.
    rt.gx_session_carry.reset();
  }
}

void apply_gx_hold(const DriverRuntime& rt, DriverSnapshot& s, ports::MonoTime now) {
  if (gx_view_held(rt, now)) {
    const auto& v = *rt.gx_hold;
    s.status = evcs_status_from_number(v.status);
    s.ac_power = v.ac_power;
    s.ac_current = v.ac_current;
    s.l1_voltage = v.voltages[0];
    s.l2_voltage = v.voltages[1];
    s.l3_voltage = v.voltages[2];
    s.l1_current = v.currents[0];
    s.l2_current = v.currents[1];
    s.l3_current = v.currents[2];
    s.l1_power = v.powers[0];
    s.l2_power = v.powers[1];
    s.l3_power = v.powers[2];
    s.active_phases = small(v.active_phases);
    s.detected_phases = small(v.detected_phases);
    s.max_detected_phases = small(v.max_detected_phases);
    s.charging_phase_capability = small(v.phase_capability);
    s.session.gx_base = totals_of(v);
    s.session.gx_held = true;
    s.evcs.held_view = true;
    const auto utc = rt.clock->now_utc();
    GxViewHeld held;
    held.kept_at = core::format_rfc3339_with_offset(ports::UtcTime(std::chrono::seconds(v.kept_at)),
                                                    std::chrono::seconds(0));
    if (!rt.process_stopping && rt.gx_hold_until) {
      // The deadline is monotonic, so the time left is added to UTC: at 12:00:10.7 with 41.2 s
      // left, 10 + 42 gives 12:00:52.
      const auto left = std::chrono::ceil<std::chrono::seconds>(*rt.gx_hold_until - now);
      held.until = core::format_rfc3339_with_offset(std::chrono::floor<std::chrono::seconds>(utc) + left,
                                                    std::chrono::seconds(0));
    }
    s.gx_view_held = std::move(held);
    // The held totals already contain any carried ones, so the carry is not applied on top.
    return;
  }
  const auto& carry = rt.gx_session_carry;
  // Until the carry has its session (the poll that found the vehicle ends)
  // the GX reads its totals alone.
  if (carry && (!carry->session_id || (rt.current_session && carry->session_id == rt.current_session->id))) {
    // gx_held stays false, so the session goes on from these totals instead of showing them alone.
    s.session.gx_base = carry->totals;
  }
}

}  // namespace corvane::driver
