// Messages from the GX's local MQTT broker through the site reader's
// session: the serial message that names the GX, then value messages on its
// topics (system, vebus and multi services, any instance) with their JSON
// payloads, and the 1-s ticks between them. Each input line is one message,
// its topic and payload split at the first space.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "victron_gx/mqtt_reader.hpp"
#include "victron_gx/site_state.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto clock = std::make_shared<fuzz::FixedClock>();
  victron_gx::GxMqttReaderState reader;
  victron_gx::GxSiteState site(clock);
  ports::MonoTime now = clock->now_monotonic();
  victron_gx::GxMqttSession session(reader, site, now);
  if (session.on_event(mqtt::Event(mqtt::ConnAck{}), now)) return 0;
  for (std::string_view rest = fuzz::as_text(data, size); !rest.empty();) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    const auto [topic, payload] = fuzz::split_at(line, " ");
    mqtt::Publish message;
    message.topic = std::string(topic);
    message.payload = std::string(payload);
    now += std::chrono::milliseconds(400);
    if (session.on_event(mqtt::Event(std::move(message)), now)) return 0;
    session.on_tick(now);
    (void)session.take_requests();
    (void)session.take_warnings();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
