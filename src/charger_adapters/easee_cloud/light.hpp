// The smart-charging light: keeps the charger's smart-charging setting in
// step with the driver's mode (on in Auto and Scheduled, off in Manual). The
// review after each poll starts at most one background task, which sends the
// change over REST and retries on later cycles after a growing back-off.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "charger_adapters/easee_cloud/http.hpp"
#include "charger_adapters/easee_cloud/state.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters::easee {

struct EaseeLightState {
  std::mutex mu;
  std::optional<runtime::JoinHandle<void>> task;
  std::uint64_t confirmed_generation = 0;
  std::optional<ports::UtcTime> confirmed_light_observed_at;
  std::optional<bool> confirmed_on;  // none: unknown
  std::uint32_t failures = 0;
  bool last_attempt_on = false;
  std::optional<ports::MonoTime> last_attempt_at;
  bool task_running = false;
};

// The wait before the next attempt after `failures` attempts in a row.
std::uint64_t light_backoff_s(std::uint32_t failures);

// The review of one poll cycle: the generation to start a light task with,
// or none. Marks the task running when it says to start one. Takes the light
// state's lock, then the observation state's.
std::optional<std::uint64_t> light_review(EaseeLightState& light, EaseeShared& shared, bool wanted);

// One attempt to set the light to `wanted`; finishes on its own.
boost::asio::awaitable<void> light_task(std::uint64_t generation, std::shared_ptr<EaseeShared> shared,
                                        std::shared_ptr<EaseeApi> api,
                                        std::shared_ptr<runtime::AsyncMutex> permit,
                                        std::shared_ptr<EaseeLightState> light, bool wanted);

}  // namespace corvane::charger_adapters::easee
