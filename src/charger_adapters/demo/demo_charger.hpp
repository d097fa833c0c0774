// DemoCharger: the adapter of the dummy integration. The complete Alfen
// adapter runs over simulated registers whose vehicle state the operator
// chooses ("demo-state.json"); measured power, currents and energy stay 0,
// only the current limit and the phase setting are simulated.
#pragma once

#include <filesystem>
#include <memory>

#include "charger_adapters/demo/demo_transport.hpp"
#include "config/model.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::charger_adapters {

class DemoCharger final : public ports::ChargerPort {
 public:
  // Loads the built-in Alfen definition for the configuration's modbus
  // section (AppError::Validation "modbus" / "Unable to load the built-in
  // Alfen register map" when it cannot), and builds the Alfen adapter over a
  // fresh DemoTransport (0.0 A, one phase, online) in `data_dir`. `timer`
  // runs the Alfen heartbeat (the system clock when null).
  static AppResult<ports::SharedChargerPort> create(const std::filesystem::path& data_dir,
                                                    const config::Config& config,
                                                    std::shared_ptr<const ports::Clock> clock,
                                                    std::shared_ptr<ports::Timer> timer = nullptr);

  explicit DemoCharger(ports::SharedChargerPort inner) : inner_(std::move(inner)) {}

  bool needs_setpoint_refresh(const ports::SetpointDiagnostics&, std::uint64_t) override { return false; }
  ports::ChargerCapabilities capabilities() override;
  std::optional<ports::ChargerCommandStatus> last_command() override { return inner_->last_command(); }
  ports::LinkHealth link_healthy() override { return inner_->link_healthy(); }
  boost::asio::awaitable<ports::ChargerTelemetry> read_telemetry() override;
  boost::asio::awaitable<ports::ChargerIdentity> read_identity() override;
  boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() override;
  boost::asio::awaitable<AppResult<void>> set_current(ports::PreparedWrite permit, float amps) override;
  boost::asio::awaitable<AppResult<void>> set_enabled(bool enabled, ports::PreparedWrite permit) override;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override;

  const ports::SharedChargerPort& inner() const { return inner_; }

 private:
  ports::SharedChargerPort inner_;
};

// The capabilities of the demo charger (and of the dummy integration).
ports::ChargerCapabilities demo_capabilities();

}  // namespace corvane::charger_adapters
