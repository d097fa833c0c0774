// The charger port: the one interface between the charging driver and a
// charger, and every record that crosses it. Each supported charger family
// has an adapter implementing ChargerPort; the driver holds the configured
// one as a shared object and writes to it only with a PreparedWrite bound to
// its state revision counter.
//
// Asynchronous operations return awaitables that the caller awaits at once;
// synchronous ones return at once and never wait on the network. Every
// operation may be called from any worker thread: an adapter serialises
// access to its charger connection itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "ports/clock.hpp"

namespace corvane::ports {

// ---------------------------------------------------------------------------
// Write permits

// The driver's state revision counter. Every change of driver state advances
// it, which voids every permit prepared before.
using RevisionCounter = std::atomic<std::uint64_t>;

// The permit every charger write carries. It stays valid while the live
// counter still holds `generation` and the deadline (when there is one) has
// not been reached. Adapters call check() immediately before each physical
// write and send nothing when it fails.
struct PreparedWrite {
  std::shared_ptr<const Clock> clock;
  std::uint64_t generation = 0;
  std::shared_ptr<const RevisionCounter> live_generation;
  std::optional<MonoTime> deadline;

  // A permit for the counter's present value.
  static PreparedWrite bind(std::shared_ptr<const Clock> clock, std::shared_ptr<const RevisionCounter> live,
                            std::optional<MonoTime> deadline = std::nullopt);

  // A permit that no revision voids and no deadline bounds, for the one
  // write that no later decision of the driver supersedes: handing the
  // charger back when the service lets go of it.
  static PreparedWrite standing(std::shared_ptr<const Clock> clock);

  // The refusal of a void permit: Validation, field "control", message
  // "Prepared charger write expired".
  static AppError expired_error();

  // Fails with expired_error() when the counter has moved on (or the permit
  // is bound to no counter), or when the deadline is set and monotonic now is
  // not earlier than it (also when there is no clock to read it).
  AppResult<void> check() const;

  // A copy whose deadline is also bounded by the earliest of the validity
  // instants of the readings the write depends on. An unset instant fails
  // with the charger I/O error "KEBA telemetry is incomplete", an instant
  // already reached with "KEBA telemetry is stale" (both NotPermitted);
  // a void result fails with expired_error().
  AppResult<PreparedWrite> narrow_to_readings(std::span<const std::optional<MonoTime>> validity,
                                              const Clock& clock) const;
};

// ---------------------------------------------------------------------------
// Command bookkeeping

// What an adapter is carrying out. Packs into one 64-bit word: byte 0 the
// kind, byte 1 the bool or phase value, bytes 4..7 the f32 amperes.
struct ChargerCommand {
  enum class Kind : std::uint8_t { CurrentLimit = 0, Enabled = 1, Phases = 2 };

  Kind kind = Kind::CurrentLimit;
  float amps = 0.0f;        // CurrentLimit
  bool enabled = false;     // Enabled
  std::uint8_t phases = 0;  // Phases

  static ChargerCommand current_limit(float amps);
  static ChargerCommand enable(bool enabled);
  static ChargerCommand set_phases(std::uint8_t phases);

  std::uint64_t packed() const;
  // Unknown kind bytes read as CurrentLimit.
  static ChargerCommand unpack(std::uint64_t word);

  friend bool operator==(const ChargerCommand&, const ChargerCommand&) = default;
};

// "current_limit", "enabled", "phases".
std::string_view to_string(ChargerCommand::Kind kind);

enum class ChargerCommandState : std::uint8_t {
  Pending = 0,    // sent, no outcome yet
  Accepted = 1,   // the charger acknowledged the write
  Confirmed = 2,  // a later reading shows the commanded value
  Failed = 3,     // refused, failed or never confirmed; `error` says why
};

// "pending", "accepted", "confirmed", "failed".
std::string_view to_string(ChargerCommandState state);

// A copy of a command cell's record, as last_command() returns it.
struct ChargerCommandStatus {
  ChargerCommand command;
  std::uint64_t generation = 0;
  ChargerCommandState state = ChargerCommandState::Pending;
  std::optional<std::string> error;

