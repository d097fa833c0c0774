#include "driver/evcs_status.hpp"

#include "driver/runtime.hpp"

namespace corvane::driver {

namespace {

bool vehicle(std::uint32_t status) {
  return status == 1 || status == 2;
}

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

std::uint32_t evcs_status_code(DriverRuntime& rt, bool status_present, std::uint32_t status,
                               bool awaiting_rfid, std::uint8_t battery_gate) {
  const auto now = rt.now();

  bool hold = false;
  if (rt.charging_hold_since) {
    const auto since = *rt.charging_hold_since;
    hold = status_present && status == 2 && (since > now || now - since <= kChargingHold);
    if (!hold) rt.charging_hold_since.reset();
  }

  if (status_present) {
    if (!awaiting_rfid && rt.start_stop && rt.applied_current > 0.0f && vehicle(status) &&
        rt.charger_faults.empty()) {
      if (!rt.waiting_since) rt.waiting_since = now;
      if (status == 2) {
        rt.seen_charging = true;
        rt.charged = false;
      } else {
        const auto waited = *rt.waiting_since > now ? ports::Duration::zero() : now - *rt.waiting_since;
        rt.charged =
            rt.seen_charging || std::chrono::duration_cast<std::chrono::seconds>(waited) >= kChargedAfter;
      }
    } else {
      forget_charged_detection(rt);
    }
  }

  const bool connected = status_present ? vehicle(status) : rt.evcs_status != 0;
  const bool faulted = connected && !rt.charger_faults.empty();
  const std::uint32_t effective = status_present ? status : rt.evcs_status;

  if (hold) return faulted ? 1 : 2;
  if (faulted) return 1;

  if (status_present && vehicle(status) && rt.external_control.active() && rt.gx_phase_change) {
    return rt.gx_phase_change->target_phases == 3 ? 22 : 23;
  }
  if (rt.switching.settle_deadline && now < *rt.switching.settle_deadline && rt.switching.write_pending) {
    return rt.switching.write_pending_target >= 3 ? 22 : 23;
  }
  rt.switching.write_pending = false;

  if (!vehicle(effective)) return effective;
  if (rt.overload.start_blocked) return 1;
  if (!rt.start_stop) return 6;

  const bool gx = rt.external_control.active();
  if (rt.mode == persistence::ChargingMode::Auto && !gx) {
    switch (rt.auto_controller.state) {
      case AutoState::WaitingForSun:
        return 4;
      case AutoState::LowSoc:
        return 7;
      case AutoState::WaitingForStart:
        return 6;
      case AutoState::Connected:
      case AutoState::Charging:
        break;
    }
  } else {
    if (rt.mode == persistence::ChargingMode::Scheduled && battery_gate == 1) return 7;
    if (rt.mode == persistence::ChargingMode::Scheduled && rt.schedule_state == ScheduleState::NotAllowed)
      return 6;
    if (rt.mode == persistence::ChargingMode::Auto && gx && rt.applied_current < 0.1f) {
      return rt.gx_reason == 2 && rt.gx_current <= 0.0f ? 7 : 4;
    }
  }

  if (effective != 1) return effective;
  if (awaiting_rfid && status_present) return 5;
  if (rt.charged) return 3;
  if (start_grace_active(rt)) return 21;
  return 1;
}

}  // namespace corvane::driver
