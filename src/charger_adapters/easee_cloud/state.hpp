// The Easee observation state: what the event stream learned about the
// charger (the latest observation per id with its freshness, lifetime and
// session energy, the charger maximum, identity, connection generation) and
// the queue of command responses, shared by the adapter, its stream task and
// its light task. Also the rules by which one observation is applied and the
// telemetry view the adapter builds from the state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "charger_adapters/easee_cloud/http.hpp"
#include "config/charger_integration.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/notify.hpp"

namespace corvane::charger_adapters::easee {

// The observation ids the adapter treats specially.
namespace obs {
inline constexpr std::uint16_t kMaxCurrent = 47;
inline constexpr std::uint16_t kDynamicCurrent = 48;
inline constexpr std::uint16_t kEnabled = 31;
inline constexpr std::uint16_t kOfflineCurrent = 96;
inline constexpr std::uint16_t kSmartCharging = 102;
inline constexpr std::uint16_t kOpMode = 109;
inline constexpr std::uint16_t kOutputCurrent = 114;
inline constexpr std::uint16_t kPower = 120;
inline constexpr std::uint16_t kSessionEnergy = 121;
inline constexpr std::uint16_t kLifetimeEnergy = 124;
inline constexpr std::uint16_t kSessionEnd = 129;
inline constexpr std::uint16_t kCurrentL1 = 183;
inline constexpr std::uint16_t kCurrentL2 = 184;
inline constexpr std::uint16_t kCurrentL3 = 185;
inline constexpr std::uint16_t kSessionStart = 223;
}  // namespace obs

// The charger's operating modes (observation 109) that the adapter acts on.
// The observation carries any integer 0-255; values without a name here
// pass through as numbers.
struct EaseeMode {
  static constexpr std::uint8_t kOffline = 0;
  static constexpr std::uint8_t kDisconnected = 1;
  static constexpr std::uint8_t kAwaitingStart = 2;
  static constexpr std::uint8_t kCharging = 3;
  static constexpr std::uint8_t kCompleted = 4;
  static constexpr std::uint8_t kError = 5;
  static constexpr std::uint8_t kReadyToCharge = 6;
  static constexpr std::uint8_t kAwaitingAuthorization = 7;
  static constexpr std::uint8_t kDeauthenticating = 8;
};

// A stop counts as done once the charger holds the vehicle without charging.
constexpr bool mode_confirms_stop(std::uint8_t m) {
  return m == EaseeMode::kAwaitingStart || m == EaseeMode::kAwaitingAuthorization;
}
// A resume counts as done once the charger charges or is ready to.
constexpr bool mode_confirms_resume(std::uint8_t m) {
  return m == EaseeMode::kAwaitingStart || m == EaseeMode::kCharging || m == EaseeMode::kCompleted ||
         m == EaseeMode::kReadyToCharge;
}

// The currents an Easee charger takes, in whole amperes.
inline constexpr ports::CurrentRange kEaseeCurrentRange{6.0f, 32.0f, 1.0f};
// Automatic authorization needs a budget of at least this many amperes.
inline constexpr double kEaseeAuthorizeMinimumA = 7.0;

// One observation as the hub pushes it.
struct Observation {
  std::uint16_t id = 0;
  ports::UtcTime timestamp;
  std::string value;
  std::optional<std::string> mid;
};

// One command response as the hub pushes it.
struct CommandResponse {
  std::string serial_number;
  std::uint16_t id = 0;
  std::int64_t ticks = 0;
  bool was_accepted = false;
  ports::UtcTime timestamp;
};

// Read from an object (keys in their accepted spellings) or a positional
// array; none when invalid.
std::optional<Observation> parse_observation(const nlohmann::json& v);
std::optional<CommandResponse> parse_command_response(const nlohmann::json& v);

// A decimal text that is finite and not negative.
std::optional<double> valid_number(std::string_view text);
// Decimal digits with an optional "+", 0..255.
std::optional<std::uint8_t> op_mode_value(std::string_view text);

struct EaseeStreamState;
// Takes `maxChargerCurrent` and `isEnabled` from a GET .../config answer into
// the state (both cleared first; a maximum outside the charger's range
// counts as missing); false when the maximum is missing.
bool apply_charger_config(EaseeStreamState& s, const nlohmann::json& config);

struct EaseeObservationEntry {
  std::uint16_t id = 0;
  std::string value;
  ports::MonoTime fresh_until;
  std::uint64_t generation = 0;
  ports::UtcTime observed_at;
};

struct LifetimeEnergy {
  double kwh = 0.0;
  ports::MonoTime fresh_until;
};

struct EaseeStreamState {
  std::optional<LifetimeEnergy> lifetime_energy;
  std::optional<ports::MonoTime> session_energy_fresh_until;
  double session_energy_kwh = 0.0;
  std::uint64_t session_id = 0;
  double session_start_meter_kwh = 0.0;
  std::optional<ports::UtcTime> session_started_at;
  std::optional<ports::UtcTime> session_energy_observed_at;
  std::optional<ports::UtcTime> session_reset_at;
  std::optional<double> max_charger_current_a;
  ports::ChargerIdentity identity;
  std::map<std::uint16_t, EaseeObservationEntry> observations;
  std::uint64_t generation = 0;
  bool connected = false;
  bool commanded_since_connect = false;
  bool op_mode_seen = false;
  std::optional<bool> is_enabled;

  // Applies one observation; on error it is not stored and the stream
  // connection ends.
  EaseeResult<void> apply_observation(const Observation& o, std::string_view charger_id,
                                      const ports::Clock& clock, ports::Duration stale_after);
  // The earliest fresh_until of 120, 183, 184, 185 when all four exist, carry
  // `generation`, are fresh at `now` and hold valid numbers.
  std::optional<ports::MonoTime> measurement_fresh_until(std::uint64_t generation, ports::MonoTime now) const;
  // The end of a stream connection: every reading lapses at `now`.
  void close_connection(ports::MonoTime now);
  // The operating mode when entry 109 is fresh at `now` (directly or through
  // the measurements of its generation); `current_generation_only` also
  // requires the state's present generation.
  std::optional<std::uint8_t> op_mode(ports::MonoTime now, bool current_generation_only) const;
  // Entry `id` when it is of the present generation and fresh at `now`.
  const EaseeObservationEntry* current(std::uint16_t id, ports::MonoTime now) const;
};

// The adapter's telemetry from the state at `now` (stale readings dropped).
ports::ChargerTelemetry telemetry_view(const EaseeStreamState& state, ports::MonoTime now);

struct RecordedResponse {
  std::uint64_t sequence = 0;
  CommandResponse response;
};

struct CommandResponses {
  static constexpr std::size_t kCapacity = 32;
  std::deque<RecordedResponse> queue;
  std::uint64_t last_sequence = 0;
};

struct EaseeShared {
  EaseeShared(const config::integration::EaseeCloud& settings, std::shared_ptr<const ports::Clock> clock,
              std::shared_ptr<ports::Timer> timer);

  std::string charger_id;
  ports::Duration timeout;
  ports::Duration stale_after;
  config::EaseeModel model;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;

  mutable std::mutex state_mu;
  EaseeStreamState state;

  mutable std::mutex responses_mu;
  CommandResponses responses;

  runtime::Notify updates;
  // The cloud answered the charger's details with 404 at the latest
  // attempt to set up the stream: the account holds no charger of this
  // serial.
  std::atomic<bool> charger_unknown{false};

  void record_command_response(CommandResponse r);
};

}  // namespace corvane::charger_adapters::easee
