#pragma once

// The shared state that the web-server task builds once and every handler
// and the authentication layer receive. A copy shares the reference-counted
// members and gets a watch receiver of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/effective.hpp"
#include "config/migration_report.hpp"
#include "config/startup/outcome.hpp"
#include "driver/neighbours.hpp"
#include "driver/snapshot.hpp"
#include "runtime/mutex.hpp"
#include "runtime/watch.hpp"

namespace corvane::web {

namespace auth {
class AuthState;
}
namespace history {
class ChartHistory;
}
}  // namespace corvane::web
namespace corvane::product_metrics {
class ProductMetrics;
}
namespace corvane::web {

// What the runtime-state channel carries: the running services' state that
// the start-up frame publishes (null: none yet). The frame's record is not
// part of the web server; handlers only read it.
struct RuntimeStateRecord;
using RuntimeStateValue = std::shared_ptr<const RuntimeStateRecord>;

// A runtime-state channel of its own for a web server started without the
// frame's runtime-services record: holds none; the sender is dropped at once
// by the caller, which closes the channel with that value.
inline runtime::watch::Sender<RuntimeStateValue> runtime_state_sender_new() {
  return runtime::watch::Sender<RuntimeStateValue>(RuntimeStateValue{});
}

// The normalised `web.cors_allowed_origins`, read by the CORS layer and the
// cross-site check at each request, replaced by the configuration save.
struct AllowedOrigins {
  mutable std::shared_mutex lock;
  std::vector<std::string> origins;
};

// The report of the configuration load, kept from start-up until a save
// replaces the file it describes.
class MigrationReportSlot {
 public:
  MigrationReportSlot() = default;
  explicit MigrationReportSlot(config::MigrationReport report) : report_(std::move(report)) {}

  // The kept report; without one, the report stored beside `config_path`.
  config::MigrationReport current(const std::filesystem::path& config_path) const;
  // Removes "config-migration.json" beside the configuration (every failure
  // ignored) and keeps an empty report.
  void clear(const std::filesystem::path& config_path);

 private:
  mutable std::mutex lock_;
  std::optional<config::MigrationReport> report_;
};

// What start-up learnt once and the handlers read: the configuration
// recovery, the named instance, whether the service runs on the GX, the data
// directory, the pairing service and the applier of changed settings.
struct StartupFacts {
  std::optional<config::startup::ConfigRecovery> config_recovery;  // while in configuration recovery
  std::optional<config::RuntimeOverrides::NamedInstance> instance;  // a named instance and its directory
  bool on_gx = false;                                               // running on the GX itself
  // The service started in first-run setup or configuration recovery:
  // charging controls stay closed until a restart.
  bool started_without_control = false;
  std::filesystem::path data_dir;
  std::shared_ptr<config::MqttPairingPort> mqtt_identity;  // the pairing service, when there is one
  // Applies a changed configuration to the running service; none: no
  // run-time application.
  std::shared_ptr<driver::SettingsApplier> settings_applier;
  std::shared_ptr<MigrationReportSlot> migration_report = std::make_shared<MigrationReportSlot>();

  // What the running service imposes on a configuration.
  config::RuntimeOverrides runtime_overrides() const {
    return config::RuntimeOverrides{on_gx, instance, mqtt_identity.get()};
  }
};

struct AppState {
  std::string host;        // the configured web host text
  std::uint16_t port = 0;  // the configured web port
  // The frame's runtime-state channel; left out, a closed channel holding none.
  runtime::watch::Receiver<RuntimeStateValue> runtime_state = runtime_state_sender_new().subscribe();
  driver::DriverHandle driver;
  runtime::watch::Receiver<driver::DriverSnapshot> snapshots;
  std::shared_ptr<auth::AuthState> auth;
  std::shared_ptr<const std::filesystem::path> config_path;  // ".../config.yaml"
  std::shared_ptr<AllowedOrigins> cors_origins;
  // The chart history; the web server always sets it.
  std::shared_ptr<history::ChartHistory> history;
  // Serialises setup completion and the setup edit; every copy shares it.
  // Taken before the driver lock.
  std::shared_ptr<runtime::AsyncMutex> setup_lock = std::make_shared<runtime::AsyncMutex>();
  // The shared product-metrics state; none where the start-up frame gave
  // none (product metrics then read as disabled).
  std::shared_ptr<product_metrics::ProductMetrics> product_metrics;
  // Set once by start-up; a server started without them has the defaults.
  std::shared_ptr<const StartupFacts> startup = std::make_shared<const StartupFacts>();
  // The worker pool. A handler runs on its connection's thread, which every
  // other connection on that thread shares: what it spawns that outlives
  // the request goes here (and CPU work of more than a few milliseconds to
  // the blocking pool). The web server sets it; left empty (a router built
  // by a test), handlers spawn where they run.
  boost::asio::any_io_executor workers;

  // Where a handler running on `own` spawns what outlives its request.
  boost::asio::any_io_executor workers_or(const boost::asio::any_io_executor& own) const {
    return workers ? workers : own;
  }

  // Whether a driver is attached. Written so that the driver's state record
  // need not be complete here (a `!driver` would make it so).
  bool has_driver() const { return static_cast<bool>(driver); }
};

}  // namespace corvane::web
