#include "driver/evcs_auto/auto_controller.hpp"

#include "driver/runtime.hpp"

namespace corvane::driver {

std::string_view to_string(AutoState state) {
  switch (state) {
    case AutoState::Connected:
      return "Connected";
    case AutoState::WaitingForSun:
      return "WaitingForSun";
    case AutoState::LowSoc:
      return "LowSoc";
    case AutoState::Charging:
      return "Charging";
    case AutoState::WaitingForStart:
      return "WaitingForStart";
  }
  return "Connected";
}

std::string auto_reason_debug(const std::optional<AutoReason>&) {
  return "None";
}
std::uint64_t uncapped_start_delay_s(std::uint64_t base_s, std::uint8_t) {
  return base_s;
}
std::uint64_t start_delay_s(std::uint64_t base_s, std::uint8_t, std::uint64_t) {
  return base_s;
}
void run_feed_in_detection(DriverRuntime&, ports::MonoTime) {}
AutoInputs build_auto_inputs(const DriverRuntime&, ports::MonoTime now) {
  AutoInputs in;
  in.now = now;
  return in;
}
void evaluate_auto_start(AutoController&, const AutoInputs&, bool, const AutoEnvironment&) {}
void run_auto_charging_pass(AutoController&, const AutoInputs&, const AutoEnvironment&) {}
bool auto_stop_due(AutoController&, const AutoInputs&, const config::AutoModeSettings&) {
  return false;
}
void reset_auto_controller(AutoController& c) {
  c.state = AutoState::Connected;
  c.setpoint = 0.0f;
  c.grace_until.reset();
}
float run_auto_controller(DriverRuntime&, const AutoInputs&, const ProtectionInputs&) {
  return 0.0f;
}
void run_auto_phase_count(DriverRuntime&, ports::MonoTime) {}
void flush_deferred_logs(DriverRuntime& rt) {
  rt.deferred_logs.clear();
}

}  // namespace corvane::driver
