#include "driver/runtime_poll/prefetch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/gx_control.hpp"
#include "driver/runtime.hpp"
#include "driver/write_back.hpp"

namespace corvane::driver {

namespace {

float max_allowed(const DriverRuntime& rt) {
  const float a = rt.max_current;
  const float b = rt.config.controls.max_set_current;
  if (!std::isfinite(a) || !std::isfinite(b)) return 0.0f;
  const float m = std::min(a, b);
  return m > 0.0f ? m : 0.0f;
}

float manual_current(const DriverRuntime& rt, float set_current) {
  float w = set_current;
  if (std::isnan(w)) {
    w = rt.max_current;
  } else if (!std::isnan(rt.max_current)) {
    w = std::min(w, rt.max_current);
  }
  if (!std::isfinite(w)) return 0.0f;
  return std::min(max_allowed(rt), std::max(w, 0.0f));
}

}  // namespace

PrefetchResult prefetch_poll_inputs(DriverRuntime& rt, double, const BatterySocInput&, float set_current,
                                    float) {
  const auto start = rt.now();
  check_external_control_timeout(rt);

  auto& controller = rt.auto_controller;
  if (controller.state != AutoState::Connected) {
    controller.state = AutoState::Connected;
    controller.setpoint = 0.0f;
    controller.grace_until.reset();
  }

  PrefetchResult result;
  const bool single_phase_invalid = rt.config.controls.single_phase_only &&
                                    !(rt.single_phase_valid_until && start < *rt.single_phase_valid_until);
  float current = 0.0f;
  if (!single_phase_invalid) {
    switch (rt.mode) {
      case ChargingMode::Auto:
        rt.schedule_state = 2;
        current = rt.external_control.active() ? rt.gx_current : 0.0f;
        break;
      case ChargingMode::Scheduled:
        rt.schedule_state = rt.start_stop ? 0 : 2;
        break;
      case ChargingMode::Manual:
        rt.schedule_state = 2;
        if (rt.start_stop) current = manual_current(rt, set_current);
        break;
    }
  }
  if (rt.overload.start_blocked) current = 0.0f;
  if (rt.settle_deadline) {
    if (start >= *rt.settle_deadline) {
      rt.settle_deadline.reset();
    } else if (current > 0.0f) {
      current = 0.0f;
    }
  }
  result.current = effective_charge_current(rt, current);
  const auto end = rt.now();
  result.elapsed_ms = end > start
                          ? static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count())
                          : 0;
  return result;
}

std::uint8_t phase_mode_code(const DriverRuntime& rt) {
  if (rt.config.controls.single_phase_only) {
    return rt.single_phase_valid_until && rt.now() < *rt.single_phase_valid_until ? 1 : 0;
  }
  std::uint8_t p = rt.applied_phases;
  if (p != 1 && p != 3 && driver_capabilities(rt).phase_readback == ports::CapabilitySupport::Unsupported)
    p = 3;
  if (rt.config.evcs.phase_switch.auto_mode_phase == config::PhaseMode::SingleOrThreePhase &&
      phase_switching_availability(rt) == kPhaseSwitchingAvailable && rt.phase_support == 1 &&
      rt.phase_support_confirmed) {
    return p == 1 || p == 3 ? 3 : 0;
  }
  return p == 1 ? 1 : (p == 3 ? 2 : 0);
}

}  // namespace corvane::driver
