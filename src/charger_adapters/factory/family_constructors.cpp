// The adapter factory's constructors of the charger families built so far.
#include "charger_adapters/alfen/adapter.hpp"
#include "charger_adapters/alfen/transport.hpp"
#include "charger_adapters/bender_modbus/adapter.hpp"
#include "charger_adapters/demo/demo_charger.hpp"
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "charger_adapters/keba_modbus/adapter.hpp"

namespace corvane::charger_adapters {

// Passes the directory and configuration through by reference and gives up its clock; the result
// of DemoCharger::create is returned unchanged.
AdapterResult make_demo_charger(const std::filesystem::path& data_dir, const config::Config& config,
                                std::shared_ptr<const ports::Clock> clock) {
  return DemoCharger::create(data_dir, config, std::move(clock));
}

// The map and endpoint are consumed, so a caller that needs them later must keep a copy.
AdapterResult make_alfen_charger(ChargerProfile profile, std::string endpoint,
                                 std::shared_ptr<const ports::Clock> clock,
                                 std::shared_ptr<ports::Timer> timer) {
  // One transport, shared by the driver's exchanges and the heartbeat; the
  // link counts as closed until the first exchange.
  auto transport = std::make_shared<AlfenTransport>(std::move(endpoint), timer);
  // Wrapping moves the only local pointer to the transport, so from here on it is reached through
  // the shared wrapper.
  auto shared = std::make_shared<SharedRegisterTransport>(std::move(transport), kLinkClosed);
  // This is the timer's last use, which is why it can be moved here while the transport above
  // received a copy.
  return AlfenCharger::create(std::move(shared), std::move(profile), std::move(clock), std::move(timer));
}

AdapterResult make_bender_charger(const config::integration::BenderModbus& settings,
                                  std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer) {
  // A malformed host sets this code instead of throwing, so it must be tested before the address
  // is used.
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(settings.host, ec);
  if (ec) return Err(AppError::modbus("Invalid Bender IP address"));
  // Plain millisecond counts become typed durations here, and the parsed address replaces the host
  // text.
  BenderSettings bender{address, settings.port, std::chrono::milliseconds(settings.timeout_ms),
                        std::chrono::milliseconds(settings.stale_after_ms)};
  return std::make_shared<BenderCharger>(std::move(bender), std::move(clock), std::move(timer));
}

// Follows the same steps as the Bender constructor, but reports a bad host as a charger I/O error
// of class InvalidValue instead of a Modbus error.
AdapterResult make_keba_charger(const config::integration::KebaModbus& settings,
                                std::shared_ptr<const ports::Clock> clock,
                                std::shared_ptr<ports::Timer> timer) {
  boost::system::error_code ec;
  auto host = boost::asio::ip::make_address(settings.host, ec);
  if (ec) {
    return Err(AppError::charger_io({ChargerIoClass::InvalidValue, std::nullopt, "Invalid KEBA IP address"}));
  }
  // Built only after the host has parsed, so a charger is never created with a default address
  // left by a failed parse.
  keba::KebaSettings keba{host, settings.port, std::chrono::milliseconds(settings.timeout_ms),
                          std::chrono::milliseconds(settings.stale_after_ms)};
  return ports::SharedChargerPort(
      std::make_shared<keba::KebaCharger>(std::move(keba), std::move(clock), std::move(timer)));
}

}  // namespace corvane::charger_adapters
