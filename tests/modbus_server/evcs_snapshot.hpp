// The driver snapshot the EVCS register tests start from: running, with a
// 32 A station and 16 A set. Free of gtest, so the fuzz target shares it.
#pragma once

#include "driver/snapshot.hpp"

namespace corvane::modbus_server::test {

inline driver::DriverSnapshot base_snapshot() {
  driver::DriverSnapshot s;
  s.driver_state = "Running";
  s.max_set_current = 32.0f;
  s.station_max_current = 32.0f;
  s.set_current = 16.0f;
  return s;
}

}  // namespace corvane::modbus_server::test
