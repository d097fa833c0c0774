// The KEBA family: the P30/P40 over Modbus TCP.
#include "charger_adapters/factory/binding_fields.hpp"
#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/keba_modbus/adapter.hpp"
#include "config/integration_checks.hpp"

namespace corvane::charger_adapters {

namespace keba_row {

// Used by both build and make_keba_charger, so either check gives the same error.
AppError invalid_address() {
  return AppError::charger_io({ChargerIoClass::InvalidValue, std::nullopt, "Invalid KEBA IP address"});
}

}  // namespace keba_row

// Can be called without going through build, so it parses the host itself and does not rely on the
// earlier check.
AdapterResult make_keba_charger(const config::integration::KebaModbus& settings,
                                std::shared_ptr<const ports::Clock> clock,
                                std::shared_ptr<ports::Timer> timer) {
  // With an error code make_address reports bad text instead of throwing. It parses address
  // literals only and looks up no names.
  boost::system::error_code ec;
  auto host = boost::asio::ip::make_address(settings.host, ec);
  if (ec) return Err(keba_row::invalid_address());
  // Filled by position. Both durations have the same type here, so swapping the timeout and the
  // staleness would still compile.
  keba::KebaSettings keba{host, settings.port, std::chrono::milliseconds(settings.timeout_ms),
                          std::chrono::milliseconds(settings.stale_after_ms)};
  return ports::SharedChargerPort(
      std::make_shared<keba::KebaCharger>(std::move(keba), std::move(clock), std::move(timer)));
}

namespace keba_row {

using binding::put;
using Keba = config::integration::KebaModbus;

ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  return capability_record(
      CapabilitySupport::Unknown, standard_range(0.001f), true,
      "Meter-equipped KEBA P30/P40 only. Enable Modbus, set EMS failsafe current to 0 A and timeout "
      "to 30–600 seconds. 1/3-phase switching needs a phase switch on contact X2 with Modbus as its "
      "source; the charger then returns to one phase whenever charging stops.",
      CapabilitySupport::Supported, CapabilitySupport::Unknown);
}

// Needs a context whose config holds a KebaModbus record; std::get throws on another one. k refers
// into that config, which is not moved, so it remains valid while the clock and the timer are
// moved out.
AdapterResult build(BuildContext c) {
  const auto& k = std::get<Keba>(c.config.charger_integration.as_variant());
  // Refuses a host name before any charger object is made.
  if (!config::is_ip_literal(k.host)) return Err(invalid_address());
  return make_keba_charger(k, std::move(c.clock), std::move(c.timer));
}

// Writes one JSON object and returns true to report that there is a binding. The host is written
// as configured, whereas charger_key passes it through host_key first.
bool put_binding(JsonWriter& w, const BindingContext& c) {
  const auto& k = std::get<Keba>(c.config.charger_integration.as_variant());
  w.begin_object();
  put(w, "type", keba_family().tag);
  put(w, "host", k.host);
  put(w, "port", k.port);
  put(w, "timeout_ms", k.timeout_ms);
  put(w, "stale_after_ms", k.stale_after_ms);
  w.end_object();
  return true;
}

// The address and port.
std::vector<std::string> charger_key(const config::ChargerIntegration& integration) {
  // The port is part of the key, so the same host on two ports gives two keys. The timeouts are
  // left out, so tuning them does not change the key.
  const auto& k = std::get<Keba>(integration.as_variant());
  return {host_key(k.host), std::to_string(k.port)};
}

}  // namespace keba_row

// The row is built once, on the first call, and C++ makes that initialization thread-safe. Callers
// share one constant object and may keep the reference for the life of the program.
const ChargerFamily& keba_family() {
  static const ChargerFamily row{
      .kind = kind_of<config::integration::KebaModbus>(),
      .tag = "keba_modbus",
      .label = "KEBA P30/P40",
      .metrics_name = "keba_modbus",
      .probe = ProbeRoute::ModbusHost,
      .capabilities = keba_row::capabilities,
      .build = keba_row::build,
      .put_binding = keba_row::put_binding,
      .charger_key = keba_row::charger_key,
  };
  return row;
}

}  // namespace corvane::charger_adapters
