// Putting a driver together: the operator's persisted choices restored from
// the driver's state store, the driver's channels, and the handle that the
// main loop and every other holder share. The driver is not started here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "charger_adapters/definition/charger_definition.hpp"
#include "config/model.hpp"
#include "driver/commands.hpp"
#include "driver/neighbours.hpp"
#include "driver/snapshot.hpp"
#include "driver/state_types.hpp"
#include "persistence/events.hpp"
#include "persistence/gx_stop_view.hpp"
#include "persistence/state_store.hpp"
#include "persistence/stored_values.hpp"
#include "persistence/subscriber.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "session/history.hpp"

namespace corvane::runtime {
class BlockingPool;
}

namespace corvane::driver {

// The operator's choices that survive a restart, as the driver starts from
// them.
struct DriverSeed {
  persistence::ChargingMode mode = persistence::ChargingMode::Manual;
  bool start_stop = false;
  bool auto_start = true;
  float set_current = 6.0f;
  Position position = Position::AcOutput;
  std::uint8_t desired_phases = 3;
  std::optional<persistence::PhaseVerification> phase_verification;
  std::optional<double> lifetime_energy_kwh;  // none: unknown
  // What the GX read at the last orderly stop (snapshot_hold.hpp).
  std::optional<persistence::GxStopView> gx_stop_view;
};

// Restores the seed from a loaded store against the configuration copy
// `config`. A store without a file (a first start) reads as holding no
// value at all. Otherwise: mode 1 or 2 as stored, else Manual; started only for a stored 1;
// the set current clamped to 0..controls.max_set_current (not a number: 0;
// absent: defaults.intended_set_current); auto-start true unless 0 (absent:
// controls.autostart); position 0 or 1, else 0 (absent: the configured one),
// also written into `config`; lifetime energy only when a finite,
// non-negative number; desired phases 3 for 3 or more, else 1 (absent: 3);
// the phase verification when it reads as one. The stored phase count may
// set the manual and Auto phase modes (`*_phase_from_state`), and the
// desired phases follow single-phase-only installations and fixed manual
// phase modes.
DriverSeed restore_driver_seed(const persistence::StateStore& store, config::Config& config);

// The neighbours the driver is given.
struct DriverPorts {
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<AdapterFactoryPort> adapter_factory;
  std::shared_ptr<ConfigStore> config_store;        // optional
  std::shared_ptr<RestartPort> restart_port;        // optional
  std::shared_ptr<GxSiteProvider> site_provider;    // optional
  AutoUpdateTask auto_update;                       // optional
  std::shared_ptr<VrmRatesProvider> vrm;            // optional: only with VRM pricing
  std::shared_ptr<PollObserver> product_metrics;    // optional
  // What "state.json" holds now (optional: without it the driver's own
  // copy of the persisted values counts).
  std::shared_ptr<const persistence::StoredValues> stored_values;
  // The register map of a register-map charger, when it resolved.
  std::optional<charger_adapters::ChargerProfile> charger_profile;
  // Where the driver's file saves run (none: the process-wide pool).
  runtime::BlockingPool* blocking_pool = nullptr;
  // The charging-session history loaded at start-up (with the path of
  // "sessions.json"; none: kept in memory only).
  session::SessionHistory session_history;
  std::optional<std::string> instance_name;          // a named instance's name
  std::optional<std::string> config_recovery_stage;  // recorded at start-up
};

// The ends of the driver's channels that the rest of the service holds.
struct DriverEndpoints {
  runtime::mpsc::UnboundedSender<DriverCommand> commands;
  runtime::mpsc::UnboundedSender<ShutdownNotice> shutdown;
  runtime::watch::Receiver<DriverSnapshot> snapshots;
  runtime::watch::Receiver<DriverState> states;
  // Subscribe here for DriverEvents (the persistence subscriber does).
  runtime::broadcast::Sender<persistence::DriverEvent> events;
  // For weak command senders that append to the pending list directly.
  std::weak_ptr<PendingCommands> pending_commands;
  // Subscribe here for the status line of every complete poll.
  runtime::broadcast::Sender<std::string> status_lines;
};

struct BuiltDriver {
  DriverHandle handle;
  DriverEndpoints endpoints;
};

// Assembles the driver from the configuration copy, the restored seed and
// its neighbours: the station maximum from defaults.station_max_current, a
// fresh revision counter, no adapter, GX control inactive, the change-log
// budget of 20 lines per 60 s, the first snapshot "Initializing", the
// session slices in the configured time zone. The DriverEvent channel
// (capacity kDriverEventCapacity) and the status-line channel have no
// receiver yet.
BuiltDriver make_driver(config::Config config, const DriverSeed& seed, DriverPorts ports);

// The driver's persisted values now (for the persistence subscriber after
// it lagged).
persistence::DriverPersistedValues persisted_values(const DriverRuntime& rt);
// A source of those values that takes the driver lock.
persistence::CurrentValuesSource current_values_source(DriverHandle handle);

}  // namespace corvane::driver
