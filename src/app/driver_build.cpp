/*
 * Assembles a driver that is ready to start, and gives it the ports through which it reaches the
 * charger adapters, the clock, the restart and the update cycle. build_driver sets up logging
 * first, then loads the store, restores the seed and looks up the charger definition, and hands
 * the result to driver::make_driver. configure_gx_data_source is a separate step on the driver
 * record, which gets a reader for site data if one could be started.
 */
#include "app/driver_build.hpp"

#include <fmt/format.h>

#include "driver/runtime.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "logging/structured.hpp"
#include "persistence/gx_stop_view.hpp"
#include "persistence/state_store.hpp"
#include "ports/clock.hpp"
#include "updater/auto_update.hpp"
#include "victron_gx/client.hpp"
#include "web/restart/restart.hpp"

namespace corvane::app {

AdapterFactoryBridge::AdapterFactoryBridge(std::filesystem::path data_dir,
                                           std::shared_ptr<ports::Timer> timer)
    : data_dir_(std::move(data_dir)), factory_(std::move(timer)) {}

ports::ChargerCapabilities AdapterFactoryBridge::capabilities_for(const config::Config& config) const {
  return factory_.capabilities_for(config);
}

AppResult<ports::SharedChargerPort> AdapterFactoryBridge::build(const config::Config& config,
                                                                std::shared_ptr<const ports::Clock> clock) {
  return charger_adapters::create_charger_adapter(factory_, config, std::move(clock), data_dir_);
}

namespace {

// The automatic update cycle as the driver starts it: settings and timer
// copied under the driver's lock.
driver::AutoUpdateTask auto_update_task(std::shared_ptr<const updater::UpdaterEnv> env) {
  return [env](driver::DriverHandle handle) -> boost::asio::awaitable<void> {
    // Both functions below are coroutine lambdas that read `handle` from their closure, so the
    // ports object that holds them has to outlive every call that is awaited.
    updater::AutoUpdatePorts ports;
    ports.settings = [handle]() -> boost::asio::awaitable<config::UpdaterConfig> {
      // The guard goes with this frame once the copy is made, so the update cycle works on its own
      // copy and does not hold the driver's lock.
      auto rt = co_await handle->lock();
      co_return rt->config.updates;
    };
    ports.timer = [handle]() -> boost::asio::awaitable<std::shared_ptr<ports::Timer>> {
      auto rt = co_await handle->lock();
      co_return rt->timer;
    };
    return updater::run_auto_update_cycle(env, std::move(ports));
  };
}

}  // namespace

AppResult<driver::BuiltDriver> build_driver(config::Config config, const std::filesystem::path& data_dir,
                                            const DriverBuildOptions& options) {
  auto clock = ports::SystemClock::shared();
  persistence::DataStore store(config.persistence_path);

  logging::run_logging_init(config.logging.log_settings());
  // A failed set-up ends the build here, before the state store is loaded.
  if (auto failure = logging::logging_init_failure()) return Err(AppError::config(*failure));

  const logging::LogContext driver_log{"driver", {}, {}, {}};
  logging::log_info(driver_log, "Initializing EV charger driver");
  (void)store.load();
  // The seed comes from the store, so load() has to run first.
  auto seed = driver::restore_driver_seed(store, config);
  // Taken at every start: a start after a crash finds none.
  seed.gx_stop_view = persistence::take_gx_stop_view(persistence::gx_stop_view_path(config.persistence_path));

  driver::DriverPorts ports;
  auto definition = charger_adapters::definition_for_integration(config);
  if (!definition) return Err(std::move(definition).error());
  ports.charger_profile = std::move(*definition);

  // One clock object serves as clock, as timer and as the adapter factory's timer.
  ports.clock = clock;
  ports.timer = clock;
  ports.adapter_factory = std::make_shared<AdapterFactoryBridge>(data_dir, clock);
  ports.product_metrics = options.product_metrics;
  ports.restart_port = std::make_shared<web::restart::ProcessRestart>();
  if (options.updater_env) ports.auto_update = auto_update_task(options.updater_env);
  ports.instance_name = options.instance_name;
  ports.config_recovery_stage = options.config_recovery_stage;
  // `config` is moved away here, so the seed, the stop view path and the charger definition, which
  // read it, come earlier.
  auto built = driver::make_driver(std::move(config), seed, std::move(ports));
  return built;
}

std::string gx_data_link(const config::Config& config) {
  const auto& mqtt = config.victron_mqtt;
  // A paired broker is named with its tls_port instead of broker_port. Pairing counts only while
  // MQTT is enabled; otherwise the link is Modbus TCP.
  if (mqtt.enabled && mqtt.paired_broker) {
    return fmt::format("paired MQTT broker {}:{} over TLS", mqtt.broker_host, mqtt.paired_broker->tls_port);
  }
  if (mqtt.enabled) return fmt::format("MQTT broker {}:{}", mqtt.broker_host, mqtt.broker_port);
  const auto& gx = config.victron_gx;
  return fmt::format("Modbus TCP {}:{} unit {}", gx.ip, gx.port, gx.unit_id);
}

void configure_gx_data_source(driver::DriverRuntime& driver, boost::asio::any_io_executor ex) {
  auto clock = ports::SystemClock::shared();
  auto reader = victron_gx::GxClient::spawn(driver.config, clock, clock, std::move(ex));
  // Without a reader the driver keeps the site_provider it had, and nothing is logged.
  if (!reader) return;
  driver.site_provider = std::move(reader);
  LOG_INFO("corvane::bootstrap", "Victron GX data configured",
           logging::text("link", gx_data_link(driver.config)));
}

}  // namespace corvane::app