  // {"id", "command": {"kind", "value"}, "state", "error"} as the status view
  // shows it (a non-finite current value is null).
  nlohmann::json to_json() const;

  friend bool operator==(const ChargerCommandStatus&, const ChargerCommandStatus&) = default;
};

// The latest command of one adapter, shared with its background tasks.
// Guarded by a short blocking lock that is never held across a wait.
class ChargerCommandCell {
 public:
  ChargerCommandCell() = default;
  ChargerCommandCell(const ChargerCommandCell&) = delete;
  ChargerCommandCell& operator=(const ChargerCommandCell&) = delete;

  // Starts a new command in state Pending without error and gives its
  // generation: 1 for the first, then one more than the previous (staying at
  // the maximum once reached).
  std::uint64_t begin(ChargerCommand command);
  // Records an outcome for `generation`; dropped silently when the cell is
  // empty or a newer command has begun.
  void update(std::uint64_t generation, ChargerCommandState state, std::optional<std::string> error = {});
  // A copy of the record; none before the first command.
  std::optional<ChargerCommandStatus> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::optional<ChargerCommandStatus> record_;
};

// ---------------------------------------------------------------------------
// Capabilities

enum class CapabilitySupport : std::uint8_t { Supported = 0, Unsupported = 1, Unknown = 2 };

// "supported", "unsupported"; every other value "unknown".
std::string_view to_string(CapabilitySupport support);

struct CurrentRange {
  float min_a = 0.0f;
  float max_a = 0.0f;
  float step_a = 0.0f;

  friend bool operator==(const CurrentRange&, const CurrentRange&) = default;
};

// The telemetry groups that must be readable for the integration to be usable.
struct RequiredTelemetry {
  bool status = false;
  bool currents = false;
  bool powers = false;

  bool any() const { return status || currents || powers; }

  friend bool operator==(const RequiredTelemetry&, const RequiredTelemetry&) = default;
};

struct ChargerCapabilities {
  CapabilitySupport current_limit = CapabilitySupport::Unknown;
  CapabilitySupport charging_enabled = CapabilitySupport::Unknown;
  CapabilitySupport phase_switching = CapabilitySupport::Unknown;
  std::optional<CurrentRange> current_range;
  RequiredTelemetry required_telemetry;
  std::optional<std::string> phase_switch_guidance;
  CapabilitySupport lifetime_energy = CapabilitySupport::Unknown;
  CapabilitySupport phase_readback = CapabilitySupport::Unknown;

  // Keys in this order: "current_limit", "charging_enabled",
  // "phase_switching", "current_range" (null or {"min_a", "max_a",
  // "step_a"}, a non-finite number null), "required_telemetry" ({"status",
  // "currents", "powers"}), "phase_switch_guidance" (text or null).
  // lifetime_energy and phase_readback are not written.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const ChargerCapabilities&, const ChargerCapabilities&) = default;
};

// ---------------------------------------------------------------------------
// Telemetry

enum class LinkHealth : std::uint8_t { Unhealthy = 0, Healthy = 1, Unknown = 2 };

// What a charger that answers, or the cloud it is reached through, refuses
// the adapter, keeping its link down: nothing known (no answer, or another
// failure); the user name or password; its own API, closed by a setting at
// the charger; or the charger itself, which the account holds none of.
enum class AccessRefusal : std::uint8_t { None, SignIn, ApiClosed, NoSuchCharger };

// The set-point group of a reading.
struct SetpointDiagnostics {
  std::optional<double> actual_applied_current_a;  // the current the charger applies
  std::optional<double> requested_current_a;       // the limit the charger holds
  std::optional<double> safe_current_a;            // its fallback when the set-point lapses
  std::optional<std::uint32_t> valid_time_s;       // remaining set-point validity
  std::optional<bool> charging_allowed;
  std::optional<bool> setpoint_accounted;  // the charger has taken the last set-point into account

