// Small value types of the driver state: its life-cycle state, GX external
// control, the change-log budget, the adapter's availability and the
// records of the Auto controller and the protections that the commands
// touch. Larger records join them here as the driver's components grow.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model.hpp"
#include "driver/control_codes.hpp"
#include "driver/phase_codes.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::driver {

// The driver's life-cycle state, published on its own watch channel and
// copied by name into every snapshot.
struct DriverState {
  enum class Kind : std::uint8_t {
    Initializing,
    SetupRequired,
    ConfigRecovery,
    Running,
    Error,
    ShuttingDown
  };
  Kind kind = Kind::Initializing;
  std::string message;  // Error only

  static DriverState of(Kind k) { return DriverState{k, {}}; }
  static DriverState error(std::string message) { return DriverState{Kind::Error, std::move(message)}; }
  // The variant name ("Running", "Error", ...).
  std::string_view name() const;

  friend bool operator==(const DriverState&, const DriverState&) = default;
};

// GX external control of Auto: inactive, active before the first target,
// or active with the instant of the last target.
struct ExternalControl {
  enum class Kind : std::uint8_t { Inactive, AwaitingTarget, Targeted };
  Kind kind = Kind::Inactive;
  ports::MonoTime last_target{};  // Targeted only

  bool active() const { return kind != Kind::Inactive; }
};

// A phase change the GX asked for, carried out by the poll cycle.
struct PendingGxPhaseChange {
  std::optional<ports::MonoTime> settle_at;  // none: armed without a settle instant
  bool resume = false;
  std::uint8_t target_phases = 0;
};

// The rate limit of operator-visible change lines.
struct ChangeLogBudget {
  std::optional<ports::MonoTime> window_start;
  std::chrono::seconds window{60};
  std::uint32_t budget = 20;
  std::uint32_t used = 0;
  std::uint32_t suppressed = 0;  // saturating
};

// Setup was finished without a charger ("Skip for now" leaves the default
// integration, reached through the `modbus` section, without an address): the
// driver builds no adapter for it, so that nothing is polled or written until
// a charger is set up.
bool charger_not_set_up(const config::Config& config);
inline constexpr std::string_view kChargerNotSetUpText = "No charger is set up yet";

// Why the driver runs without a charger adapter, and when it tries again.
struct AdapterFailure {
  std::string reason;  // the error's display text
  // The factory refused the configuration: tried again only after the
  // charger settings change. Otherwise the charger was unreachable and the
  // creation is retried with back-off.
  bool refused = false;
  std::uint32_t attempts = 0;
  std::optional<ports::MonoTime> retry_at;
  // The charger settings the failed attempt used.
  config::ChargerIntegration integration;
  config::ModbusConfig modbus;
};

// The retry of a failed ChargerPort::initialize while polls go on.
struct InitializeRetry {
  std::uint32_t attempts = 0;
  ports::MonoTime retry_at{};
};

// The Auto controller's states (names from their debug text).
enum class AutoState : std::uint8_t {
  Connected = 0,
  WaitingForSun = 1,
  LowSoc = 2,
  Charging = 3,
  WaitingForStart = 4
};

// The name the status document gives the state.
constexpr std::string_view to_text(AutoState s) {
  switch (s) {
    case AutoState::WaitingForSun:
      return "waiting_for_sun";
    case AutoState::LowSoc:
      return "low_soc";
    case AutoState::Charging:
      return "charging";
    case AutoState::WaitingForStart:
      return "waiting_for_start";
    case AutoState::Connected:
      break;
  }
  return "connected";
}

// Why the Auto controller does not charge. The variant index is the tag
// (0 NoGxData ... 11 GridImport); watts are whole numbers.
namespace auto_reason {
struct NoGxData {
  friend bool operator==(const NoGxData&, const NoGxData&) = default;
};
struct GxDataNotReady {
  bool communication_lost = false;
  friend bool operator==(const GxDataNotReady&, const GxDataNotReady&) = default;
};
struct OffGridSoc {
  std::uint8_t soc = 0;
  std::uint8_t min_soc = 0;
  friend bool operator==(const OffGridSoc&, const OffGridSoc&) = default;
};
struct StartSoc {
  std::uint8_t soc = 0;
  std::uint8_t start_soc = 0;
  friend bool operator==(const StartSoc&, const StartSoc&) = default;
};
struct Overload {
  friend bool operator==(const Overload&, const Overload&) = default;
};
struct FeedInGrid {
  std::int32_t grid_w = 0;
  std::int32_t threshold_w = 0;
  bool multi_phase = false;
  friend bool operator==(const FeedInGrid&, const FeedInGrid&) = default;
};
struct FeedInBattery {
  std::int32_t battery_w = 0;
  std::int32_t threshold_w = 0;
  friend bool operator==(const FeedInBattery&, const FeedInBattery&) = default;
};
struct PvNotDetected {
  friend bool operator==(const PvNotDetected&, const PvNotDetected&) = default;
};
struct AvailablePower {
  std::int32_t available_w = 0;
  std::int32_t needed_w = 0;
  friend bool operator==(const AvailablePower&, const AvailablePower&) = default;
};
struct BatteryBalance {
  std::int32_t battery_w = 0;
  std::int32_t balance_w = 0;
  friend bool operator==(const BatteryBalance&, const BatteryBalance&) = default;
};
struct SolarSurplus {
  std::int32_t surplus_w = 0;
  std::int32_t threshold_w = 0;
  friend bool operator==(const SolarSurplus&, const SolarSurplus&) = default;
};
struct GridImport {
  std::int32_t grid_w = 0;
  std::int32_t threshold_w = 0;
  friend bool operator==(const GridImport&, const GridImport&) = default;
};
}  // namespace auto_reason

