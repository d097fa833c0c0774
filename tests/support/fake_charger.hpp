// FakeCharger: a scriptable ChargerPort for tests. The test sets what the
// charger reports (telemetry, identity, link health, capabilities, phase
// read-back) and which writes fail; the fake records every write it was
// asked for, checks each permit immediately before "sending" it the way a
// real adapter does, and keeps a command cell like one.
//
// Use it from one thread (the test's io_context).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ports/charger.hpp"

namespace corvane::testing {

class FakeCharger : public ports::ChargerPort {
 public:
  struct Write {
    enum class Kind { Current, Enabled, Phases };
    Kind kind = Kind::Current;
    float amps = 0.0f;        // Current
    bool enabled = false;     // Enabled
    std::uint8_t phases = 0;  // Phases
    bool sent = false;        // the permit held and no failure was scripted
    ports::PreparedWrite permit;
  };

  explicit FakeCharger(std::shared_ptr<const ports::Clock> clock);

  // --- what the charger reports
  ports::ChargerTelemetry telemetry;
  ports::ChargerIdentity identity;
  ports::ChargerCapabilities caps;
  ports::LinkHealth link = ports::LinkHealth::Healthy;
  bool refuses_credentials = false;  // what credentials_refused answers
  ports::AccessRefusal refusal = ports::AccessRefusal::None;  // without refuses_credentials
  std::optional<float> own_max;                               // what own_max_current answers
  std::optional<std::uint8_t> phase_readback;
  std::optional<AppError> read_phases_error;
  ports::PhaseWriteReport phase_report;
  // Scripted answers, taken one per call before the fixed ones above.
  std::deque<ports::PhaseWriteReport> phase_reports;
  std::deque<AppResult<std::optional<std::uint8_t>>> phase_reads;
  bool reverts_to_one_phase = false;
  std::optional<ports::MonoTime> resume_at;
  ports::ChargerPort* taken_over_from = nullptr;  // the adapter take_over was given
  bool refresh_setpoint = false;
  std::vector<ports::ConfigWarning> warnings;
  std::optional<ports::ReviewNote> review_note;

  // --- failures
  std::optional<AppError> initialize_error;  // every initialize fails with it while set
  std::optional<AppError> current_error;     // set_current fails with it
  std::optional<AppError> enabled_error;     // set_enabled fails with it
  std::optional<AppError> hand_back_error;   // hand_back_control fails with it

  // A plugged-in vehicle that follows the charger's set-point: while set,
  // each telemetry read reports what the last sent writes ask for. With a
  // current of 6 A or more (and charging not disabled) the vehicle charges:
  // status 2 ("C2") with that current on each of `phases` phases (230 V);
  // otherwise status 1 ("B2"), zero readings and an idle charger. A sent
  // phase write moves `phases` and reports itself verified. Telemetry is
  // fresh for 30 s from each read.
  struct Vehicle {
    std::uint8_t phases = 3;
  };
  std::optional<Vehicle> vehicle;

  // Runs inside read_telemetry, before it returns (for example to change
  // the driver state while the driver reads without its lock).
  std::function<void()> on_read_telemetry;

  // --- what happened
  std::vector<Write> writes;  // every write asked for, in order
  int initialize_calls = 0;
  int telemetry_reads = 0;
  int identity_reads = 0;
  int phase_read_count = 0;
  int review_resets = 0;
  int hand_backs = 0;

  // The writes that reached the charger.
  std::vector<Write> sent_writes() const;
  // Amperes of the sent current writes, in order.
  std::vector<float> sent_currents() const;

  // Marks every telemetry group (and the faults) valid for `valid_for` from
  // now and sets the status code.
  void set_fresh_telemetry(std::uint32_t status_code,
                           std::chrono::nanoseconds valid_for = std::chrono::seconds(30));

  // The port.
  boost::asio::awaitable<AppResult<void>> initialize() override;
  bool needs_setpoint_refresh(const ports::SetpointDiagnostics& diagnostics,
                              std::uint64_t poll_interval_ms) override;
  std::optional<ports::ReviewNote> review_cycle(const ports::ChargerCycleSummary& summary,
                                                const ports::ChargerTelemetry& telemetry) override;
  void reset_cycle_review() override;
  std::vector<ports::ConfigWarning> config_warnings(std::uint32_t update_interval_ms) override;
  std::optional<ports::MonoTime> resume_not_before() override;
  boost::asio::awaitable<void> take_over(ports::ChargerPort& previous) override;
  ports::ChargerCapabilities capabilities() override;
  std::optional<ports::ChargerCommandStatus> last_command() override;
  ports::LinkHealth link_healthy() override;
  boost::asio::awaitable<ports::ChargerTelemetry> read_telemetry() override;
  boost::asio::awaitable<ports::ChargerIdentity> read_identity() override;
  boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() override;
  bool reverts_to_one_phase_when_stopped() override;
  boost::asio::awaitable<AppResult<void>> set_current(ports::PreparedWrite permit, float amps) override;
  boost::asio::awaitable<AppResult<void>> set_enabled(bool enabled, ports::PreparedWrite permit) override;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override;
  boost::asio::awaitable<AppResult<void>> hand_back_control() override;
  bool credentials_refused() override { return refuses_credentials; }
  std::optional<float> own_max_current() override { return own_max; }
  ports::AccessRefusal access_refusal() override {
    return refuses_credentials ? ports::AccessRefusal::SignIn : refusal;
  }

 private:
  void follow_vehicle();
  AppResult<void> attempt(Write w, ports::ChargerCommand command, const std::optional<AppError>& failure);

  std::shared_ptr<const ports::Clock> clock_;
  ports::ChargerCommandCell cell_;
};

// Capabilities of a charger that supports everything and requires nothing.
ports::ChargerCapabilities open_capabilities();

}  // namespace corvane::testing
