// The status snapshot document: the JSON form of the driver's latest
// snapshot plus the vehicle the GX reports, as GET /api/status answers it and
// every "status" event carries it. Built on demand, never cached; members of
// every object come in ascending byte order of their keys.
#pragma once

#include <string_view>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "config/evcs_config.hpp"
#include "driver/snapshot.hpp"
#include "ports/charger.hpp"
#include "web/status/vehicle.hpp"

namespace corvane::web::status {

// The whole document: write_status_fields plus "vehicle_status", judged at
// `now_unix_s` (the wall clock in Unix seconds, read once by the caller).
nlohmann::json write_status_snapshot(const driver::DriverSnapshot& snapshot, const VehicleSnapshot& vehicle,
                                     std::int64_t now_unix_s);

// The members that come from the driver snapshot (all but "vehicle_status").
nlohmann::json write_status_fields(const driver::DriverSnapshot& snapshot);

// The "charger_telemetry" object.
nlohmann::json write_telemetry_support(const ports::TelemetryCoverage& telemetry);

// The evcs.phase object; the two "_from_state" members only when true.
nlohmann::json write_phase_settings(const config::PhaseSwitchSettings& phase);

// The poll step timings object: one optional millisecond count per step.
nlohmann::json poll_steps_object(const driver::PollStepTimings& timings);

// The "vehicle_status" object.
nlohmann::json write_vehicle_status(const driver::DriverSnapshot& snapshot, const VehicleSnapshot& vehicle,
                                    std::int64_t now_unix_s);

}  // namespace corvane::web::status