using AutoReason =
    std::variant<auto_reason::NoGxData, auto_reason::GxDataNotReady, auto_reason::OffGridSoc,
                 auto_reason::StartSoc, auto_reason::Overload, auto_reason::FeedInGrid,
                 auto_reason::FeedInBattery, auto_reason::PvNotDetected, auto_reason::AvailablePower,
                 auto_reason::BatteryBalance, auto_reason::SolarSurplus, auto_reason::GridImport>;

// The Auto controller's start timer: idle, running since an instant, or
// letting the next start go without a start delay.
struct StartTimer {
  enum class Kind : std::uint8_t { Idle, Running, SkipNext };
  Kind kind = Kind::Idle;
  ports::MonoTime since{};  // Running only

  bool running() const { return kind == Kind::Running; }
};

// The Auto controller record. The poll cycle writes the vehicle readings
// (auto_ready, detected_phases, ev_power_w) and resets the record for each
// new connection; the controller itself runs in the current decision.
struct AutoController {
  AutoState state = AutoState::Connected;
  std::optional<AutoReason> reason;
  float setpoint = 0.0f;  // amperes; 0 outside Charging
  AutoAlgorithm kind = AutoAlgorithm::BatteryPowered;
  StartTimer start_timer;
  std::optional<ports::MonoTime> abort_since;
  std::optional<ports::MonoTime> above_min_since;
  std::optional<ports::MonoTime> last_adjust_at;
  std::optional<ports::MonoTime> last_battery_eval_at;
  std::optional<ports::MonoTime> decrease_since;
  std::optional<ports::MonoTime> steady_since;
  std::optional<ports::MonoTime> charging_since;
  std::optional<ports::MonoTime> grace_until;
  std::uint8_t next_try_countdown = 0;
  std::uint8_t backoff = 0;
  std::uint8_t full_battery_starts = 0;
  std::uint8_t low_excess_starts = 0;
  bool full_battery_start = false;
  bool low_excess_start = false;
  double ev_power_w = 0.0;
  std::uint8_t detected_phases = 0;
  std::uint8_t car_phases = 1;
  std::optional<std::uint8_t> car_phases_candidate;
  std::uint8_t last_phase_setting = 0;
  bool auto_ready = false;  // the latest status reading shows a vehicle
  // Feed-in detection: the flag, since when the grid power has been below
  // the detection threshold, and the message counter of the sample seen.
  bool feed_in_detected = false;
  std::optional<ports::MonoTime> feed_in_below_since;
  std::optional<std::uint64_t> feed_in_sample;
  // The Auto phase count: since when the EV power has been above the
  // three-phase threshold, or below the single-phase threshold.
  std::optional<ports::MonoTime> phase_above_since;
  std::optional<ports::MonoTime> phase_below_since;

  // Back to the initial values for a new connection; the feed-in detection
  // is kept.
  void reset_for_new_connection() {
    const bool feed_in = feed_in_detected;
    const auto below_since = feed_in_below_since;
    const auto sample = feed_in_sample;
    *this = AutoController{};
    feed_in_detected = feed_in;
    feed_in_below_since = below_since;
    feed_in_sample = sample;
  }
};

// A log line queued by the overload protection, written in order by
// flush_deferred_logs.
struct DeferredLog {
  enum class Level : std::uint8_t { Info, Warn };
  Level level = Level::Info;
  std::string text;
};
using DeferredLogList = std::vector<DeferredLog>;

// What an overload looked like, for the log texts.
struct OverloadDescription {
  enum class Kind : std::uint8_t { PerPhase = 0, Alarm = 1 };
  Kind kind = Kind::PerPhase;
  std::uint8_t phase_or_alarm = 0;
  float current_a = 0.0f;
  float limit_a = 0.0f;
};

// The overload and inverter-temperature protection record.
struct OverloadState {
  std::optional<ports::MonoTime> held_at;  // last hold at the minimum current
  std::optional<ports::MonoTime> previous_now;
  std::optional<ports::MonoTime> last_overload;  // start of the restart window
  std::optional<ports::MonoTime> overload_since;
  std::optional<ports::MonoTime> clear_since;
  std::optional<ports::MonoTime> counted_at;
  std::optional<ports::MonoTime> high_temp_at;
  std::optional<OverloadDescription> description;
  std::uint8_t counter = 0;
  std::uint8_t reduced_limit = 0;  // amperes
  bool reduced_limit_active = false;
  bool start_blocked = false;
  bool overload_stopped = false;  // the supervision stopped charging in this connection
  bool started = false;
  float protected_current = 0.0f;

