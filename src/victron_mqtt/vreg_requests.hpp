// Answering one VREG request of the GX: reads from the latest driver
// snapshot, writes turned into driver commands, and the GX's hold on Auto
// control within one broker session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/result.hpp"
#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "ports/clock.hpp"
#include "victron_mqtt/vreg_codec.hpp"
#include "victron_mqtt/vreg_errors.hpp"

namespace corvane::victron_mqtt {

// The state of one MQTT/VREG broker session that request handling uses.
struct VregSession {
  driver::CommandSender commands;
  config::Config config;                      // the session's copy
  std::shared_ptr<const ports::Clock> clock;  // snapshot ages, acquisition time

  bool control_acquired = false;   // the GX holds Auto control through this session
  bool control_confirmed = false;  // a later snapshot showed the external control active
  bool control_pending = false;    // acquired, not yet confirmed or released
  std::uint64_t acquired_at_poll = 0;
  std::optional<ports::MonoTime> control_since;
  std::uint8_t last_target_mode = 0;

  VregSession(driver::CommandSender commands, config::Config config,
              std::shared_ptr<const ports::Clock> clock)
      : commands(std::move(commands)), config(std::move(config)), clock(std::move(clock)) {}

  bool confirmed() const { return control_acquired && control_confirmed; }
};

// One request as it came from the broker.
struct VregRequest {
  std::string_view topic;
  std::string_view payload;
  std::optional<std::string_view> correlation_data;
};

// The messages to publish, in order, or the refusal. May queue driver
// commands and change the session's control fields also when it refuses.
Result<std::vector<VregMessage>, VregRequestError> handle_vreg_request(VregSession& session,
                                                                       const driver::DriverSnapshot& snapshot,
                                                                       const VregRequest& request);

// Ends the GX's hold: clears the control fields and, when control was
// acquired, queues StopExternalControl (a closed queue is ignored).
void release_gx_control(VregSession& session);

// The longest vregnotify payload: 64 ids.
inline constexpr std::size_t kMaxNotifyIds = 64;

}  // namespace corvane::victron_mqtt
