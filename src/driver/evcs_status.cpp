/*
 * Ranks the charger's reading, the driver's decisions and the running timers into one reported
 * status. evcs_status_code first updates the charging hold and the charged detection in the
 * runtime, then returns from the first rule that matches, so the order of its rules is their
 * priority: hold, fault, phase switch, no vehicle, overload block, stop, mode, and last the
 * charger's own status. Because it writes to the runtime, a call is a step of the poll and not a
 * plain query.
 */
#include "driver/evcs_status.hpp"

#include "driver/runtime.hpp"

namespace corvane::driver {

namespace {

EvcsStatus switching_to(bool three_phases) {
  return three_phases ? EvcsStatus::SwitchingTo3Phase : EvcsStatus::SwitchingTo1Phase;
}

// The three fields are cleared together: a leftover seen_charging would make the next vehicle
// count as charged on its first poll without charging.
void forget_charged_detection(DriverRuntime& rt) {
  rt.waiting_since.reset();
  rt.seen_charging = false;
  rt.charged = false;
}

}  // namespace

bool start_grace_active(const DriverRuntime& rt) {
  const auto& c = rt.auto_controller;
  return rt.mode == persistence::ChargingMode::Auto && rt.start_stop && !rt.external_control.active() &&
         c.state == AutoState::Charging && c.grace_until && rt.now() < *c.grace_until;
}

EvcsStatus evcs_status_code(DriverRuntime& rt, ports::MonoTime now, bool status_present,
                            std::uint32_t status_reading, bool awaiting_rfid, std::uint8_t battery_gate) {
  const auto status = evcs_status_from_number(status_reading);

  bool hold = false;
  if (rt.charging_hold_since) {
    const auto since = *rt.charging_hold_since;
    hold = status_present && status == EvcsStatus::Charging && (since > now || now - since <= kChargingHold);
    if (!hold) rt.charging_hold_since.reset();
  }

  // A poll without a reading leaves the detection as it was, so a short gap does not restart the
  // 120 s.
  if (status_present) {
    if (!awaiting_rfid && rt.start_stop && rt.applied_current > 0.0f && vehicle_present(status) &&
        rt.charger_faults.empty()) {
      if (!rt.waiting_since) rt.waiting_since = now;
      if (status == EvcsStatus::Charging) {
        rt.seen_charging = true;
        rt.charged = false;
      } else {
        // A start after now counts as no wait. The cast drops fractions: 119.9 s gives 119 and not
        // charged, 120 s gives charged. Once the vehicle has charged, the first poll without
        // charging is enough.
        const auto waited = *rt.waiting_since > now ? ports::Duration::zero() : now - *rt.waiting_since;
        rt.charged =
            rt.seen_charging || std::chrono::duration_cast<std::chrono::seconds>(waited) >= kChargedAfter;
      }
    } else {
      forget_charged_detection(rt);
    }
  }

  // Without a reading, the stored status takes the place of the charger's, both here and in
  // `effective`.
  const bool connected =
      status_present ? vehicle_present(status) : rt.evcs_status != EvcsStatus::Disconnected;
  const bool faulted = connected && !rt.charger_faults.empty();
  const EvcsStatus effective = status_present ? status : rt.evcs_status;

  if (hold) return faulted ? EvcsStatus::Connected : EvcsStatus::Charging;
  if (faulted) return EvcsStatus::Connected;

  if (status_present && vehicle_present(status) && rt.external_control.active() && rt.gx_phase_change) {
    return switching_to(rt.gx_phase_change->target_phases == 3);
  }
  // Armed, a switch holds the current at zero until it is written, so it
  // shows for its whole course, not only within a settle deadline. Without
  // a vehicle nothing is switching.
  if (connected && rt.switching.armed) return switching_to(rt.switching.target >= 3);
  if (connected && rt.switching.write_shown(now)) return switching_to(rt.switching.write_pending_target >= 3);

  if (!vehicle_present(effective)) return effective;
  if (rt.overload.start_blocked) return EvcsStatus::Connected;
  if (!rt.start_stop) return EvcsStatus::WaitingForStart;

  const bool gx = rt.external_control.active();
  if (rt.mode == persistence::ChargingMode::Auto && !gx) {
    switch (rt.auto_controller.state) {
      case AutoState::WaitingForSun:
        return EvcsStatus::WaitingForSun;
      case AutoState::LowSoc:
        return EvcsStatus::LowSoc;
      case AutoState::WaitingForStart:
        return EvcsStatus::WaitingForStart;
      case AutoState::Connected:
      case AutoState::Charging:
        break;
    }
  } else {
    if (rt.mode == persistence::ChargingMode::Scheduled && battery_gate == 1) return EvcsStatus::LowSoc;
    if (rt.mode == persistence::ChargingMode::Scheduled && rt.schedule_state == ScheduleState::NotAllowed)
      return EvcsStatus::WaitingForStart;
    if (rt.mode == persistence::ChargingMode::Auto && gx && rt.applied_current < 0.1f) {
      return rt.gx_reason == GxReason::BatteryLow && rt.gx_current <= 0.0f ? EvcsStatus::LowSoc
                                                                           : EvcsStatus::WaitingForSun;
    }
  }

  // Only an effective Connected goes on to the finer statuses below; Charging, for instance, is
  // returned here.
  if (effective != EvcsStatus::Connected) return effective;
  if (awaiting_rfid && status_present) return EvcsStatus::WaitingForRfid;
  if (rt.charged) return EvcsStatus::Charged;
  if (start_grace_active(rt)) return EvcsStatus::StartCharging;
  return EvcsStatus::Connected;
}

}  // namespace corvane::driver
