// KebaCharger: the adapter of a meter-equipped KEBA P30 or P40 over Modbus
// TCP. It identifies the model and its wiring once (energy meter, extended
// status, firmware, phase switching through contact X2, EMS failsafe
// timeout), reads status, enable state, power, energy, currents and phases
// every poll, writes currents, starts and stops under the driver's permit and
// the freshness of the last poll, switches phases through X2 and keeps the
// charger's failsafe fed while the driver means it to charge, so that a
// stalled service or a lost link ends in the charger's own safe state.
//
// Three asynchronous locks: the poll lock (one telemetry read at a time), the
// command lock (one control command at a time) and the state lock, the
// innermost, held for every register exchange. A poll and a command
// interleave register by register; a control write that fails during a poll
// voids that poll's readings.
//
// The identity has no serial: the driver therefore never sees a complete
// KEBA identity and keeps no phase-switch proof for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "charger_adapters/keba_modbus/decode.hpp"
#include "charger_adapters/keba_modbus/transport.hpp"
#include "logging/recurring_failure.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters::keba {

inline constexpr std::string_view kKebaTarget = "corvane::charger_adapters::keba_modbus";
// The wait between a phase change (or the return to one phase) and the stop
// written after it.
inline constexpr std::chrono::seconds kPhaseSettle{2};

// Registers, KEBA numbering.
namespace reg {
inline constexpr std::uint16_t kChargingState = 1000;
inline constexpr std::uint16_t kCableState = 1004;
inline constexpr std::uint16_t kCurrentL1 = 1008;
inline constexpr std::uint16_t kCurrentL2 = 1010;
inline constexpr std::uint16_t kCurrentL3 = 1012;
inline constexpr std::uint16_t kProductType = 1016;
inline constexpr std::uint16_t kFirmware = 1018;
inline constexpr std::uint16_t kActivePower = 1020;
inline constexpr std::uint16_t kTotalEnergy = 1036;
inline constexpr std::uint16_t kCardId = 1500;
inline constexpr std::uint16_t kPhaseSource = 1550;
inline constexpr std::uint16_t kPhaseState = 1552;
inline constexpr std::uint16_t kFailsafeTimeout = 1602;
inline constexpr std::uint16_t kSetCurrent = 5004;
inline constexpr std::uint16_t kEnable = 5014;
inline constexpr std::uint16_t kFailsafeRenew = 5018;
inline constexpr std::uint16_t kPhaseSwitch = 5052;
}  // namespace reg

// x2_phase_switching values.
inline constexpr std::uint8_t kX2Unknown = 0;
inline constexpr std::uint8_t kX2Absent = 1;
inline constexpr std::uint8_t kX2Present = 2;

struct KebaSettings {
  boost::asio::ip::address host;
  std::uint16_t port = 502;
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds stale_after{30000};
};

// Everything that changes during operation, behind the state lock.
struct KebaState {
  ports::ChargerTelemetry cached_telemetry;
  std::unique_ptr<KebaTransport> transport;  // the connection slot inside
  // The last successful control step allowed charging: the driver's decision
  // in force, which the failsafe renewal keeps alive. A stop, 0 A or a failed
  // control step clears it.
  bool charging_allowed = false;
  std::uint64_t write_failures = 0;
  std::uint32_t failsafe_timeout_s = 0;
  std::uint16_t last_current_ma = 0;
  bool identified = false;
  bool extended_status = false;
  std::uint8_t enabled = 0;
  bool revert_pending = false;
  KebaModel model = KebaModel::Unknown;
  std::optional<std::string> model_text;
  std::optional<std::string> firmware_text;
  double energy_divisor = kDefaultEnergyDivisor;

