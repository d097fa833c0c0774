// The bootstrap: starts every part of the service in its fixed order and
// hands run_main what it needs to choose the start-up mode.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/gx_device_list.hpp"
#include "app/producers.hpp"
#include "config/model.hpp"
#include "config/startup/outcome.hpp"
#include "core/error.hpp"
#include "driver/construction.hpp"

namespace corvane::app {

struct RuntimeContext {
  std::optional<config::startup::ConfigRecovery> recovery;
  driver::DriverHandle driver;
  // The driver-snapshot channel and driver_broadcast, for the web server.
  runtime::watch::Receiver<driver::DriverSnapshot> snapshots;
  runtime::broadcast::Sender<std::string> driver_broadcast;
  std::shared_ptr<const std::filesystem::path> config_path;
  bool setup_required = false;
  // The remaining ends of the driver's channels (commands, shutdown), kept
  // open for the life of the service.
  driver::DriverEndpoints endpoints;
  // The GX-facing services; kept only here. The settings applier and its
  // callers get it from here with driver_handles().
  RuntimeServicesHandle services;

  // What a GX-facing producer restarted at run time gets of the driver.
  DriverHandles driver_handles() const {
    return DriverHandles{endpoints.snapshots, endpoints.status_lines, endpoints.pending_commands};
  }
};

// Fixed platform locations and outside programs; tests substitute their own.
struct BootstrapSeams {
  std::filesystem::path machine_file = "/etc/venus/machine";
  DbusRunner dbus = system_dbus_runner();
};

boost::asio::awaitable<AppResult<RuntimeContext>> bootstrap();
boost::asio::awaitable<AppResult<RuntimeContext>> bootstrap(BootstrapSeams seams);

// Set once by the bootstrap: the configuration file was found and loaded,
// its web password is not the default and no recovery is active.
bool configured_at_startup();

// Whether the web account still needs first-run setup: authentication on
// and a password that is empty after trimming or the built-in one.
bool uses_default_web_password(const config::Config& config);

// Saves the configuration; a failure only logs WARN "Failed to persist
// default configuration to YAML".
void persist_default_config(const config::Config& config, const std::filesystem::path& config_path);

}  // namespace corvane::app
