// RegisterIoAdapter: the ChargerPort of a Modbus charger driven by a charger
// profile. Everything it reads and writes comes from the profile's data
// points; it reaches the charger through a SharedRegisterTransport. Charging
// is enabled and stopped only through the current limit (0 A stops).
//
// An optional extension adds one register block to every telemetry read (the
// Alfen set-point block) and decides the zero-current idle flag.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/modbus_transport/shared_register_transport.hpp"
#include "charger_adapters/register_engine/read_batch.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters {

// A register range read together with the telemetry.
struct RegisterBlock {
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  std::uint8_t unit_id = 0;
};

// What the idle check sees of one reading: the values as decoded (absent
// when not delivered, NaN and infinities kept), before any substitution.
struct IdleCheckInputs {
  std::array<std::optional<double>, 3> phase_currents;
  std::array<std::optional<double>, 3> phase_powers;
  bool status_matched = false;                           // the status text matched a mapping entry
  std::optional<std::uint32_t> status_code;              // its status number
  const ports::SetpointDiagnostics* setpoint = nullptr;  // the decoded block
};

class RegisterExtension {
 public:
  virtual ~RegisterExtension() = default;
  virtual RegisterBlock block() const = 0;
  // The set-point group from the block's words (empty when they were not
  // delivered).
  virtual ports::SetpointDiagnostics decode_block(std::span<const std::uint16_t> words) const = 0;
  // The reading's zero_current_idle flag.
  virtual bool idle_check(const IdleCheckInputs& inputs) const = 0;
};

// How long a telemetry reading's groups stay valid.
inline constexpr std::chrono::seconds kTelemetryValidity{30};

// The points a telemetry read asks for, in this order; the extension's block
// follows them.
inline constexpr std::array<Point, 13> kTelemetryReadPoints = {
    Point::VoltageL1, Point::VoltageL2, Point::VoltageL3,  Point::CurrentL1, Point::CurrentL2,
    Point::CurrentL3, Point::PowerL1,   Point::PowerL2,    Point::PowerL3,   Point::Energy,
    Point::Status,    Point::Phases,    Point::TotalPower,
};

// The telemetry of one batch read of kTelemetryReadPoints (plus the
// extension's block as the 14th entry when there is an extension), started at
// `started`. Logs a WARN line when the charger reports fault state F.
ports::ChargerTelemetry decode_telemetry(const ChargerProfile& profile, const RegisterExtension* extension,
                                         const BatchResult& batch, ports::MonoTime started);

class RegisterIoAdapter : public ports::ChargerPort {
 public:
  RegisterIoAdapter(ChargerProfile profile, std::shared_ptr<SharedRegisterTransport> transport,
                    std::shared_ptr<const ports::Clock> clock,
                    std::shared_ptr<const RegisterExtension> extension = nullptr);

  const ChargerProfile& profile() const { return profile_; }
  const std::shared_ptr<SharedRegisterTransport>& transport() const { return transport_; }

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

 private:
  boost::asio::awaitable<AppResult<void>> write_current(ports::PreparedWrite permit, float amps);

  ChargerProfile profile_;
  std::shared_ptr<const RegisterExtension> extension_;
  std::shared_ptr<SharedRegisterTransport> transport_;
  std::shared_ptr<const ports::Clock> clock_;
  ports::ChargerCommandCell commands_;
};

}  // namespace corvane::charger_adapters
