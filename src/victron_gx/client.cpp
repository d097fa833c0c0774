/*
 * Chooses how to read the GX, over MQTT or Modbus, starts the matching reader task and translates
 * its readings into the driver's type. spawn creates one GxSiteState shared by the reader and the
 * GxClient; latest_site_snapshot takes a snapshot of that state and passes it through
 * driver_site_reading. The client owns the task handle, so the reader runs no longer than the
 * client.
 */
#include "victron_gx/client.hpp"

#include "logging/structured.hpp"
#include "victron_gx/modbus_poller.hpp"
#include "victron_gx/mqtt_reader.hpp"

namespace corvane::victron_gx {

// MQTT wins when both are configured: with it enabled, the Modbus address is not looked at.
// Without MQTT, an empty ip gives settings without a source, just as a disabled GX does.
GxSourceSettings GxSourceSettings::from_config(const config::Config& config) {
  const auto& gx = config.victron_gx;
  const auto& mqtt = config.victron_mqtt;
  if (!gx.enabled) return {};
  if (mqtt.enabled) {
    return {GxMqttSource{mqtt.broker_host, config::station_client_id(mqtt), mqtt.broker_port,
                         mqtt.paired_broker}};
  }
  if (gx.ip.empty()) return {};
  return {GxModbusSource{gx.ip, gx.port, gx.unit_id}};
}

// Copies field by field, as the two snapshot types name things differently: dc_pv_w becomes
// pv_dc_w and ac_input_present becomes on_grid. system_state fills both vebus_state and
// inverter_state.
driver::GxSiteSnapshot driver_site_reading(const GxSiteSnapshot& snapshot) {
  const auto& v = snapshot.values;
  driver::GxSiteSnapshot d;
  d.pv_on_output_w = v.pv_on_output_w;
  d.pv_on_grid_w = v.pv_on_grid_w;
  d.pv_dc_w = v.dc_pv_w;
  d.pv_total_w = v.pv_total_w;
  d.grid_l1_w = v.grid_l1_w;
  d.grid_l2_w = v.grid_l2_w;
  d.grid_l3_w = v.grid_l3_w;
  d.grid_total_w = v.grid_w;
  d.consumption_l1_w = v.consumption_l1_w;
  d.consumption_l2_w = v.consumption_l2_w;
  d.consumption_l3_w = v.consumption_l3_w;
  d.consumption_total_w = v.consumption_w;
  d.battery_power_w = v.battery_power_w;
  d.battery_soc_percent = v.battery_soc_percent;
  d.battery_voltage_v = v.battery_voltage_v;
  d.battery_current_a = v.battery_current_a;
  d.battery_temperature_c = v.battery_temperature_c;
  d.battery_state = v.battery_state;
  d.active_input_source = v.active_input_source;
  d.on_grid = v.ac_input_present;
  d.vebus_state = v.system_state;
  d.pv_on_grid_seen = v.pv_on_grid_seen;
  d.pv_on_output_seen = v.pv_on_output_seen;
  d.pv_dc_seen = v.dc_pv_seen;
  switch (v.inverter_kind) {
    case kInverterVeBus:
      d.inverter_kind = driver::InverterKind::VeBus;
      break;
    case kInverterMulti:
      d.inverter_kind = driver::InverterKind::MultiRs;
      break;
    default:
      d.inverter_kind = driver::InverterKind::None;
      break;
  }
  d.inverter_unit_id = v.inverter_unit_id;
  d.inverter_input_current_limit_a = v.inverter_input_current_limit_a;
  d.inverter_state = v.system_state;
  d.alarm_overload = v.inverter_overload_alarm;
  d.alarm_high_temperature = v.inverter_high_temperature_alarm;
  d.message_counter = snapshot.store_count;
  // A missing age becomes 0, which looks like a brand-new reading; freshness is what tells the two
  // apart.
  d.data_age_ms = snapshot.age_ms.value_or(0);
  d.connected = snapshot.source_connected;
  // The names do not line up: the link's Stale becomes Outdated, and the driver's Stale stands for
  // Lost.
  switch (snapshot.link) {
    case GxLinkState::Fresh:
      d.freshness = driver::GxDataFreshness::Valid;
      break;
    case GxLinkState::Stale:
      d.freshness = driver::GxDataFreshness::Outdated;
      break;
    case GxLinkState::Lost:
      d.freshness = driver::GxDataFreshness::Stale;
      break;
    case GxLinkState::Waiting:
      d.freshness = driver::GxDataFreshness::NotReady;
      break;
  }
  return d;
}

// Returns null when no source is configured, so callers must check the result.
std::shared_ptr<GxClient> GxClient::spawn(const config::Config& config,
                                          std::shared_ptr<const ports::Clock> clock,
                                          std::shared_ptr<ports::Timer> timer,
                                          boost::asio::any_io_executor ex) {
  auto settings = GxSourceSettings::from_config(config);
  if (settings.is_none()) return nullptr;
  // Takes a copy of clock, because the original is moved into the reader below.
  auto state = std::make_shared<GxSiteState>(clock);
  logging::LogContext log{"victron_gx", {}, {}, {}};
  runtime::JoinHandle<void> task;
  if (const auto* modbus = std::get_if<GxModbusSource>(&settings.source)) {
    GxModbusLink link(modbus->host, modbus->port, modbus->unit_id, state, std::move(clock), std::move(timer),
                      std::move(log));
    task = runtime::spawn(ex, run_gx_modbus_poller(std::move(link)));
  } else {
    // The MQTT reader gets the whole victron_mqtt section; the settings built above only select
    // this branch.
    task = runtime::spawn(ex, run_gx_mqtt_session(config.victron_mqtt, state, std::move(clock),
                                                  std::move(timer), std::move(log)));
  }
  return std::make_shared<GxClient>(std::move(state), std::move(task));
}

GxClient::GxClient(std::shared_ptr<GxSiteState> state, runtime::JoinHandle<void> task)
    : state_(std::move(state)), task_(std::move(task)) {}

GxClient::~GxClient() = default;  // the task handle cancels the reader

// Holds a value on every call, even before the first reading; a Waiting link then shows as
// NotReady, so callers must look at freshness.
std::optional<driver::GxSiteSnapshot> GxClient::latest_site_snapshot() const {
  return driver_site_reading(state_->snapshot());
}

}  // namespace corvane::victron_gx
