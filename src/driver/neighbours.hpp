// What the charging driver holds of its neighbours: the GX site reading and
// its provider, the configuration store, the restart port, the adapter
// factory, the automatic update task and the product-metrics poll observer.
// Each is a small interface here so that the driver and its tests do not
// depend on the services behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "driver/control_codes.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"

namespace corvane::driver {

struct DriverRuntime;
struct DriverSnapshot;

// The shared handle to the one driver state behind its awaitable lock. The
// lock is held across charger writes; no worker thread ever blocks on it.
using DriverHandle = std::shared_ptr<runtime::Mutex<DriverRuntime>>;

// The driver's view of one GX site reading (the GX site reader converts its
// own snapshot into this in one place).
struct GxSiteSnapshot {
  std::int32_t pv_on_output_w = 0;
  std::int32_t pv_on_grid_w = 0;
  std::int32_t pv_dc_w = 0;
  std::int32_t pv_total_w = 0;  // at least 0
  std::int32_t grid_l1_w = 0;   // positive = import
  std::int32_t grid_l2_w = 0;
  std::int32_t grid_l3_w = 0;
  std::int32_t grid_total_w = 0;
  std::int32_t consumption_l1_w = 0;  // each at least 0
  std::int32_t consumption_l2_w = 0;
  std::int32_t consumption_l3_w = 0;
  std::int32_t consumption_total_w = 0;
  std::int32_t battery_power_w = 0;  // positive = charging
  std::uint8_t battery_soc_percent = 0;
  double battery_voltage_v = 0.0;
  double battery_current_a = 0.0;
  double battery_temperature_c = 0.0;
  std::uint8_t battery_state = 0;
  std::optional<std::int16_t> active_input_source;  // below 4 = on grid
  bool on_grid = false;
  std::uint16_t vebus_state = 0;
  bool pv_on_grid_seen = false;
  bool pv_on_output_seen = false;
  bool pv_dc_seen = false;
  InverterKind inverter_kind = InverterKind::None;
  std::optional<std::uint8_t> inverter_unit_id;  // the Modbus unit; none over MQTT
  double inverter_input_current_limit_a = 0.0;
  std::uint16_t inverter_state = 0;
  std::uint8_t alarm_overload = 0;          // 0 none, 1 warning, 2 alarm
  std::uint8_t alarm_high_temperature = 0;  // 0 none, 1 warning, 2 alarm
  std::uint64_t message_counter = 0;        // changes with every new message
  std::uint64_t data_age_ms = 0;
  bool connected = false;
  GxDataFreshness freshness = GxDataFreshness::NotReady;

  bool valid_or_outdated() const {
    return freshness == GxDataFreshness::Valid || freshness == GxDataFreshness::Outdated;
  }
};

// The GX site reader's snapshot reader: the latest site reading at once,
// none without a reader. Called once per poll without the driver lock.
class GxSiteProvider {
 public:
  virtual ~GxSiteProvider() = default;
  virtual std::optional<GxSiteSnapshot> latest_site_snapshot() const = 0;
};

// Stands in for the configuration saver of the start-up frame: writes the
// driver's configuration copy to "config.yaml".
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual AppResult<void> save(const config::Config& config) = 0;
};

// Applies a changed configuration to the running service (the settings
// applier of start-up), called with the driver lock held on `rt`. Answers
// the settings that take effect only after a restart, or the refusal.
class SettingsApplier {
 public:
  virtual ~SettingsApplier() = default;
  virtual boost::asio::awaitable<AppResult<std::vector<std::string>>> apply(DriverRuntime& rt,
                                                                            config::Config next) = 0;
};

// Stands in for the restart port of the web server core: replaces the
// running process with a fresh start of the same program.
class RestartPort {
 public:
  virtual ~RestartPort() = default;
  virtual void restart_process() = 0;
};

// Stands in for the charger adapters' factory until start-up wires it in:
// capabilities_for, and build as create_charger_adapter does it (the demo
// charger for the dummy integration, the factory's build otherwise).
class AdapterFactoryPort {
 public:
  virtual ~AdapterFactoryPort() = default;
  virtual ports::ChargerCapabilities capabilities_for(const config::Config& config) const = 0;
  virtual AppResult<ports::SharedChargerPort> build(const config::Config& config,
                                                    std::shared_ptr<const ports::Clock> clock) = 0;
};

// The VRM price rates the driver prices sessions with: slot start (Unix
// seconds, a multiple of 900) to price per kWh, and whether a VRM connection
// exists.
struct VrmRates {
  std::map<std::int64_t, double> rates;
  bool connected = false;
};

// Stands in for the VRM service of the GX integration services; the driver
// holds one only when VRM pricing is set up.
class VrmRatesProvider {
 public:
  virtual ~VrmRatesProvider() = default;
  // A copy of the rates now.
  virtual VrmRates rates() const = 0;
  // Whether a VRM connection exists.
  virtual bool rates_connected() const { return rates().connected; }
  // The reported price of one slot (its start in Unix seconds), whether
  // connected or not; none when the slot is not reported. Asked every poll:
  // a service holding the rates answers without copying them.
  virtual std::optional<double> slot_rate(std::int64_t slot_start) const {
    const auto r = rates();
    const auto it = r.rates.find(slot_start);
    if (it == r.rates.end()) return std::nullopt;
    return it->second;
  }
};

// The product-metrics poll observation as the driver sees it: called once
// per poll cycle on the driver loop with the new snapshot (before it is
// published) and the driver's configuration. It must not wait or do I/O.
class PollObserver {
 public:
  virtual ~PollObserver() = default;
  virtual void observe_poll(const DriverSnapshot& snapshot, const config::Config& config) = 0;
};

// Stands in for the updater's automatic cycle: a task body that the driver
// spawns once after start-up with a clone of its handle.
using AutoUpdateTask = std::function<boost::asio::awaitable<void>(DriverHandle)>;

}  // namespace corvane::driver
