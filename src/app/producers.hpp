// The GX-facing producer: exactly one of the EVCS Modbus TCP server and the
// MQTT/VREG producer serves the GX. restart_gx_producers (re)starts it with
// the vehicle observer at start-up and whenever settings are applied, keeps
// the GX Modbus device list in line and fills the Control Panel's slot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/driver_handles.hpp"
#include "app/gx_device_list.hpp"
#include "config/model.hpp"
#include "gx_broker/endpoint.hpp"
#include "gx_management/plan.hpp"
#include "gx_management/service_slot.hpp"
#include "modbus_server/server.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "vehicle/feed.hpp"

namespace corvane::app {

using gx_management::ControlPanelPlan;
using gx_management::ProducerHandle;
using gx_management::ProducerIdentity;
using gx_management::ProducerIdentitySource;
using gx_management::SharedServiceSlot;

enum class ProducerKind : std::uint8_t { None = 0, ModbusEvcs = 1, MqttVreg = 2 };
inline constexpr std::uint8_t kBothProducersEnabled = 255;

// 0 neither, 1 Modbus only, 2 MQTT only; 255 (with an ERROR) for both.
std::uint8_t check_exclusive_producers(bool modbus_enabled, bool mqtt_enabled);

// The running tasks. Dropping the record lets them run on (detached).
struct ProducerTasks {
  std::optional<runtime::JoinHandle<void>> producer;
  std::optional<runtime::JoinHandle<void>> vehicle_observer;

  ProducerTasks() = default;
  ProducerTasks(ProducerTasks&&) = default;
  ProducerTasks& operator=(ProducerTasks&&) = default;
  ~ProducerTasks();
};

// The vehicle feed, from the producer start to the web status.
using VehicleSender = std::shared_ptr<vehicle::VehicleFeed>;

// A new vehicle feed holding "disabled".
VehicleSender vehicle_snapshot_sender_new();

// The process-wide record of the GX-facing services.
struct RuntimeServices {
  std::optional<ControlPanelPlan> control_panel_plan;
  VehicleSender vehicle = vehicle_snapshot_sender_new();
  runtime::Mutex<ProducerTasks> producer_lock;
  bool register_in_gx_device_list = false;
  bool gx_services_held_back = false;
  bool on_gx = false;  // "/etc/venus/machine" existed at start-up
  DbusRunner dbus = system_dbus_runner();

  bool managed_plan() const { return control_panel_plan && control_panel_plan->enabled; }
};
using RuntimeServicesHandle = std::shared_ptr<RuntimeServices>;

// A handle without a plan.
RuntimeServicesHandle make_runtime_services(bool register_in_gx_device_list, bool gx_services_held_back);

// Places `producer` in the plan's slot; without a plan releases it at once.
void set_service_slot(const RuntimeServices& services, std::shared_ptr<const ProducerHandle> producer);

// Starts the producer of `kind` (with the producer lock held: `tasks` is the
// locked record) and gives its handle, none when no producer starts.
// `on_gx`: the service runs on the GX.
boost::asio::awaitable<std::shared_ptr<const ProducerHandle>> start_upstream_services(
    ProducerTasks& tasks, ProducerKind kind, const config::Config& config, const DriverHandles& driver,
    VehicleSender vehicle, std::optional<modbus_server::ModbusListeners> listeners, bool on_gx);

// True when the step finished or had nothing to do; false on a refusal or
// failure (logged). Never fails start-up.
boost::asio::awaitable<bool> restart_gx_producers(RuntimeServicesHandle services,
                                                  const config::Config* previous, config::Config next,
                                                  DriverHandles driver);

// Holds the GX-facing services back from now on and stops the running
// producer and vehicle observer (the start-up found that first-run setup is
// required after all).
boost::asio::awaitable<void> stop_gx_producers(RuntimeServicesHandle services);

using gx_broker::is_loopback_host;

}  // namespace corvane::app
