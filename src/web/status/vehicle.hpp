// The vehicle as the GX reports it: the web status reads the vehicle
// observer's feed (vehicle/feed.hpp) under these names.
#pragma once

#include "vehicle/feed.hpp"

namespace corvane::web::status {

using VehicleData = vehicle::VehicleData;
using VehicleSnapshot = vehicle::VehicleSnapshot;
using VehicleStatus = vehicle::VehicleStatus;
using VehicleCell = vehicle::VehicleFeed;

}  // namespace corvane::web::status
