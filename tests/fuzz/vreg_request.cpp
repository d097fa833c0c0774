// A VREG request of the GX as the MQTT/VREG producer receives it on the
// broker: the topic's verb, the register id and the CBOR value of a write,
// the ids of a read, answered from a driver snapshot and turned into driver
// commands, over several requests of one broker session.
//
// Input: requests one after another, each a verb byte (get, set, notify,
// other), a correlation flag byte, a 2-byte length and that many payload
// bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/model.hpp"
#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "fuzz_support.hpp"
#include "runtime/queue.hpp"
#include "victron_mqtt/vreg_codec.hpp"
#include "victron_mqtt/vreg_requests.hpp"

using namespace corvane;
namespace vm = victron_mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<driver::DriverCommand>();
  config::Config config;
  const std::string device = config.victron_mqtt.device_id;
  vm::VregSession session(driver::CommandSender::queue(tx), config, std::make_shared<fuzz::FixedClock>());
  driver::DriverSnapshot snapshot;
  snapshot.driver_state = "Running";
  snapshot.max_set_current = 32.0f;
  snapshot.set_current = 16.0f;

  const auto text = fuzz::as_text(data, size);
  std::size_t pos = 0;
  while (pos + 4 <= text.size()) {
    const auto verb_byte = static_cast<std::uint8_t>(text[pos]);
    const bool correlation = (static_cast<std::uint8_t>(text[pos + 1]) & 1) != 0;
    const std::size_t len =
        (static_cast<std::uint8_t>(text[pos + 2]) << 8) | static_cast<std::uint8_t>(text[pos + 3]);
    pos += 4;
    const auto payload = text.substr(pos, len);
    pos += payload.size();
    static constexpr std::string_view kVerbs[] = {vm::kVregGet, vm::kVregSet, vm::kVregNotify, "vregother"};
    const std::string topic = vm::vreg_request_topic(device, kVerbs[verb_byte % 4]);
    const vm::VregRequest request{topic, payload,
                                  correlation ? std::optional<std::string_view>("corr") : std::nullopt};
    auto answer = vm::handle_vreg_request(session, snapshot, request);
    (void)answer;
    std::size_t at = 0;
    (void)vm::read_cbor_number(payload, at);
    (void)vm::cbor_unsigned_value(payload);
    while (rx.try_recv()) {
    }
    ++snapshot.total_polls;
  }
  vm::release_gx_control(session);
  return 0;
}
