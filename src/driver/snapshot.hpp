// The driver's published status: one immutable record rebuilt from the
// driver state after every poll and every command, read by the GX-facing
// services and the web interface without the driver lock. Readers take a
// shared reference from the snapshot channel and never copy the record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/evcs_config.hpp"
#include "driver/control_codes.hpp"
#include "driver/phase_codes.hpp"
#include "driver/state_types.hpp"
#include "ports/charger.hpp"
#include "runtime/watch.hpp"
#include "session/session_types.hpp"

namespace corvane::config {
struct Config;
}

namespace corvane::driver {

struct DriverRuntime;

// The one explanation of the current situation: a stable lower_snake_case
// code, a short title and a detail sentence.
struct StatusReason {
  std::string code;
  std::string title;
  std::string detail;

  friend bool operator==(const StatusReason&, const StatusReason&) = default;
};

StatusReason make_status_reason(std::string code, std::string title, std::string detail);

// The Auto view of a snapshot (Auto mode, started, not under GX control).
struct AutoView {
  AutoAlgorithm algorithm = AutoAlgorithm::FeedIn;
  AutoState state = AutoState::Connected;
  std::uint32_t start_in_s = 0;
  std::uint32_t stop_in_s = 0;
  float setpoint_a = 0.0f;
  std::optional<AutoReason> waiting_for;  // none: null
  bool feed_in_detected = false;
  std::uint8_t car_phases = 1;

  friend bool operator==(const AutoView&, const AutoView&) = default;
};

// Summary of the GX data status.
struct GxDataView {
  struct PvDetected {
    bool on_grid = false;
    bool on_output = false;
    bool dc = false;
  };
  struct Inverter {
    InverterKind kind = InverterKind::None;
    std::optional<std::uint8_t> unit_id;
    double ac_input_current_limit_a = 0.0;
    std::int32_t state = 0;
    std::uint8_t high_temperature_alarm = 0;
    std::uint8_t overload_alarm = 0;
    double battery_temperature_c = 0.0;
  };
  GxDataFreshness freshness = GxDataFreshness::NotReady;
  bool communication_lost = false;
  bool on_grid = false;
  PvDetected pv_detected;
  Inverter inverter;
};

// The phase-switching block the GX sees.
struct EvcsPhaseBlock {
  PhaseAvailability blocked_by = PhaseAvailability::Available;
  std::uint8_t verified = 0;
  std::uint8_t nr_of_phases = 1;
  std::uint8_t car_phases = 1;
  std::uint8_t supported_phases = 0;  // PhaseMode value
  std::uint8_t gx_phases = 0;

  friend bool operator==(const EvcsPhaseBlock&, const EvcsPhaseBlock&) = default;
};

// The charger's error, warning and notification state.
struct EvcsAlarms {
  struct Entry {
    std::string code;
    std::string title;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::uint16_t notification = 0;
  std::vector<std::uint8_t> faults;
  std::vector<Entry> active;

  friend bool operator==(const EvcsAlarms&, const EvcsAlarms&) = default;
};

// The settings and state the GX-facing producers expose as EVCS registers
// and VREG values.
struct EvcsView {
  std::uint16_t min_current = 6;
  std::optional<std::string> custom_name;
  config::AutoModeType auto_mode_type = config::AutoModeType::GxControlled;
  config::AutoModeSettings auto_mode;
  config::PhaseSwitchSettings phase;
  config::OverloadSettings protection;
  EvcsPhaseBlock phases;
  EvcsAlarms alarms;
  bool stopping = false;
  // No lifetime energy is known (none restored, none read) and the charger
  // has not answered yet in this run. While set, the EVCS Modbus server
  // answers only register 11. Not part of the JSON form.
  bool lifetime_energy_pending = false;
  // No solar, grid and battery data from the GX for more than two minutes.
  // Not part of the JSON form.
  bool gx_data_stale = false;
  // The GX is answered from the view of an orderly stop (status, power and
  // session held; see snapshot_hold.hpp). Not part of the JSON form.
  bool held_view = false;
};

// Session totals as the GX reads them.
struct GxSessionTotals {
  std::uint64_t time_s = 0;
  double energy_kwh = 0.0;
  double cost = 0.0;
  double saved_cost = 0.0;
};

// What the GX's session goes on from after an orderly restart, for the
// first session of the new run (`session_id`, once it opened).
struct GxSessionCarry {
  GxSessionTotals totals;
  std::optional<std::string> session_id;
};

// The charging sessions as the snapshot shows them: the running and the
// last ended session, and the running session's totals that the GX reads.
struct SessionView {
  std::optional<session::ChargingSession> current;
  std::optional<session::ChargingSession> last;
  // Seconds since the running session started, up to the last fresh reading
  // its energy comes from; 0 without a running session.
  std::uint64_t charging_time_s = 0;
  // How the running session is priced; "static" without one.
  std::string price_source = "static";
  // The demo charger's session: no records, every total 0.
  bool demo = false;

