// The Peblar families: the charger over Modbus TCP, and the retired REST
// connection that older files still hold.
#include "charger_adapters/factory/binding_fields.hpp"
#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/peblar_modbus/adapter.hpp"
#include "config/integration_checks.hpp"

namespace corvane::charger_adapters {

// Does not check the host and has no failure path of its own, although the result type allows one;
// build does the checking.
AdapterResult make_peblar_charger(const config::integration::PeblarModbus& settings,
                                  std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer) {
  // The order follows the fields of PeblarSettings: host, port, unit, then the timeout before the
  // staleness. The plain numbers from the config are milliseconds.
  peblar::PeblarSettings peblar_settings{settings.host, settings.port, settings.unit_id,
                                         std::chrono::milliseconds(settings.timeout_ms),
                                         std::chrono::milliseconds(settings.stale_after_ms)};
  return ports::SharedChargerPort(std::make_shared<peblar::PeblarCharger>(
      std::move(peblar_settings), std::move(clock), std::move(timer)));
}

namespace peblar_row {

using binding::put;
using Peblar = config::integration::PeblarModbus;

// Unlike the go-e row, whose range is built with 1.0, this one uses 0.001, as the KEBA row does.
// The guidance names what the owner has to set up on the charger.
ports::ChargerCapabilities capabilities() {
  using ports::CapabilitySupport;
  return capability_record(
      CapabilitySupport::Unsupported, standard_range(0.001f), true,
      "Peblar firmware 1.6 or later. Enable Modbus ReadWrite access, use the Default charging "
      "strategy and configure a zero-current fallback. Independent-relay hardware is required for "
      "1/3-phase switching.",
      CapabilitySupport::Supported, CapabilitySupport::Supported);
}

AdapterResult build(BuildContext c) {
  const auto& p = std::get<Peblar>(c.config.charger_integration.as_variant());
  // make_peblar_charger passes the host on unchecked, so a host that is no IP literal has to be
  // stopped here. The error is a charger I/O error of class InvalidValue, as in the KEBA family.
  if (!config::is_ip_literal(p.host)) {
    return Err(
        AppError::charger_io({ChargerIoClass::InvalidValue, std::nullopt, "Invalid Peblar IP address"}));
  }
  return make_peblar_charger(p, std::move(c.clock), std::move(c.timer));
}

// Writes the unit beside the host and the port, since all three say which device is addressed. The
// true result reports that a binding was written.
bool put_binding(JsonWriter& w, const BindingContext& c) {
  const auto& p = std::get<Peblar>(c.config.charger_integration.as_variant());
  w.begin_object();
  put(w, "type", peblar_family().tag);
  put(w, "host", p.host);
  put(w, "port", p.port);
  put(w, "unit_id", p.unit_id);
  put(w, "timeout_ms", p.timeout_ms);
  put(w, "stale_after_ms", p.stale_after_ms);
  w.end_object();
  return true;
}

ports::ChargerCapabilities retired_capabilities() {
  return ports::ChargerCapabilities{};  // every support unknown, no range, nothing required
}

// Ignores its context and contacts nothing. The configuration error tells the owner what to do, so
// an old file still gives a clear message instead of an unknown type.
AdapterResult retired_build(BuildContext) {
  return Err(AppError::config("Peblar REST is retired. Complete the Modbus migration in Settings."));
}

// The address, port and unit.
std::vector<std::string> charger_key(const config::ChargerIntegration& integration) {
  // Units 1 and 2 behind the same host and port give different keys. The order of the three parts
  // is fixed, because the key is a plain list of texts.
  const auto& p = std::get<Peblar>(integration.as_variant());
  return {host_key(p.host), std::to_string(p.port), std::to_string(p.unit_id)};
}

// The retired REST record: its address.
std::vector<std::string> retired_charger_key(const config::ChargerIntegration& integration) {
  // Has one element where the Modbus key has three, so the two keys never compare equal, even for
  // the same device.
  return {url_key(std::get<config::integration::PeblarHttp>(integration.as_variant()).url)};
}

}  // namespace peblar_row

// One shared constant row, built on the first call. put_binding reads its tag back from here,
// which works because the row only holds the function's address while it is being built.
const ChargerFamily& peblar_family() {
  static const ChargerFamily row{
      .kind = kind_of<config::integration::PeblarModbus>(),
      .tag = "peblar_modbus",
      .label = "Peblar Modbus TCP",
      .metrics_name = "peblar_modbus",
      .probe = ProbeRoute::ModbusHost,
      .capabilities = peblar_row::capabilities,
      .build = peblar_row::build,
      .put_binding = peblar_row::put_binding,
      .charger_key = peblar_row::charger_key,
  };
  return row;
}

// Not offered in the list; its build always refuses.
const ChargerFamily& retired_peblar_family() {
  // The label and put_binding are not named, so they keep their default values. The kind is
  // PeblarHttp, a different record from the Modbus one, and the functions that read it must ask
  // the variant for that type.
  static const ChargerFamily row{
      .kind = kind_of<config::integration::PeblarHttp>(),
      .tag = "peblar_http",
      .metrics_name = "peblar_http",
      .probe = ProbeRoute::ModbusSection,
      .checked = false,
      .capabilities = peblar_row::retired_capabilities,
      .build = peblar_row::retired_build,
      .charger_key = peblar_row::retired_charger_key,
  };
  return row;
}

}  // namespace corvane::charger_adapters
