// AlfenCharger: the adapter of an Alfen charger in energy-management mode,
// on top of the register engine for the built-in "alfen-eve" profile. It
// allows positive set-points only while the charger's status is known, fresh
// and not faulted (the write gate), keeps the set-point alive with a
// heartbeat every 25 s, tells the driver when the set-point must be re-sent
// before the charger's validity time runs out, reviews every poll cycle for
// set-point mismatches and reads its own telemetry, request by request.
//
// Charging is enabled and stopped through the set-point alone: a disabled
// charger is held at 0 A.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/modbus_transport/shared_register_transport.hpp"
#include "charger_adapters/register_engine/register_io.hpp"
#include "logging/recurring_failure.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters {

inline constexpr std::string_view kAlfenTarget = "corvane::charger_adapters::alfen";
inline constexpr std::string_view kAlfenReadsTarget = "corvane::charger_adapters::alfen::reads";
inline constexpr std::chrono::seconds kAlfenHeartbeatPeriod{25};
inline constexpr std::chrono::seconds kAlfenStatusFreshness{30};

// How far the last status read can be trusted.
struct AlfenStatusValidity {
  enum class Kind : std::uint8_t { Unknown, Faulted, Until };
  Kind kind = Kind::Unknown;
  ports::MonoTime until{};

  static AlfenStatusValidity unknown() { return {}; }
  static AlfenStatusValidity faulted() { return {Kind::Faulted, {}}; }
  static AlfenStatusValidity valid_until(ports::MonoTime t) { return {Kind::Until, t}; }
};

// What the adapter's writes, the heartbeat and the status read share, behind
// one asynchronous lock.
struct AlfenIoState {
  std::optional<std::string> status_text;
  AlfenStatusValidity status_valid_until;
  std::optional<ports::PreparedWrite> heartbeat_permit;
  float setpoint_a = 0.0f;
  bool initialized = false;
  bool enabled = false;
  logging::RecurringFailure heartbeat_failures;
};

using SharedAlfenIo = std::shared_ptr<runtime::Mutex<AlfenIoState>>;

// The write gate: a permit derived from `permit` whose deadline is bounded by
// the status instant when a fresh status is required. Refusals are charger
// I/O errors of class NotPermitted: "Alfen status is faulted or
// unavailable", "Alfen status is stale", or the display text of the expired
// permit.
AppResult<ports::PreparedWrite> status_bounded_permit(const ports::PreparedWrite& permit, bool require_fresh,
                                                      const AlfenStatusValidity& status,
                                                      const ports::Clock& clock);

// The Alfen status text as a status number: "A..." and "E..." 0, "B..." 1,
// "C1" and "D1" 1, other "C..." and "D..." 2. An empty text or another first
// letter fails with the charger I/O error "Invalid Alfen status: {}"
// (InvalidValue).
AppResult<std::uint32_t> map_alfen_status(std::string_view text);

// The status text of five registers: ten bytes, high byte first, decoded as
// UTF-8 with invalid sequences replaced, NULs and spaces trimmed at both ends.
std::string alfen_status_text(std::span<const std::uint16_t> words);

class AlfenCharger final : public ports::ChargerPort {
 public:
  // The Alfen adapter when the profile is "alfen-eve" with its amps_config
  // point at register 1210, two registers of f32; otherwise the plain
  // register engine over the same transport. `timer` runs the heartbeat (the
  // system clock when null).
  static ports::SharedChargerPort create(std::shared_ptr<SharedRegisterTransport> transport,
                                         ChargerProfile profile, std::shared_ptr<const ports::Clock> clock,
                                         std::shared_ptr<ports::Timer> timer = nullptr);

  AlfenCharger(std::shared_ptr<RegisterIoAdapter> engine, std::shared_ptr<const ports::Clock> clock,
               std::shared_ptr<ports::Timer> timer);
  // Voids the heartbeat's own permit and stops the heartbeat.
  ~AlfenCharger() override;

  boost::asio::awaitable<AppResult<void>> initialize() override;
  bool needs_setpoint_refresh(const ports::SetpointDiagnostics& diagnostics,
                              std::uint64_t poll_interval_ms) override;
  std::optional<ports::ReviewNote> review_cycle(const ports::ChargerCycleSummary& summary,
                                                const ports::ChargerTelemetry& telemetry) override;
  void reset_cycle_review() override;
  std::vector<ports::ConfigWarning> config_warnings(std::uint32_t update_interval_ms) override;
  ports::ChargerCapabilities capabilities() override;
  std::optional<ports::ChargerCommandStatus> last_command() override;
  ports::LinkHealth link_healthy() override;
  boost::asio::awaitable<ports::ChargerTelemetry> read_telemetry() override;
  boost::asio::awaitable<ports::ChargerIdentity> read_identity() override;
  boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() override;
  boost::asio::awaitable<AppResult<void>> set_current(ports::PreparedWrite permit, float amps) override;
  boost::asio::awaitable<AppResult<void>> set_enabled(bool enabled, ports::PreparedWrite permit) override;
  boost::asio::awaitable<AppResult<void>> set_enabled_with_current(bool enabled, ports::PreparedWrite permit,
                                                                   float amps) override;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override;
  // Stops the heartbeat and writes nothing: once the charger's validity
  // time has run out, the charger falls back to its own safe current.
  boost::asio::awaitable<AppResult<void>> hand_back_control() override;

  const std::shared_ptr<RegisterIoAdapter>& engine() const { return engine_; }

 private:
  boost::asio::awaitable<AppResult<void>> initialize_steps();
  void start_heartbeat(const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<AppResult<void>> write_current(const ports::PreparedWrite& permit, float amps);
  boost::asio::awaitable<AppResult<void>> write_enabled(bool enabled, const ports::PreparedWrite& permit);
  std::uint8_t socket_unit() const;

  std::shared_ptr<RegisterIoAdapter> engine_;
  SharedAlfenIo io_;
  std::shared_ptr<ports::RevisionCounter> adapter_generation_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  runtime::AsyncMutex read_lock_;
  runtime::AsyncMutex write_lock_;
  std::once_flag heartbeat_started_;
  runtime::JoinHandle<void> heartbeat_;

  struct Review {
    std::optional<std::uint32_t> observed_validity_s;
    std::uint8_t mismatch = 2;  // 0 set-point readback, 1 applied current, 2 none
  };
  std::mutex review_mu_;
  Review review_;
};

// The heartbeat task body: every 25 s (first turn at once, missed turns
// skipped) it re-sends the set-point while charging is enabled and the
// status is fresh, or writes 0 A while charging is not enabled; failures are
// counted and warned about at most every 600 s.
boost::asio::awaitable<void> alfen_heartbeat_task(std::shared_ptr<RegisterIoAdapter> engine, SharedAlfenIo io,
                                                  ports::PreparedWrite own_permit,
                                                  std::shared_ptr<const ports::Clock> clock,
                                                  std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::charger_adapters