  // The running session's delivered energy, cost and saving; 0 without a
  // running session and where a value is unknown or not finite.
  double energy_kwh() const;
  double cost() const;
  double saved_cost() const;

  // The session as the GX reads it: across an orderly restart with the
  // vehicle staying it goes on from the totals the GX read before
  // (`gx_base`); while the GX's view is held, those alone.
  GxSessionTotals gx_base;
  bool gx_held = false;
  std::uint64_t gx_charging_time_s() const;
  double gx_energy_kwh() const;
  double gx_cost() const;
  double gx_saved_cost() const;
};

// Settings saved since the service started that take effect only when it
// next starts ("persistence_path", "web.host", "web.port"), with what a page
// needs to say how and where: whether the service runs on the GX, and the
// web address saved.
struct RestartRequired {
  std::vector<std::string> fields;
  bool on_gx = false;
  std::string web_host;
  std::uint16_t web_port = 0;

  friend bool operator==(const RestartRequired&, const RestartRequired&) = default;
};

// While the charger must not resume yet: until when and why, and whether
// that keeps the current the driver decided on at 0.
struct ChargingHold {
  std::string until;    // RFC 3339 in UTC with "+00:00"
  std::string clock;    // "19:36": the end in the installation's zone, rounded up to the minute
  std::string charger;  // "Peblar"
  std::string why;      // "its charger allows only 3 pauses in 10 minutes"
  bool holds_back = false;

  friend bool operator==(const ChargingHold&, const ChargingHold&) = default;
};

// While the GX is answered from the view kept at an orderly stop: from its
// stop to the process's end, and at the next start until the charger's
// first reading.
struct GxViewHeld {
  std::string kept_at;               // RFC 3339 in UTC with "+00:00"
  std::optional<std::string> until;  // a start's hold: its end at the latest (RFC 3339); none at a stop

  friend bool operator==(const GxViewHeld&, const GxViewHeld&) = default;
};

struct DriverSnapshot {
  // --- header
  std::string timestamp;  // RFC 3339 in UTC with "+00:00"
  std::string driver_state = "Initializing";
  std::optional<std::string> config_recovery_stage;
  std::optional<StatusReason> status_reason;
  std::optional<ChargingHold> charging_held;
  std::optional<GxViewHeld> gx_view_held;
  std::vector<ports::ConfigWarning> config_warnings;
  std::optional<RestartRequired> restart_required;  // none: nothing waits for a restart
  bool demo_charger = false;                        // the demo charger is the charger in force

  // --- charging control
  std::uint8_t mode = 0;
  std::uint8_t start_stop = 0;
  std::uint8_t auto_start = 0;
  Position position = Position::AcOutput;
  float set_current = 0.0f;
  float applied_current = 0.0f;
  float max_set_current = 0.0f;
  float station_max_current = 0.0f;
  std::uint32_t device_instance = 0;
  EvcsStatus status = EvcsStatus::Disconnected;  // of the last poll
  LastStartStopRefusal start_stop_refusal;
  std::uint8_t auto_control_source = 0;  // 1 the GX controls Auto, else 0
  GxController gx_controller = GxController::Gx;  // Gx: no other controller
  bool external_control_active = false;
  float external_requested_current = 0.0f;
  std::uint8_t external_requested_phases = 0;
  // Not in the JSON form: how often the driver entered Auto under GX
  // control (the VREG producer re-registers when it changes), and whether
  // the charger cannot read back its phases.
  std::uint64_t gx_auto_entry_count = 0;
  bool phases_fixed = false;