  // Failsafe renewal: the last 5018 write that went through, when the last
  // two telemetry reads began (their spacing is the driver's poll interval
  // as the charger meets it), its failures, and whether the charger was
  // handed back (no renewal ever again).
  std::optional<ports::MonoTime> last_renewal;
  std::optional<ports::MonoTime> last_poll;
  ports::Duration poll_spacing{};
  logging::RecurringFailure renewal_trouble;
  bool renewal_ended = false;
  // Failed returns to one phase after a stop, and failed identifications
  // seen by polls (another make at the address fails every one).
  logging::RecurringFailure revert_trouble;
  logging::RecurringFailure identify_trouble;
  // Telemetry reads begun and ended (they never overlap).
  std::uint64_t polls_begun = 0;
  std::uint64_t polls_ended = 0;
};

// One register write: address and value.
using KebaWrite = std::pair<std::uint16_t, std::uint16_t>;

// The record shared by the adapter and its failsafe renewal task.
struct KebaInner {
  KebaInner(KebaSettings settings, std::shared_ptr<const ports::Clock> clock,
            std::shared_ptr<ports::Timer> timer);

  runtime::Mutex<KebaState> state;
  runtime::AsyncMutex poll_lock;
  runtime::AsyncMutex command_lock;
  runtime::Notify polled;  // at the end of every telemetry read
  ports::ChargerCommandCell command_cell;
  std::shared_ptr<std::atomic<std::uint8_t>> link_ok;
  std::atomic<std::uint8_t> current_control_ok{0};
  std::atomic<std::uint8_t> x2_phase_switching{kX2Unknown};
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds stale_after;
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  // What a renewal is written under, narrowed each time to the readings of
  // the latest poll: no driver revision voids it (see renew_failsafe).
  ports::PreparedWrite renewal_permit;

  std::mutex watchdog_mu;
  bool watchdog_started = false;       // under watchdog_mu
  runtime::JoinHandle<void> watchdog;  // under watchdog_mu
};

// The write permit of a step that allows charging: `permit` bounded by the
// validity of the cached status, currents and power ("KEBA telemetry is
// incomplete", "KEBA telemetry is stale", or the permit's own expiry).
AppResult<ports::PreparedWrite> bound_permit(const ports::Clock& clock,
                                             const ports::ChargerTelemetry& telemetry,
                                             const ports::PreparedWrite& permit);

// The renewal interval for a failsafe timeout: half of it (15.5 s for 31 s).
ports::Duration renewal_period(std::uint32_t failsafe_timeout_s);

// Whether a failsafe renewal is due at `now`: always before this adapter's
// first one; after that once the next poll, `poll_spacing` away, would come
// half the failsafe timeout (`period`) or more after the last renewal. Polls
// at least that often thus renew before the half-way mark, never after it.
bool renewal_due(std::optional<ports::MonoTime> last_renewal, ports::MonoTime now, ports::Duration period,
                 ports::Duration poll_spacing);

class KebaCharger final : public ports::ChargerPort {
 public:
  KebaCharger(KebaSettings settings, std::shared_ptr<const ports::Clock> clock,
              std::shared_ptr<ports::Timer> timer);
  // Ends the failsafe renewal.
  ~KebaCharger() override;

  boost::asio::awaitable<AppResult<void>> initialize() override;
  ports::ChargerCapabilities capabilities() override;
  std::optional<ports::ChargerCommandStatus> last_command() override;
  ports::LinkHealth link_healthy() override;
  boost::asio::awaitable<ports::ChargerTelemetry> read_telemetry() override;
  boost::asio::awaitable<ports::ChargerIdentity> read_identity() override;
  boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() override;
  bool reverts_to_one_phase_when_stopped() override;
  boost::asio::awaitable<AppResult<void>> set_current(ports::PreparedWrite permit, float amps) override;
  boost::asio::awaitable<AppResult<void>> set_enabled(bool enabled, ports::PreparedWrite permit) override;
  boost::asio::awaitable<AppResult<void>> set_enabled_with_current(bool enabled, ports::PreparedWrite permit,
                                                                   float amps) override;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override;
  // Ends the failsafe renewal and writes nothing: once its failsafe timeout
  // has run out, the charger falls back to its own failsafe current.
  boost::asio::awaitable<AppResult<void>> hand_back_control() override;

