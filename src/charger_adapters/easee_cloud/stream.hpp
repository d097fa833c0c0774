// The Easee event stream: one long-running task per adapter that checks the
// charger over REST, opens the vendor's SignalR charger hub (JSON protocol
// over a WebSocket), subscribes with the current state and applies every
// observation and command response the hub pushes. Reconnects after every
// failure with a jittered, doubling back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "charger_adapters/easee_cloud/http.hpp"
#include "charger_adapters/easee_cloud/state.hpp"

namespace corvane::charger_adapters::easee {

inline constexpr std::string_view kEaseeStreamTarget = "corvane::charger_adapters::easee_cloud::stream";
inline constexpr std::size_t kHubBufferCap = 1024 * 1024;
inline constexpr std::string_view kHubHandshake = "{\"protocol\":\"json\",\"version\":1}\x1e";
inline constexpr std::string_view kHubPing = "{\"type\":6}\x1e";

// Cuts hub records (each ended by 0x1E) out of the received text. A message
// is parsed whole before any of its records is handed out.
class HubRecordBuffer {
 public:
  // The complete records this text ends, parsed; Malformed when the buffer
  // would grow past 1 MiB or a record is not JSON.
  EaseeResult<std::vector<nlohmann::json>> feed(std::string_view text);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// The subscription record for `charger_id`, 0x1E included.
std::string hub_subscription(std::string_view charger_id);

// The WebSocket URL of the hub with its connection token.
std::string hub_websocket_url(std::string_view hub_url, std::string_view connection_token);

// The product code and model text of a configured model.
std::uint64_t easee_product_code(config::EaseeModel model);
std::string_view easee_model_text(config::EaseeModel model);

// Handles one record received after the handshake response: applies
// observations, records command responses, wakes the waiters. An error ends
// the connection.
EaseeResult<void> handle_hub_record(EaseeShared& shared, const nlohmann::json& record);

// One connection from the REST checks to its end: why it ended.
boost::asio::awaitable<EaseeError> run_stream(EaseeShared& shared, EaseeApi& api);

// The stream task; never returns on its own. `jitter` gives 0 or 1 s per
// wait (a random bit when empty).
boost::asio::awaitable<void> stream_task(std::shared_ptr<EaseeShared> shared, std::shared_ptr<EaseeApi> api,
                                         std::function<std::uint64_t()> jitter = {});

}  // namespace corvane::charger_adapters::easee
