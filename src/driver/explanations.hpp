// What the snapshot tells the operator about the situation: the status
// reason, the GX-data warning in front of the configuration warnings, and
// the charger alarms of the EVCS view.
//
// Stands in for the status explanations until they are built: no status
// reason is chosen, no GX-data warning is added, and the alarms carry only
// the charger's fault list.
#pragma once

#include <optional>

#include "driver/snapshot.hpp"
#include "driver/state_types.hpp"
#include "ports/charger.hpp"

namespace corvane::driver {

struct DriverRuntime;

// The explanation for the snapshot being built; none for now.
std::optional<StatusReason> choose_status_reason(const DriverRuntime& rt, const DriverState& state,
                                                 ports::MonoTime now);

// The warning put in front of the adapter's configuration warnings while
// the GX sends no data; none for now.
std::optional<ports::ConfigWarning> gx_data_warning(const DriverRuntime& rt,
                                                    const std::optional<StatusReason>& reason);

// The alarms of the EVCS view; for now the fault list alone.
EvcsAlarms build_evcs_alarms(const DriverRuntime& rt, ports::MonoTime now);

}  // namespace corvane::driver
