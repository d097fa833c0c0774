// Applying saved settings to the running service without a restart: the
// submitted configuration becomes the effective one, the GX-facing producer
// restarts when its settings changed, the charger adapter is rebuilt when
// its connection changed, the driver's state follows the new settings and
// the GX site reader is replaced when its source changed. What only takes
// effect after a restart is reported.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/driver_handles.hpp"
#include "app/producers.hpp"
#include "config/effective.hpp"
#include "config/model.hpp"
#include "core/error.hpp"
#include "driver/neighbours.hpp"

namespace corvane::driver {
struct DriverRuntime;
}

namespace corvane::app {

// What the applier needs besides the driver: the runtime-services handle
// (none: GX-facing changes are installed but no producer restarts), the
// driver's ends for a restarted producer, what the running service imposes
// on a configuration, and the worker pool, where the application runs and
// what it starts lives (a web handler that saves runs on its connection's
// thread; empty: where the caller runs).
struct RuntimeSettingsContext {
  RuntimeServicesHandle services;
  DriverHandles driver;
  config::RuntimeOverrides overrides;
  boost::asio::any_io_executor workers;
};

// Applies `next` to the driver held locked by the caller (`rt`); the
// producer lock is taken inside, after the driver lock. Answers the dotted
// keys that changed but take effect only after a restart (only
// "persistence_path"), or the refusal:
// - "charger_integration" / "Save this adapter change and restart before
//   applying it" while a restart is pending or when the demo charger is
//   switched to or from a real one;
// - the validation error of the new configuration, or of its charger
//   definition;
// - "victron_mqtt.enabled" / "Could not apply the Victron integration; check
//   logs for registration or managed Control Panel requirements" when the
//   producer could not restart; a producer that was stopped on the way is
//   started again from the previous configuration, which stays in force;
// - the error of building the new charger adapter.
// The first three refuse before anything has changed.
boost::asio::awaitable<AppResult<std::vector<std::string>>> apply_runtime_settings(
    driver::DriverRuntime& rt, config::Config next, const RuntimeSettingsContext& context);

// The same, holding the driver lock for the whole run.
boost::asio::awaitable<AppResult<std::vector<std::string>>> apply_runtime_settings(
    driver::DriverHandle driver, config::Config next, RuntimeSettingsContext context);

// The driver's port to apply_runtime_settings, installed by the bootstrap
// for the configuration save. The application runs as a task on the
// context's worker pool, which the caller (holding the driver lock) waits
// for: the producers, the site reader and the charger adapter it starts
// live there, not on the thread of the web connection that saved.
class RuntimeSettingsApplier final : public driver::SettingsApplier {
 public:
  explicit RuntimeSettingsApplier(RuntimeSettingsContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<AppResult<std::vector<std::string>>> apply(driver::DriverRuntime& rt,
                                                                    config::Config next) override;

 private:
  RuntimeSettingsContext context_;
};

}  // namespace corvane::app
