/*
 * Decides whether a charger is configured at all and gives driver states and start/stop refusals
 * their fixed text names.
 */
#include "driver/state_types.hpp"

#include <variant>

#include "core/unicode_space.hpp"

namespace corvane::driver {

// Only the Alfen integration can count as not set up; an address of nothing but spaces is trimmed
// and counts as missing.
bool charger_not_set_up(const config::Config& config) {
  return std::holds_alternative<config::integration::Alfen>(config.charger_integration.as_variant()) &&
         core::trim_unicode_space(config.modbus.ip).empty();
}

std::string_view DriverState::name() const {
  switch (kind) {
    case Kind::Initializing:
      return "Initializing";
    case Kind::SetupRequired:
      return "SetupRequired";
    case Kind::ConfigRecovery:
      return "ConfigRecovery";
    case Kind::Running:
      return "Running";
    case Kind::Error:
      return "Error";
    case Kind::ShuttingDown:
      return "ShuttingDown";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a name.
  return "Initializing";
}

std::string_view to_string(StartStopRefusal refusal) {
  switch (refusal) {
    case StartStopRefusal::Disconnected:
      return "Disconnected";
    case StartStopRefusal::TestFault:
      return "TestFault";
    case StartStopRefusal::SetupNotFinished:
      return "SetupNotFinished";
    case StartStopRefusal::ScheduledMode:
      return "ScheduledMode";
    case StartStopRefusal::OverloadProtection:
      return "OverloadProtection";
    case StartStopRefusal::DisplayUpdate:
      return "DisplayUpdate";
  }
  // Fallback for a number cast to no known refusal, so the caller still gets valid text.
  return "Disconnected";
}

}  // namespace corvane::driver
