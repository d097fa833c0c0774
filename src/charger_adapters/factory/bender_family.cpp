// The Bender family: the CC612/CC613 over Modbus TCP.
#include "charger_adapters/bender_modbus/adapter.hpp"
#include "charger_adapters/factory/families.hpp"
#include "config/integration_checks.hpp"

namespace corvane::charger_adapters {

// Parses the host into an address, turns the millisecond settings into durations and hands both to
// the charger. The host must be an IP literal, since no name is resolved here.
AdapterResult make_bender_charger(const config::integration::BenderModbus& settings,
                                  std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer) {
  // With an error code passed in, make_address reports a bad host through it instead of throwing.
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(settings.host, ec);
  if (ec) return Err(AppError::modbus("Invalid Bender IP address").refusal());
  BenderSettings bender{address, settings.port, std::chrono::milliseconds(settings.timeout_ms),
                        std::chrono::milliseconds(settings.stale_after_ms)};
  return std::make_shared<BenderCharger>(std::move(bender), std::move(clock), std::move(timer));
}

namespace bender_row {

ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  // The true flag makes all three telemetry values required, and the range runs from 6 A to 32 A
  // in 1 A steps.
  return capability_record(
      CapabilitySupport::Unsupported, standard_range(1.0f), true,
      "Bender CC612/CC613 with the Ebee/Bender register set and a primary meter reporting all phase "
      "currents and total power. Enable Modbus TCP. Phase switching and legacy register maps are "
      "unavailable.",
      CapabilitySupport::Supported, CapabilitySupport::Unsupported);
}

AdapterResult build(BuildContext c) {
  // std::get throws if the record is of another kind, so this row must be reached through a lookup
  // by kind such as family_of.
  const auto& b = std::get<config::integration::BenderModbus>(c.config.charger_integration.as_variant());
  if (!config::is_ip_literal(b.host)) return Err(AppError::modbus("Invalid Bender IP address").refusal());
  return make_bender_charger(b, std::move(c.clock), std::move(c.timer));
}

// The address and port.
std::vector<std::string> charger_key(const config::ChargerIntegration& integration) {
  // Time limits are left out, so changing timeout_ms keeps the same charger but still counts as
  // different adapter settings. host_key makes two spellings of one address equal.
  const auto& b = std::get<config::integration::BenderModbus>(integration.as_variant());
  return {host_key(b.host), std::to_string(b.port)};
}

}  // namespace bender_row

// No binding: phase switching is unavailable.
const ChargerFamily& bender_family() {
  // `checked` keeps its default of true, so the integration is validated before build runs. With
  // no refine, the capabilities stay as stated above.
  static const ChargerFamily row{
      .kind = kind_of<config::integration::BenderModbus>(),
      .tag = "bender_modbus",
      .label = "Bender CC612/CC613",
      .metrics_name = "bender_modbus",
      .probe = ProbeRoute::ModbusHost,
      .capabilities = bender_row::capabilities,
      .build = bender_row::build,
      .charger_key = bender_row::charger_key,
  };
  return row;
}

}  // namespace corvane::charger_adapters
