// Stands in for the MQTT/VREG producer and the vehicle observer (run_vreg_transport, run_vehicle_observer,
// the VREG encoders) of the GX-facing services: both wait until aborted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/driver_handles.hpp"
#include "app/service_slot.hpp"
#include "config/model.hpp"
#include "runtime/watch.hpp"

namespace corvane::app::standins {

// What the vehicle observer reports of the connected car.
struct VehicleSnapshot {
  std::string name;
  std::optional<double> soc;

  friend bool operator==(const VehicleSnapshot&, const VehicleSnapshot&) = default;
};

// The vehicle-snapshot cell's value.
struct VehicleState {
  bool observer_active = false;
  std::optional<VehicleSnapshot> snapshot;

  friend bool operator==(const VehicleState&, const VehicleState&) = default;
};

boost::asio::awaitable<void> run_vreg_transport(config::Config config, DriverHandles driver);

boost::asio::awaitable<void> run_vehicle_observer(
    config::VictronMqttConfig settings, runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
    std::shared_ptr<runtime::watch::Sender<VehicleState>> vehicle);

// The VREG value of `id` with its leading 16-bit status, none when the
// encoder cannot give one (always none here).
std::optional<std::string> encode_vreg_value(const config::VictronMqttConfig& settings,
                                             const driver::DriverSnapshot& snapshot, std::uint32_t firmware,
                                             std::uint16_t id, bool reply_form);

}  // namespace corvane::app::standins