  // The shared bytes, for tests and the status view.
  std::uint8_t link_ok() const { return inner_->link_ok->load(); }
  std::uint8_t current_control_ok() const { return inner_->current_control_ok.load(); }
  std::uint8_t x2_phase_switching() const { return inner_->x2_phase_switching.load(); }
  // Whether a command, or the return to one phase after a stop, still runs.
  bool command_running() const { return inner_->command_lock.is_locked(); }

 private:
  enum class EnablePart : std::uint8_t { None, Allow, Stop };

  boost::asio::awaitable<AppResult<void>> identify();
  boost::asio::awaitable<AppResult<std::uint32_t>> read_field(std::string_view name, std::uint16_t address,
                                                              std::uint16_t count);
  boost::asio::awaitable<AppResult<std::uint8_t>> read_phase_state();
  // The parts of one telemetry read, in the order read_telemetry asks them;
  // each records its failures in `t` under its reading's name.
  boost::asio::awaitable<std::optional<std::uint32_t>> read_status(ports::ChargerTelemetry& t,
                                                                   ports::MonoTime expiry);
  boost::asio::awaitable<void> read_status_reason(ports::ChargerTelemetry& t);
  boost::asio::awaitable<void> read_card_id(ports::ChargerTelemetry& t);
  boost::asio::awaitable<void> read_enabled(ports::ChargerTelemetry& t, KebaModel model,
                                            ports::MonoTime expiry);
  boost::asio::awaitable<bool> read_power(ports::ChargerTelemetry& t, ports::MonoTime expiry);
  boost::asio::awaitable<void> read_energy(ports::ChargerTelemetry& t, double divisor,
                                           ports::MonoTime expiry);
  boost::asio::awaitable<bool> read_currents(ports::ChargerTelemetry& t, ports::MonoTime expiry);
  boost::asio::awaitable<void> read_x2_phases(ports::ChargerTelemetry& t, ports::MonoTime expiry);
  boost::asio::awaitable<AppResult<void>> command(ports::PreparedWrite permit, std::optional<float> amps,
                                                  EnablePart enable);
  // `then_return`: set to the stop write when the step stopped an X2
  // installation that must now go back to one phase.
  boost::asio::awaitable<AppResult<void>> control_step(const ports::PreparedWrite& permit,
                                                       std::optional<std::uint16_t> current_ma,
                                                       EnablePart enable,
                                                       std::optional<KebaWrite>& then_return);
  boost::asio::awaitable<AppResult<void>> phase_switch(std::uint8_t phases,
                                                       const ports::PreparedWrite& permit,
                                                       ports::PhaseWriteReport& report);
  void start_renewal(const boost::asio::any_io_executor& executor, std::uint32_t failsafe_timeout_s);

  std::shared_ptr<KebaInner> inner_;
};

// The permit of the writes that finish one the charger has taken (the stop
// after a phase change, the return to one phase after a stop): bound by
// their own time, the settle wait and one request from now.
ports::PreparedWrite finishing_permit(const KebaInner& inner);

// The return to one phase after a stop on an X2 installation: the next poll
// (or the settle time, whichever comes first), 5052 = 0, the settle wait,
// and `stop` once more. It runs after the stop's command has returned,
// holding that command's lock (`serial`) to its end, so that the driver
// books the stop at once and reads the stopped charger before the return
// goes out, and its next write comes after the return.
boost::asio::awaitable<void> return_to_one_phase(std::shared_ptr<KebaInner> inner, runtime::MutexGuard serial,
                                                 KebaWrite stop);

// Writes the failsafe timeout to register 5018 when a renewal is due and the
// driver means the charger to charge; the caller holds the state lock. Every
// telemetry read and every control step that allows charging calls it, and so
// does the renewal task between polls.
boost::asio::awaitable<void> renew_failsafe(KebaInner& inner, KebaState& st);

// The renewal task: every half failsafe timeout (first turn at once) renews
// when one is due, for drivers that poll less often than that.
boost::asio::awaitable<void> keba_renewal_task(std::shared_ptr<KebaInner> inner, ports::Duration period);

}  // namespace corvane::charger_adapters::keba
