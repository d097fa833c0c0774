/*
 * Keeps the two service tasks alive without work: each sleeps in an endless loop, the transport
 * after one warning, and the encoder has no value to give.
 */
#include "app/standins/vreg.hpp"

#include "logging/log.hpp"
#include "ports/clock.hpp"

namespace corvane::app::standins {

boost::asio::awaitable<void> run_vreg_transport(config::Config config, DriverHandles) {
  LOG_WARN("corvane::victron_mqtt", "The MQTT/VREG producer is not part of this build; nothing is published",
           logging::text("broker_host", config.victron_mqtt.broker_host));
  auto clock = ports::SystemClock::shared();
  for (;;) co_await clock->sleep(ports::kMaxWait);
}

boost::asio::awaitable<void> run_vehicle_observer(config::VictronMqttConfig,
                                                  runtime::watch::Receiver<driver::DriverSnapshot>,
                                                  std::shared_ptr<runtime::watch::Sender<VehicleState>>) {
  auto clock = ports::SystemClock::shared();
  // The unnamed parameters still live in the coroutine frame, so the vehicle Sender stays alive
  // during the wait although nothing is sent through it.
  for (;;) co_await clock->sleep(ports::kMaxWait);
}

std::optional<std::string> encode_vreg_value(const config::VictronMqttConfig&, const driver::DriverSnapshot&,
                                             std::uint32_t, std::uint16_t, bool) {
  return std::nullopt;
}

}  // namespace corvane::app::standins
