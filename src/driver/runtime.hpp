// DriverRuntime: the charging driver's one state record, behind the
// awaitable lock of the DriverHandle. Every holder of the handle (the main
// loop, the web control handlers, the settings applier, restart preparation,
// the update task) changes it only under that lock, and every change of
// driver state advances `revision`, which voids all outstanding write
// permits.
//
// Field names are shared by every component of the driver; the fields are
// grouped by the component that owns them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "charger_adapters/definition/charger_definition.hpp"
#include "config/model.hpp"
#include "driver/background_save.hpp"
#include "driver/charger_release.hpp"
#include "driver/commands.hpp"
#include "driver/control_codes.hpp"
#include "driver/evcs_phase/switch_record.hpp"
#include "driver/gx_control.hpp"
#include "driver/neighbours.hpp"
#include "driver/phase_codes.hpp"
#include "driver/schedule.hpp"
#include "driver/snapshot.hpp"
#include "driver/state_types.hpp"
#include "logging/recurring_failure.hpp"
#include "logging/structured.hpp"
#include "persistence/events.hpp"
#include "persistence/gx_stop_view.hpp"
#include "persistence/stop_save.hpp"
#include "persistence/stored_values.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "session/history.hpp"
#include "session/session_types.hpp"

namespace corvane::driver {

// Capacity of the status-line channel (driver_broadcast).
inline constexpr std::size_t kStatusLineCapacity = 128;

class PollPhaseWrite;

struct DriverRuntime {
  // --- configuration
  config::Config config;  // the configuration in force (a full copy)

  // --- operator state
  persistence::ChargingMode mode = persistence::ChargingMode::Manual;
  bool start_stop = false;
  bool auto_start = true;
  float set_current = 6.0f;   // amperes
  float max_current = 16.0f;  // the station maximum in force
  Position position = Position::AcOutput;
  ports::MonoTime set_current_changed_at{};
  std::uint64_t gx_auto_entries = 0;
  bool auto_start_pending = false;
  bool stopped_while_connected = false;
  bool operator_stop_mark = false;
  bool mode_change_mark = false;
  bool vehicle_connected = false;
  std::optional<ports::MonoTime> charging_hold_since;
  LastStartStopRefusal start_stop_refusal;

  // --- GX control of Auto
  ExternalControl external_control;
  float gx_target_current = 0.0f;
  std::uint8_t gx_target_phases = 0;
  std::uint8_t gx_requested_phases = 0;
  GxReason gx_reason = GxReason::Other;
  GxController gx_controller = GxController::Gx;
  float gx_current = 0.0f;
  std::optional<ports::MonoTime> hold_since;
  std::optional<PendingGxPhaseChange> gx_phase_change;
  GxLink gx_link = GxLink::Unknown;
  // When the link went down, as long as it stays down.
  std::optional<ports::UtcTime> gx_link_down_since;

  // --- poll bookkeeping
  std::uint64_t poll_count = 0;
  std::uint64_t overrun_count = 0;
  ports::LinkHealth link_health = ports::LinkHealth::Unknown;
  // Whether the installed adapter has had a poll. Until then its own word on
  // the link is not taken: an adapter rebuilt for the same charger knows
  // nothing of it yet, and the link reads as the last poll left it.
  bool adapter_polled = false;
  ports::ChargerIdentity identity;
  bool identity_complete = false;
  bool identity_change_warned = false;
  bool control_ready = false;
  EvcsStatus evcs_status = EvcsStatus::Disconnected;  // of the last poll
  // When the poll in progress started; the end-of-poll snapshot carries the
  // time measured from it.
  std::optional<ports::MonoTime> poll_started_at;
  std::optional<PollStepTimings> step_timings;
  std::optional<std::string> last_status_reason_key;
  std::optional<std::string> config_recovery_stage;  // recorded at start-up
  // Saved settings that wait for the next start of the process.
  std::optional<RestartRequired> restart_required;

  // --- telemetry kept from the last poll
  std::optional<ports::ChargerTelemetry> telemetry;  // after expire_stale
  ports::DeadlineSet telemetry_validity{};
  std::optional<ports::MonoTime> faults_valid_until;
  std::vector<std::uint8_t> charger_faults;  // sorted, each code once
  std::optional<std::string> status_detail;
  // The lifetime energy served to the GX: the count restored from
  // "state.json" until the charger reports one, then the charger's.
  std::optional<double> lifetime_energy_kwh;
  std::optional<double> lifetime_energy_sent;
  // The charger has answered a poll of this run (a fresh status reading).
  bool charger_answered = false;
  ChargerMeasurements measurements;  // copied by the session accounting
  // The wall-clock time of the last poll with a fresh energy reading: the
  // session timer stands there while the charger's readings have lapsed.
  std::optional<ports::UtcTime> energy_measured_at;
  std::optional<ports::UtcTime> setpoint_received_at;

