/*
 * Presents an Alfen adapter that talks to simulated registers as a charger of its own. create
 * builds the layers from the bottom up: DemoTransport, the shared transport around it,
 * AlfenCharger, and DemoCharger outside. Reads and writes pass straight through to the inner
 * adapter, while the capabilities are fixed here.
 */
#include "charger_adapters/demo/demo_charger.hpp"

#include "charger_adapters/alfen/adapter.hpp"
#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/modbus_transport/shared_register_transport.hpp"

namespace corvane::charger_adapters {

namespace asio = boost::asio;

ports::ChargerCapabilities demo_capabilities() {
  ports::ChargerCapabilities c;
  c.phase_switch_guidance = "Simulated controls only; measured power and energy stay zero.";
  // DemoTransport::write refuses a current above 32 A, so raising that figure here alone would
  // offer settings that then fail.
  c.current_range = ports::CurrentRange{6.0f, 32.0f, 0.1f};
  c.required_telemetry = ports::RequiredTelemetry{};
  c.current_limit = ports::CapabilitySupport::Supported;
  c.charging_enabled = ports::CapabilitySupport::Supported;
  c.phase_switching = ports::CapabilitySupport::Unknown;
  c.lifetime_energy = ports::CapabilitySupport::Supported;
  c.phase_readback = ports::CapabilitySupport::Supported;
  return c;
}

AppResult<ports::SharedChargerPort> DemoCharger::create(const std::filesystem::path& data_dir,
                                                        const config::Config& config,
                                                        std::shared_ptr<const ports::Clock> clock,
                                                        std::shared_ptr<ports::Timer> timer) {
  // Called with the default retired path, so a leftover Alfen definition file also ends in the
  // validation error below.
  auto profile = load_charger_definition(config.modbus);
  if (!profile) return Err(AppError::validation("modbus", "Unable to load the built-in Alfen register map"));
  // The DemoTransport constructor just stores the directory, so a missing state file does not make
  // it fail.
  auto transport =
      std::make_shared<SharedRegisterTransport>(std::make_shared<DemoTransport>(data_dir), kLinkOpen);
  auto inner =
      AlfenCharger::create(std::move(transport), std::move(*profile), std::move(clock), std::move(timer));
  return ports::SharedChargerPort(std::make_shared<DemoCharger>(std::move(inner)));
}

ports::ChargerCapabilities DemoCharger::capabilities() {
  return demo_capabilities();
}

// The coroutine reaches inner_ through `this`, so the DemoCharger must stay alive until the
// awaitable has finished; the same holds for the methods below.
asio::awaitable<ports::ChargerTelemetry> DemoCharger::read_telemetry() {
  co_return co_await inner_->read_telemetry();
}

asio::awaitable<ports::ChargerIdentity> DemoCharger::read_identity() {
  co_return co_await inner_->read_identity();
}

asio::awaitable<AppResult<std::optional<std::uint8_t>>> DemoCharger::read_phases() {
  co_return co_await inner_->read_phases();
}

// The permit can be handed on once, hence the move. `amps` is not checked at this level.
asio::awaitable<AppResult<void>> DemoCharger::set_current(ports::PreparedWrite permit, float amps) {
  co_return co_await inner_->set_current(std::move(permit), amps);
}

asio::awaitable<AppResult<void>> DemoCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  co_return co_await inner_->set_enabled(enabled, std::move(permit));
}

asio::awaitable<ports::PhaseWriteReport> DemoCharger::set_phases(std::uint8_t phases,
                                                                 ports::PreparedWrite permit) {
  co_return co_await inner_->set_phases(phases, std::move(permit));
}

}  // namespace corvane::charger_adapters
