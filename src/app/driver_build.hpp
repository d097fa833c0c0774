// Driver construction at start-up: the driver's state store, the logging
// set-up, the restored operator choices, the built-in register map check and
// the product-metrics collector, assembled into a driver that is not yet
// running. Also the driver's neighbours that start-up provides: the adapter
// factory bridge and the configuration saver.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "config/model.hpp"
#include "core/error.hpp"
#include "driver/construction.hpp"
#include "driver/neighbours.hpp"

namespace corvane::updater {
struct UpdaterEnv;
}

namespace corvane::app {

// The driver's adapter factory: the demo charger over the data directory for
// the dummy integration, the charger adapters' factory for every other.
class AdapterFactoryBridge final : public driver::AdapterFactoryPort {
 public:
  AdapterFactoryBridge(std::filesystem::path data_dir, std::shared_ptr<ports::Timer> timer);
  ports::ChargerCapabilities capabilities_for(const config::Config& config) const override;
  AppResult<ports::SharedChargerPort> build(const config::Config& config,
                                            std::shared_ptr<const ports::Clock> clock) override;

 private:
  std::filesystem::path data_dir_;
  charger_adapters::ChargerAdapterFactory factory_;
};

// Saves the driver's configuration copy to "config.yaml".
class ConfigSaver final : public driver::ConfigStore {
 public:
  explicit ConfigSaver(std::shared_ptr<const std::filesystem::path> path) : path_(std::move(path)) {}
  AppResult<void> save(const config::Config& config) override { return config.save(*path_); }

 private:
  std::shared_ptr<const std::filesystem::path> path_;
};

struct DriverBuildOptions {
  std::optional<std::string> instance_name;
  std::optional<std::string> config_recovery_stage;
  // The product-metrics poll observation (none: polls are not observed).
  std::shared_ptr<driver::PollObserver> product_metrics;
  // The automatic update cycle's release sources and installation (none: no
  // automatic updates).
  std::shared_ptr<const updater::UpdaterEnv> updater_env;
};

// Builds the driver from the configuration to run with. Sets up logging
// first (its failure is AppError::Config with the set-up's text); from then
// on events are recorded, beginning with "Initializing EV charger driver".
// An integration read through the built-in register map that cannot be
// loaded is definition_for_integration's error. The driver is not started.
AppResult<driver::BuiltDriver> build_driver(config::Config config, const std::filesystem::path& data_dir,
                                            const DriverBuildOptions& options);

// Starts the GX site reader for the driver's configuration and hands the
// driver its snapshot reader; logs "Victron GX data configured" with the
// link when a reader started. `driver` is the unlocked driver record; the
// reader task runs on `ex`.
void configure_gx_data_source(driver::DriverRuntime& driver, boost::asio::any_io_executor ex);

// The link text of "Victron GX data configured".
std::string gx_data_link(const config::Config& config);

}  // namespace corvane::app
