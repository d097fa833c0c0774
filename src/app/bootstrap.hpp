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
#include "core/outside_endpoints.hpp"
#include "driver/construction.hpp"
#include "persistence/stop_save.hpp"
#include "product_metrics/product_metrics.hpp"
#include "vrm/service.hpp"
#include "web/state/app_state.hpp"

namespace corvane::app {

struct RuntimeContext {
  std::optional<config::startup::ConfigRecovery> recovery;
  driver::DriverHandle driver;
  // The driver-snapshot channel and driver_broadcast, for the web server.
  runtime::watch::Receiver<driver::DriverSnapshot> snapshots;
  runtime::broadcast::Sender<std::string> driver_broadcast;
  std::shared_ptr<const std::filesystem::path> config_path;
  bool setup_required = false;
  // The configured web account, for its copy beside "config.yaml" and the
  // check of its password, which run after the listeners are up.
  config::WebConfig web_account;
  // Whether that account uses the built-in password; none while that still
  // needs a hash checked. A normal start then goes ahead provisionally and
  // run_main settles the mode once the check has answered.
  std::optional<bool> default_web_password;
  // Whether the configuration file was found and loaded (defaults-only
  // otherwise).
  bool loaded = false;
  // The built-in configuration when no file existed: run_main saves it once
  // the web listener is starting (saving hashes the password).
  std::optional<config::Config> unsaved_defaults;
  // The remaining ends of the driver's channels (commands, shutdown), kept
  // open for the life of the service.
  driver::DriverEndpoints endpoints;
  // The GX-facing services; kept only here. The settings applier and its
  // callers get it from here with driver_handles().
  RuntimeServicesHandle services;
  // The outside addresses and keys this process was started with.
  core::OutsideEndpoints outside;
  // The shared product-metrics state, for the web handlers.
  std::shared_ptr<product_metrics::ProductMetrics> product_metrics;
  // The VRM pricing service; none when its connection file could not be read.
  std::shared_ptr<vrm::VrmPricingService> vrm;
  // The save of an orderly stop ("state.json" with the lifetime energy as
  // the GX read it last).
  std::shared_ptr<persistence::StopSave> stop_save;
  // What start-up learnt once, for the web handlers.
  std::shared_ptr<const web::StartupFacts> startup = std::make_shared<const web::StartupFacts>();

  // What a GX-facing producer restarted at run time gets of the driver.
  DriverHandles driver_handles() const {
    return DriverHandles{endpoints.snapshots, endpoints.status_lines, endpoints.pending_commands};
  }
};

// Fixed platform locations and outside programs; tests substitute their own.
struct BootstrapSeams {
  std::filesystem::path machine_file = "/etc/venus/machine";
  std::filesystem::path venus_version_file = "/opt/victronenergy/version";
  DbusRunner dbus = system_dbus_runner();
  core::OutsideEndpoints outside = core::OutsideEndpoints::production();
};

boost::asio::awaitable<AppResult<RuntimeContext>> bootstrap();
boost::asio::awaitable<AppResult<RuntimeContext>> bootstrap(BootstrapSeams seams);

// Keeps the web account's copy beside "config.yaml" with the answer of its
// password check; a failure only logs WARN. Blocks (file work, hashing).
void keep_web_account_copy(const std::filesystem::path& config_path, const config::WebConfig& web,
                           bool uses_default);

// Records the answer of the deferred password check of a normal start: the
// process-wide flags, and for the built-in password everything a normal
// start set up for the driver and the GX stopped again and the driver's
// state set to SetupRequired. The driver itself must not run then.
boost::asio::awaitable<void> settle_web_password_check(RuntimeContext& ctx, bool uses_default);

// Whether the web account still needs first-run setup: authentication on
// and a password that is empty after trimming or the built-in one.
bool uses_default_web_password(const config::Config& config);

// Saves the configuration; a failure only logs WARN "Failed to persist
// default configuration to YAML".
void persist_default_config(const config::Config& config, const std::filesystem::path& config_path);

}  // namespace corvane::app