  // Whether any of the six fields holds a value.
  bool any() const;

  friend bool operator==(const SetpointDiagnostics&, const SetpointDiagnostics&) = default;
};

// The reading groups, in the order of ChargerTelemetry::validity.
enum class TelemetryGroup : std::uint8_t {
  Voltages = 0,
  Currents = 1,
  Powers = 2,
  PhasePowers = 3,
  Energy = 4,
  Status = 5,
  Phases = 6,
  Setpoint = 7,
};
inline constexpr std::size_t kTelemetryGroupCount = 8;

// For each group, whether it is fresh at a given instant.
struct TelemetryCoverage {
  bool voltages = false;
  bool currents = false;
  bool powers = false;
  bool phase_powers = false;
  bool energy = false;
  bool status = false;
  bool phases = false;
  bool setpoint = false;

  static TelemetryCoverage from_flags(const std::array<bool, kTelemetryGroupCount>& flags);
  // {"voltages", "currents", "powers", "phase_powers", "energy", "status",
  // "phases", "setpoint"} in this order.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const TelemetryCoverage&, const TelemetryCoverage&) = default;
};

// One reading of the charger. Each group has its own validity instant; a
// group's values count only while that instant lies in the future. Measured
// values are 0 when unknown; adapters store a non-finite reading as 0.
struct ChargerTelemetry {
  SetpointDiagnostics setpoint_diagnostics;  // group Setpoint
  std::vector<std::uint8_t> active_faults;   // charger fault codes, valid until faults_valid_until
  std::optional<std::string> status_raw;     // group Status: the charger's own status value
  std::optional<std::string> status_detail;  // group Status: a fault or unavailability explanation
  std::optional<std::uint32_t> status_code;  // group Status: mapped onto the driver's numbering
  DeadlineSet validity;                      // indexed by TelemetryGroup
  std::optional<MonoTime> faults_valid_until;
  // Reading name ("status", "power_w", ...) to the problem met reading it; a
  // failure that is no charger I/O error is kept as class Unclassified with
  // its display text.
  std::map<std::string, ChargerIoError> reading_issues;
  std::array<double, 3> voltages_v{};         // group Voltages, L1..L3
  std::array<double, 3> currents_a{};         // group Currents
  std::array<double, 3> phase_powers_w{};     // group PhasePowers
  double power_w = 0.0;                       // group Powers, total active power
  double energy_kwh = 0.0;                    // group Energy, lifetime meter
  std::optional<std::uint8_t> active_phases;  // group Phases
  // Every per-phase current and power of this reading was read and finite.
  bool per_phase_complete = false;
  // No current flows and the adapter's idle check counts the charger idle.
  bool zero_current_idle = false;
  // The charger waits for an RFID card before it charges.
  bool awaiting_rfid = false;
  // Group Status: the identifier of the card presented ("" when none).
  std::optional<std::string> card_id;
  // How long each read took, in whole milliseconds (absent when not timed).
  std::optional<std::uint64_t> read_voltages_ms;
  std::optional<std::uint64_t> read_currents_ms;
  std::optional<std::uint64_t> read_powers_ms;
  std::optional<std::uint64_t> read_energy_ms;
  std::optional<std::uint64_t> read_status_ms;
  std::optional<std::uint64_t> read_station_max_ms;

  std::optional<MonoTime>& validity_of(TelemetryGroup g) { return validity[static_cast<std::size_t>(g)]; }
  const std::optional<MonoTime>& validity_of(TelemetryGroup g) const {
    return validity[static_cast<std::size_t>(g)];
  }
  // The group's validity instant is set and `now` is earlier than it.
  bool is_fresh(TelemetryGroup g, MonoTime now) const;

  // Drops what has lapsed at `now`: the status values, awaiting_rfid and
  // card_id with the status group, active_phases with the phases group, the
  // six set-point
  // fields with their group, the faults with faults_valid_until;
  // per_phase_complete needs currents and powers fresh, zero_current_idle
  // currents, status and set-point. Measured values are kept.
  void expire_stale(MonoTime now);

