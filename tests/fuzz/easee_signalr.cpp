// The Easee SignalR charger hub: WebSocket text messages cut into records at
// the 0x1E separator (a record may span messages), each record handled as
// the stream does after the handshake (observations, command responses).
// Input: messages separated by a zero byte.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "charger_adapters/easee_cloud/state.hpp"
#include "charger_adapters/easee_cloud/stream.hpp"
#include "config/charger_integration.hpp"
#include "fuzz_support.hpp"

using namespace corvane;
namespace easee = charger_adapters::easee;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::integration::EaseeCloud settings;
  settings.charger_id = "EH123456";
  easee::EaseeShared shared(settings, std::make_shared<fuzz::FixedClock>(), ports::SystemClock::shared());
  easee::HubRecordBuffer buffer;
  auto rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    const auto [message, after] = fuzz::split_at(rest, std::string_view("\0", 1));
    auto records = buffer.feed(message);
    if (!records) break;
    for (const auto& record : *records) {
      (void)easee::parse_observation(record);
      (void)easee::parse_command_response(record);
      if (!easee::handle_hub_record(shared, record)) return 0;
    }
    if (message.size() == rest.size()) break;
    rest = after;
  }
  return 0;
}