  // --- charger identity and link
  // The charger set up (charger_adapters::charger_key_digest): it changes
  // exactly when a save or a restart sets up another charger, so that a
  // page drops the readings it kept of the one before. None while no
  // charger is set up.
  std::optional<std::string> charger_key;
  std::optional<std::string> product_name;
  std::optional<std::string> firmware;
  std::optional<std::string> serial;
  std::optional<std::string> charger_identifier;
  std::optional<bool> modbus_connected;  // absent while the link is unknown
  // The link is down because the charger (or its cloud) refused the user
  // name or password.
  bool charger_credentials_refused = false;
  ports::ChargerCapabilities charger_capabilities;
  ports::TelemetryCoverage charger_telemetry;
  std::optional<ports::ChargerCommandStatus> charger_command;
  // Why the driver runs without charger control (no adapter).
  std::optional<std::string> charger_unavailable;

  // --- measurements (a non-finite value is written as null)
  double ac_power = 0.0;
  double ac_current = 0.0;
  double l1_voltage = 0.0;
  double l2_voltage = 0.0;
  double l3_voltage = 0.0;
  double l1_current = 0.0;
  double l2_current = 0.0;
  double l3_current = 0.0;
  double l1_power = 0.0;
  double l2_power = 0.0;
  double l3_power = 0.0;
  double total_energy_kwh = 0.0;
  std::uint8_t active_phases = 0;
  std::uint8_t detected_phases = 0;
  std::uint8_t max_detected_phases = 0;
  ports::SetpointDiagnostics current_setpoint_diagnostics;

  // --- phase switching
  bool single_phase_only = false;
  std::optional<SinglePhaseState> single_phase_status;
  std::optional<SinglePhaseAttempt> single_phase_last_attempt;
  std::uint8_t charging_phase_capability = 0;

  // --- prices and session
  std::string pricing_currency;
  std::optional<double> energy_rate;
  SessionView session;

  // --- poll health
  std::optional<std::uint64_t> poll_duration_ms;  // present in end-of-poll snapshots
  std::uint64_t total_polls = 0;
  std::uint64_t overrun_count = 0;
  std::uint64_t poll_interval_ms = 0;
  std::optional<PollStepTimings> poll_steps_ms;

  // --- GX side
  std::optional<bool> gx_connected;
  std::optional<GxLink> gx_control_link;
  // RFC 3339 UTC: since when the GX control link is down; only while it is.
  std::optional<std::string> gx_control_link_down_since;
  std::optional<std::uint64_t> gx_data_age_ms;
  // The GX's site readings; JSON keys "gx_pv_power_w" to "gx_vebus_state".
  SiteValues gx_values;
  std::optional<GxDataView> gx_data;
  float excess_pv_power_w = 0.0f;

  // --- Auto and EVCS views
  std::optional<AutoView> auto_view;  // JSON key "auto"
  EvcsView evcs;
};

using SharedSnapshot = std::shared_ptr<const DriverSnapshot>;

// Builds the snapshot from the locked runtime. `end_of_poll` is set only for
// the build that ends a poll cycle, which carries the poll's duration.
DriverSnapshot build_driver_snapshot(const DriverRuntime& rt, bool end_of_poll = false);

// Whether the charger link reads lost: the adapter's own word at this
// instant once it has had a poll, or, where it has none, the last poll's. A lost link takes every
// reading with it, and the status reason says so, in the same snapshot.
bool charger_link_lost(const DriverRuntime& rt);

// Whether the charger link is down because the charger, or the cloud it is
// reached through, refused the adapter's user name or password.
bool charger_credentials_refused(const DriverRuntime& rt);

// Auto is the GX's to control, over the GX's MQTT broker.
bool gx_controlled_link(const config::Config& config);

// What the charger, or its cloud, refuses while the link is down; None
// while the link is up or not known.
ports::AccessRefusal charger_access_refusal(const DriverRuntime& rt);

// Stores `snapshot` in the channel and wakes its receivers when it has any
// and gives nothing; without a receiver stores nothing and hands the
// snapshot back.
SharedSnapshot publish_driver_snapshot(runtime::watch::Sender<DriverSnapshot>& sender,
                                       SharedSnapshot snapshot);

// Rebuilds the snapshot from the locked runtime and publishes it.
void publish_driver_snapshot(DriverRuntime& rt);

// The Auto view of the controller at `now`.
AutoView build_auto_view(const AutoController& controller, ports::MonoTime now,
                         const config::AutoModeSettings& settings);

}  // namespace corvane::driver