  // Where the charger sends no phase powers of its own (their group is not
  // fresh at `now`) but fresh phase currents: each phase's power becomes
  // phase_power_from its voltage and current, the nominal voltage standing
  // in while no voltage is measured. Those phase powers are fresh for as
  // long as the readings they come from.
  void derive_phase_powers(MonoTime now);

  TelemetryCoverage coverage(MonoTime now) const;

  friend bool operator==(const ChargerTelemetry&, const ChargerTelemetry&) = default;
};

// The power of one phase from its voltage and current, W: their product to
// the nearest whole watt, halves away from zero.
double phase_power_from(double volts, double amps);

// Model (product name), serial and firmware; a text that could not be read
// is absent.
struct ChargerIdentity {
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> firmware;

  friend bool operator==(const ChargerIdentity&, const ChargerIdentity&) = default;
};

// A configuration problem an adapter can see.
struct ConfigWarning {
  std::string code;    // stable lower_snake_case identifier
  std::string title;   // short heading
  std::string detail;  // a sentence with the numbers

  // {"code", "title", "detail"}.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const ConfigWarning&, const ConfigWarning&) = default;
};

// What set_phases did. Failures are inside the report, never an error value.
struct PhaseWriteReport {
  std::optional<std::string> write_error;       // why the write failed or was refused
  std::optional<std::string> readback_error;    // why reading the phases back failed
  std::optional<std::uint8_t> reported_phases;  // read back after the write
  bool write_succeeded = false;                 // the charger acknowledged the write
  bool write_rejected = false;                  // the charger refused the request
  bool switch_applied = false;                  // the setting took effect as far as the adapter can tell
  bool verified = false;                        // the read-back shows exactly the requested count

  friend bool operator==(const PhaseWriteReport&, const PhaseWriteReport&) = default;
};

// The driver's state handed to review_cycle once per poll with telemetry.
struct ChargerCycleSummary {
  std::optional<std::string> previous_status_raw;  // the last raw status text the driver kept
  float applied_current_a = 0.0f;                  // the current last written
  bool charging_expected = false;
  float readback_tolerance_a = 0.0f;         // controls.update_difference_threshold
  float applied_current_tolerance_a = 0.0f;  // controls.current_tolerance
  bool mode_not_manual = false;
};

// One note from review_cycle, which the driver logs at its level.
struct ReviewNote {
  enum class Level : std::uint8_t { Warning = 0, Info = 1 };
  Level level = Level::Info;
  std::string text;

  friend bool operator==(const ReviewNote&, const ReviewNote&) = default;
};

// ---------------------------------------------------------------------------
// The port

// Why charging waits (ChargerPort::resume_wait).
struct ResumeWait {
  std::string charger;  // "Peblar"
  std::string why;      // "its charger allows only 3 pauses in 10 minutes"

  friend bool operator==(const ResumeWait&, const ResumeWait&) = default;
};

class ChargerPort {
 public:
  virtual ~ChargerPort() = default;

  // 1. First contact with the charger (connect, identify, check the model).
  // Default: succeeds at once without I/O.
  virtual boost::asio::awaitable<AppResult<void>> initialize();

  // 2. Whether the current limit must be sent again this cycle because the
  // charger's set-point validity is running out. Default: false.
  virtual bool needs_setpoint_refresh(const SetpointDiagnostics& diagnostics, std::uint64_t poll_interval_ms);

  // 3. Once per poll with telemetry; may return one note to log. Default: none.
  virtual std::optional<ReviewNote> review_cycle(const ChargerCycleSummary& summary,
                                                 const ChargerTelemetry& telemetry);

  // 4. Forget what review_cycle accumulated. Default: nothing.
  virtual void reset_cycle_review();

  // 5. Configuration problems for the driver's update interval. Default: none.
  virtual std::vector<ConfigWarning> config_warnings(std::uint32_t update_interval_ms);

  // 6. An instant before which charging must not be resumed. Default: none.
  virtual std::optional<MonoTime> resume_not_before();