  // --- vehicle and connection
  std::uint8_t vehicle_phases = 1;
  std::uint8_t vehicle_phases_candidate = 0;  // 0: none
  bool connection_seen = false;
  std::uint8_t connection_phase_peak = 0;

  // --- GX site
  std::optional<GxSiteSnapshot> site;  // the GX data status of the last poll
  SiteValues site_values;              // only from a valid or outdated reading
  float excess_pv_power_w = 0.0f;

  // --- EVCS status code
  std::optional<ports::MonoTime> waiting_since;
  bool seen_charging = false;
  bool charged = false;

  // --- current decision
  ScheduleState schedule_state = ScheduleState::NotScheduled;
  Restore3p restore_3p = Restore3p::NothingToDo;
  // The state of charge the last home-battery check of a schedule window saw.
  bool schedule_soc_valid = false;
  double schedule_soc = 0.0;
  // The configured zone, looked up once per name, with the offset period
  // of its last use; read only through installation_zone().
  mutable ScheduleZone zone_cache;

  // --- charging sessions
  std::optional<session::ChargingSession> current_session;
  std::optional<session::ChargingSession> last_session;
  std::optional<double> previous_energy_kwh;
  // A session of a charger without an energy meter: the power reading of
  // the previous poll that had one.
  std::optional<PowerSample> previous_power;
  std::optional<std::string> last_status_raw;
  std::string slice_timezone;  // the configured zone when the driver was made
  session::SessionHistory session_history;
  // What the last let-go did, until the save that caused it takes it.
  std::optional<ChargerRelease> charger_release;
  runtime::broadcast::Sender<std::string> status_line_tx{kStatusLineCapacity};

  // --- write-back
  float applied_current = 0.0f;
  // None until the first successful write, so that the first poll writes.
  std::optional<ports::MonoTime> last_write_at;
  logging::RecurringFailure current_write_failures;
  // Why the charger refused a current write, in its own words, until it
  // takes one; a write that got no answer (a time-out) or whose permit the
  // driver's own change of state voided is no refusal.
  std::optional<std::string> current_write_refusal;
  // The adapter's resume instant while it keeps the current the last poll
  // decided on at 0 (resume_holds_back).
  std::optional<ports::MonoTime> resume_held_until;

  // --- phase switching
  std::uint8_t desired_phases = 3;
  AppliedPhases applied_phases = AppliedPhases::Unknown;
  PhaseSupport phase_support = PhaseSupport::Unproven;
  bool phase_support_confirmed = false;
  PhaseSwitchRecord switching;
  // The poll's phase write while it runs without the lock.
  std::shared_ptr<PollPhaseWrite> poll_phase_write;
  std::optional<ports::MonoTime> last_phase_change_at;
  std::uint8_t auto_target_phases = 1;
  std::optional<std::string> last_probe_failure;
  std::optional<persistence::PhaseVerification> phase_verification;
  bool phase_verification_restored = false;
  // The register map a register-map charger is read through; part of the
  // binding of a saved verification.
  std::optional<charger_adapters::ChargerProfile> charger_profile;

  // --- the check of phase switching while the charger is idle
  std::optional<ports::MonoTime> idle_check_since;
  std::optional<ports::MonoTime> idle_check_not_before;
  std::optional<std::string> last_check_failure;

  // --- single-phase installations
  SinglePhaseRecord single_phase;

  // --- Auto and protections
  AutoController auto_controller;
  OverloadState overload;
  // Lines of the overload protection, written by flush_deferred_logs.
  DeferredLogList deferred_logs;

  // --- change log
  ChangeLogBudget change_log;

  // --- GX-written settings
  bool gx_settings_dirty = false;
  std::optional<ports::MonoTime> gx_settings_saved_at;
  std::shared_ptr<GxSettingsSaves> gx_saves = std::make_shared<GxSettingsSaves>();

  // --- files written off the lock (the holder runs them after letting go)
  std::shared_ptr<DriverSaves> saves = std::make_shared<DriverSaves>();

  // --- commands
  std::shared_ptr<PendingCommands> pending_commands = std::make_shared<PendingCommands>();
  runtime::mpsc::UnboundedReceiver<DriverCommand> command_rx;
  // Taken by the main loop when it starts (it waits for the notice beside
  // its ticks).
  runtime::mpsc::UnboundedReceiver<ShutdownNotice> shutdown_rx;