  // Clears what belongs to one connection; the counter and the last
  // high-temperature instant stay, and so does overload_stopped, which the
  // poll cycle clears when it sees the next vehicle.
  void reset_for_new_connection() {
    held_at.reset();
    previous_now.reset();
    last_overload.reset();
    overload_since.reset();
    clear_since.reset();
    counted_at.reset();
    description.reset();
    reduced_limit = 0;
    reduced_limit_active = false;
    started = false;
    start_blocked = false;
  }
};

// How long the steps of the last poll took, in whole milliseconds.
struct PollStepTimings {
  std::optional<std::uint64_t> read_voltages_ms;
  std::optional<std::uint64_t> read_currents_ms;
  std::optional<std::uint64_t> read_powers_ms;
  std::optional<std::uint64_t> read_energy_ms;
  std::optional<std::uint64_t> read_status_ms;
  std::optional<std::uint64_t> read_station_max_ms;
  std::optional<std::uint64_t> pv_excess_ms;
  std::optional<std::uint64_t> compute_effective_ms;
  std::optional<std::uint64_t> write_current_ms;
  std::optional<std::uint64_t> finalize_cycle_ms;
  std::optional<std::uint64_t> snapshot_build_ms;

  friend bool operator==(const PollStepTimings&, const PollStepTimings&) = default;
};

// The site values the driver keeps from a current GX site reading; all
// absent while the reading is missing, stale or not ready.
struct SiteValues {
  std::optional<double> pv_w;
  std::optional<double> grid_w;
  std::optional<double> grid_l1_w;
  std::optional<double> grid_l2_w;
  std::optional<double> grid_l3_w;
  std::optional<double> consumption_w;
  std::optional<double> consumption_l1_w;
  std::optional<double> consumption_l2_w;
  std::optional<double> consumption_l3_w;
  std::optional<double> battery_soc;
  std::optional<double> battery_power_w;
  std::optional<double> battery_voltage_v;
  std::optional<double> battery_current_a;
  std::optional<std::int16_t> battery_state;
  std::optional<std::int16_t> active_input_source;
  std::optional<std::int16_t> vebus_state;
};

// The charger measurements of the latest complete poll, as the snapshot
// shows them.
struct ChargerMeasurements {
  std::array<double, 3> voltages_v{};
  std::array<double, 3> currents_a{};
  std::array<double, 3> phase_powers_w{};
  double power_w = 0.0;
  ports::SetpointDiagnostics setpoint;
  std::optional<std::uint8_t> active_phases;
};

// One power reading a session without an energy meter sums its energy from.
struct PowerSample {
  double watts = 0.0;
  ports::MonoTime at{};           // the poll that read it
  ports::MonoTime valid_until{};  // the reading's own validity
};

// The last single-phase verification attempt.
struct SinglePhaseAttempt {
  std::string timestamp;
  std::uint8_t requested_phases = 1;
  std::optional<std::uint8_t> reported_phases;
  bool write_succeeded = false;
  bool write_rejected = false;
  std::optional<std::string> write_error;
  std::optional<std::string> readback_error;
  bool retries_exhausted = false;
};

// The verification of a single-phase installation as the driver carries it
// from poll to poll.
struct SinglePhaseRecord {
  SinglePhaseState state = SinglePhaseState::WaitingForZero;
  std::optional<ports::MonoTime> valid_until;
  std::optional<ports::MonoTime> settle_since;
  std::optional<ports::MonoTime> retry_at;
  std::uint32_t attempts = 0;
  bool stop_written = false;
  bool blocked = false;
  std::optional<SinglePhaseAttempt> last_attempt;
  // The link health the single-phase step saw last time.
  ports::LinkHealth link = ports::LinkHealth::Unknown;

  // Back to an unverified start; the link seen last stays.
  void clear_progress() {
    const auto seen = link;
    *this = SinglePhaseRecord{};
    link = seen;
  }
};

// One message on the driver's shutdown notice queue; it carries no data.
struct ShutdownNotice {};

// Why a start/stop request was refused. The display text is the name.
enum class StartStopRefusal : std::uint8_t {
  Disconnected = 3,
  TestFault = 4,
  SetupNotFinished = 5,
  ScheduledMode = 6,
  OverloadProtection = 7,
  DisplayUpdate = 8,
};

std::string_view to_string(StartStopRefusal refusal);

// The last refused start/stop request (none before any) and a counter that
// advances by one, modulo 4, at each refusal: a reader tells a repeated
// refusal from the old one.
struct LastStartStopRefusal {
  std::optional<StartStopRefusal> code;
  std::uint8_t counter = 0;

  friend bool operator==(const LastStartStopRefusal&, const LastStartStopRefusal&) = default;
};

}  // namespace corvane::driver