  // 7. What this adapter offers, without I/O.
  virtual ChargerCapabilities capabilities() = 0;

  // 8. A copy of the adapter's command cell (none before the first command).
  virtual std::optional<ChargerCommandStatus> last_command() = 0;

  // 9. Whether the last exchange with the charger succeeded.
  virtual LinkHealth link_healthy() = 0;

  // 10. The per-cycle poll. Never fails as a whole: problems go into
  // reading_issues and leave their groups stale.
  virtual boost::asio::awaitable<ChargerTelemetry> read_telemetry() = 0;

  // 11. Model, serial and firmware; unreadable texts are absent.
  virtual boost::asio::awaitable<ChargerIdentity> read_identity() = 0;

  // 12. The charger's phase configuration: 1 or 3, none when it reports
  // anything else or cannot report it, or an error.
  virtual boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() = 0;

  // 13. Whether the charger returns to one phase whenever charging stops.
  // Default: false.
  virtual bool reverts_to_one_phase_when_stopped();

  // 14. Writes the charging current limit in amperes.
  virtual boost::asio::awaitable<AppResult<void>> set_current(PreparedWrite permit, float amps) = 0;

  // 15. Allows (true) or stops (false) charging.
  virtual boost::asio::awaitable<AppResult<void>> set_enabled(bool enabled, PreparedWrite permit) = 0;

  // 16. The driver's write-back of a decision. Default: enabling awaits
  // set_current with the permit and amps and, when that succeeded,
  // set_enabled(true); disabling awaits only set_enabled(false) and ignores
  // amps. Both calls carry the same permit.
  virtual boost::asio::awaitable<AppResult<void>> set_enabled_with_current(bool enabled, PreparedWrite permit,
                                                                           float amps);

  // 17. Switches to 1 or 3 phases and reports what happened.
  virtual boost::asio::awaitable<PhaseWriteReport> set_phases(std::uint8_t phases, PreparedWrite permit) = 0;

  // 18. The service lets go of this charger (its settings now name another
  // charger, or none): leaves the charger under its own control, not in a
  // state that this adapter made, and stops whatever the adapter keeps
  // renewing. Called once, with no write of the driver in flight; the
  // adapter is dropped afterwards, whatever the result. Default: nothing to
  // undo (the charger falls back by itself once nobody renews a set-point,
  // or it keeps no state of the adapter's making); succeeds without I/O.
  virtual boost::asio::awaitable<AppResult<void>> hand_back_control();

  // 19. Whether the charger, or the cloud it is reached through, refuses
  // the adapter's sign-in: its latest answer to one was "unauthorised" (a
  // wrong user name or password), and no exchange was accepted since. Tells
  // why the link is down; without I/O. Default: false (nothing to sign in
  // to).
  virtual bool credentials_refused();

  // 20. While resume_not_before holds charging back: the charger's name and
  // why, in the owner's words ("Peblar", "its charger allows only 3 pauses
  // in 10 minutes"). Without I/O. Default: none.
  virtual std::optional<ResumeWait> resume_wait();

  // 21. This adapter replaces `previous`, the adapter of the same charger
  // built from settings that only say how it is reached or driven: it takes
  // over what that one kept of the charger's past that the charger does not
  // report (a Peblar's pauses). Called before any other operation of this
  // adapter, with nothing in flight on `previous`. Default: nothing.
  virtual boost::asio::awaitable<void> take_over(ChargerPort& previous);

  // 22. What the charger or its cloud refuses, as its latest answers say
  // (see AccessRefusal); without I/O. Default: SignIn while
  // credentials_refused(), else None.
  virtual AccessRefusal access_refusal();

  // 23. The highest current the charger itself allows, as it last reported
  // it, where that is a setting of the charger's own (an Easee's maximum
  // charger current) rather than the range of its family; without I/O.
  // Default: none.
  virtual std::optional<float> own_max_current();
};

using SharedChargerPort = std::shared_ptr<ChargerPort>;

}  // namespace corvane::ports