  // --- flags
  bool stopped = false;  // stopped for a restart: no polls, commands dropped

  // --- the GX's view across an orderly restart (snapshot_hold.hpp)
  // What the GX is answered from while it is held: the view of an orderly
  // stop, from its start (or the update's stop save) to the process's end,
  // and at the next start until the charger's first reading.
  std::optional<persistence::GxStopView> gx_hold;
  std::optional<ports::MonoTime> gx_hold_until;  // a start's hold ends here at the latest
  bool gx_hold_while_sealed = false;             // an update's stop: held while the stop save is sealed
  bool process_stopping = false;                 // SIGTERM or SIGINT, or the restart for saved settings
  // The session totals the GX read before the restart, which its session
  // goes on from while the vehicle stays (the history records a new one).
  std::optional<GxSessionCarry> gx_session_carry;

  // --- ports
  ports::SharedChargerPort adapter;
  std::optional<AdapterFailure> adapter_failure;
  std::optional<InitializeRetry> initialize_retry;
  std::shared_ptr<AdapterFactoryPort> adapter_factory;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<ConfigStore> config_store;
  // What "state.json" holds now (none: only the driver's own values count).
  std::shared_ptr<const persistence::StoredValues> stored_values;
  // The save of an orderly stop, which seals the lifetime energy (optional:
  // without it every reading is taken).
  std::shared_ptr<persistence::StopSave> stop_save;
  std::shared_ptr<RestartPort> restart_port;
  std::shared_ptr<GxSiteProvider> site_provider;
  std::shared_ptr<VrmRatesProvider> vrm;          // only when VRM pricing is set up
  std::shared_ptr<PollObserver> product_metrics;  // the product-metrics poll observation
  std::optional<std::string> instance_name;       // a named instance's name
  AutoUpdateTask auto_update;
  runtime::watch::Sender<DriverSnapshot> snapshot_tx;
  runtime::watch::Sender<DriverState> driver_state_tx;
  runtime::broadcast::Sender<persistence::DriverEvent> event_tx;
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(0);

  logging::LogContext log{"driver", {}, {}, {}};
  logging::LogContext session_log{"session", {}, {}, {}};

  DriverRuntime(config::Config cfg, runtime::mpsc::UnboundedReceiver<DriverCommand> commands,
                runtime::mpsc::UnboundedReceiver<ShutdownNotice> shutdown,
                runtime::watch::Sender<DriverSnapshot> snapshots, runtime::watch::Sender<DriverState> states,
                runtime::broadcast::Sender<persistence::DriverEvent> events)
      : config(std::move(cfg)),
        command_rx(std::move(commands)),
        shutdown_rx(std::move(shutdown)),
        snapshot_tx(std::move(snapshots)),
        driver_state_tx(std::move(states)),
        event_tx(std::move(events)) {}

  ports::MonoTime now() const { return clock->now_monotonic(); }
};

// Advances the state revision counter: every permit prepared before is void.
inline void increment_revision(DriverRuntime& rt) {
  rt.revision->fetch_add(1, std::memory_order_acq_rel);
}

// The present value of the state revision counter.
inline std::uint64_t current_revision(const DriverRuntime& rt) {
  return rt.revision->load(std::memory_order_acquire);
}

// The adapter's capabilities, or the factory's for the configured
// integration while there is no adapter (all unknown without a factory).
ports::ChargerCapabilities driver_capabilities(const DriverRuntime& rt);

// Forgets the progress of a single-phase verification: attempts, timers and
// flags back to their start values.
void clear_single_phase_progress(DriverRuntime& rt);

// Forgets what the driver knew of the charger before its adapter was
// rebuilt: the adapter's failure and retry records, and after a change of
// the charger connection also the identity, readings, faults, link health,
// the proof of phase switching (support unproven, no probe failure) and the
// applied phase count. An adapter rebuilt for the same charger keeps what
// was read until its first poll replaces it.
void reset_charger_records(DriverRuntime& rt, bool connection_changed);

// Publishes a new life-cycle state and a snapshot carrying it.
void set_driver_state(DriverRuntime& rt, DriverState state);

// Broadcasts a change of persisted state; gives whether anybody received
// it (every caller ignores the answer).
bool send_driver_event(const runtime::broadcast::Sender<persistence::DriverEvent>& event_tx,
                       persistence::DriverEvent event);

// Logs an operator-visible change through the rate limit: at most the
// budget of INFO lines per window, the rest at DEBUG, and the next INFO line
// carries "({N} earlier changes logged at debug level)".
void log_driver_change(DriverRuntime& rt, std::string_view text);

}  // namespace corvane::driver
