#include "driver/explanations.hpp"

#include "driver/runtime.hpp"

namespace corvane::driver {

std::optional<StatusReason> choose_status_reason(const DriverRuntime&, const DriverState&, ports::MonoTime) {
  return std::nullopt;
}

std::optional<ports::ConfigWarning> gx_data_warning(const DriverRuntime&,
                                                    const std::optional<StatusReason>&) {
  return std::nullopt;
}

EvcsAlarms build_evcs_alarms(const DriverRuntime& rt, ports::MonoTime) {
  EvcsAlarms alarms;
  alarms.faults = rt.charger_faults;
  return alarms;
}

}  // namespace corvane::driver
