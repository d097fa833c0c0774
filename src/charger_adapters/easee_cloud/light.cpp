/*
 * Keeps the charger's smart charging light at the wanted setting without getting in the way of
 * other requests. light_review compares the wanted value with what is observed or was last
 * confirmed and, when a change is due, marks a task as running and returns the connection
 * generation. light_task then has to run with that generation: it sends one request when pacing
 * allows and records the result in EaseeLightState. The next review reads that record to decide
 * what to believe and how long to hold off.
 */
#include "charger_adapters/easee_cloud/light.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/structured.hpp"
#include "net/http_client.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters::easee {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = EaseeError::Kind;

constexpr int kMaxPasses = 8;

// The light never causes a login or refresh; it only uses a token that other requests have left
// valid.
bool api_usable(const EaseeApi& api, ports::MonoTime now) {
  return !api.backing_off(now) && api.token() && now < api.token()->expires_at;
}

enum class Attempt { Done, Abandoned };

}  // namespace

// Doubles from one minute: 1 gives 60 s, 2 gives 120 s and 6 gives 1920 s. From 7 on it stays at
// one hour, where doubling would give 3840 s. Zero counts like 1.
std::uint64_t light_backoff_s(std::uint32_t failures) {
  if (failures <= 1) return 60;
  if (failures >= 7) return 3600;
  return 60ull << (failures - 1);
}

std::optional<std::uint64_t> light_review(EaseeLightState& light, EaseeShared& shared, bool wanted) {
  const auto now = shared.clock->now_monotonic();
  // light.mu is taken before state_mu; code that needs both must keep this order or risk a
  // deadlock.
  std::lock_guard light_lock(light.mu);
  bool observed = false;
  bool believed = false;
  std::uint64_t g = 0;
  {
    std::lock_guard state_lock(shared.state_mu);
    const auto& s = shared.state;
    auto mode = s.observations.find(obs::kOpMode);
    if (!s.connected || mode == s.observations.end() || mode->second.generation != s.generation ||
        mode->second.value == "1") {
      return std::nullopt;
    }
    g = mode->second.generation;
    auto lamp = s.observations.find(obs::kSmartCharging);
    if (lamp != s.observations.end() && lamp->second.generation == g) {
      observed = lamp->second.value == "1";
      // A confirmed write outranks the observation only while that observation is the one noted
      // before the write. If "0" was seen at T1 and the light was then switched on, it is believed
      // on until an observation with another time arrives, which then decides.
      const bool stale_belief = !light.confirmed_on || light.confirmed_generation != g ||
                                !light.confirmed_light_observed_at ||
                                *light.confirmed_light_observed_at != lamp->second.observed_at;
      believed = stale_belief ? observed : *light.confirmed_on;
    } else {
      // Without an observation in this generation the light counts as off, unless a write was
      // confirmed in it while there was likewise no observation.
      observed = false;
      believed = (light.confirmed_on && light.confirmed_generation == g && !light.confirmed_light_observed_at)
                     ? *light.confirmed_on
                     : false;
    }
  }
  // Cleared only when the observation itself agrees, not on a confirmation alone, so a light that
  // keeps falling back does not restart the back-off each time.
  if (observed == wanted && believed == wanted) light.last_attempt_at.reset();
  if (believed == wanted || light.task_running) return std::nullopt;
  if (light.last_attempt_at && light.last_attempt_on == wanted &&
      now < *light.last_attempt_at + std::chrono::seconds(light_backoff_s(light.failures))) {
    return std::nullopt;
  }
  // Set under the same lock as the checks, so two reviews cannot both start a task.
  light.task_running = true;
  return g;
}

asio::awaitable<void> light_task(std::uint64_t g, std::shared_ptr<EaseeShared> shared,
                                 std::shared_ptr<EaseeApi> api, std::shared_ptr<runtime::AsyncMutex> permit,
                                 std::shared_ptr<EaseeLightState> light, bool wanted) {
  // Whatever ends the task, the next review may start another.
  struct Running {
    EaseeLightState& light;
    bool finished = false;
    // Once finished is set, the flag must be left alone: the task has released light.mu by then,
    // and a new review may already have set it again for the next task.
    ~Running() {
      if (finished) return;
      std::lock_guard lk(light.mu);
      light.task_running = false;
    }
  } running{*light};

  const std::string path =
      "/api/chargers/" + shared->charger_id + (wanted ? "/commands/smart_charging" : "/settings");
  co_await shared->timer->sleep(1s);
  // Noted before the request goes out, so an observation that arrives during the exchange has a
  // different time and overrides the confirmation.
  std::optional<ports::UtcTime> noted;
  {
    std::lock_guard lk(shared->state_mu);
    auto lamp = shared->state.observations.find(obs::kSmartCharging);
    if (lamp != shared->state.observations.end()) noted = lamp->second.observed_at;
  }

  std::optional<EaseeResult<void>> outcome;
  // Each pass looks at the pacing times under the API lock but sleeps without it, letting other
  // requests through. Those may push the times out again, hence several passes. Running out of
  // them leaves outcome empty, which records no attempt and adds no back-off.
  for (int pass = 0; pass < kMaxPasses && !outcome; ++pass) {
    ports::MonoTime target;
    {
      auto lock = co_await api->mutex().lock();
      if (!api_usable(*api, shared->clock->now_monotonic())) break;
      target = std::max(api->next_request_at(), api->next_write_at());
    }
    const auto now = shared->clock->now_monotonic();
    if (now < target) {
      co_await shared->timer->sleep(target - now);
      continue;
    }
    // Does not queue for the permit: if it is held elsewhere, the light gives way and waits for a
    // later review.
    auto write = permit->try_lock();
    if (!write) break;
    auto lock = co_await api->mutex().lock();
    // The state may have changed while waiting for the lock; the next pass checks again and gives
    // up if the API is still unusable.
    if (!api_usable(*api, shared->clock->now_monotonic())) continue;
    if (auto p = co_await api->pace(true, nullptr); !p) {
      outcome = Err(std::move(p).error());
      break;
    }
    if (!api->token()) {
      // pace has marked an exchange as in flight, but nothing is sent, so the mark is taken back
      // here.
      api->set_in_flight(false);
      outcome = Err(EaseeError(Kind::RequestFailed));
      break;
    }
    net::Request req;
    req.method = "POST";
    req.url = api->base_url() + path;
    req.headers = {{"Authorization", "Bearer " + api->token()->access_token}};
    if (!wanted) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = R"({"smartCharging":false})";
    }
    req.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min<ports::Duration>(shared->timeout, 5s));
    auto sent = co_await api->client().send(std::move(req));
    api->exchange_done(true);
    if (!sent) {
      outcome = Err(EaseeError(Kind::RequestFailed));
    } else {
      const int status = sent->status();
      sent->drop();
      if (status >= 200 && status <= 299) {
        outcome = EaseeResult<void>{};
      } else {
        if (status == 401) api->drop_token();
        outcome = Err(EaseeError::http_status(static_cast<std::uint16_t>(std::clamp(status, 0, 65535))));
      }
    }
  }

  // A task that the adapter let go of ended its request for that reason.
  const bool stopped = co_await runtime::stop_requested();
  // Locked only after the await above, so the mutex is not held across a suspension.
  std::lock_guard lk(light->mu);
  running.finished = true;
  light->task_running = false;
  if (!outcome) co_return;
  // Counts attempts for the same wanted value, successful ones included. A write that was accepted
  // but later contradicted by an observation therefore also waits longer each time. A changed wish
  // or a cleared last attempt starts again at 1.
  light->failures = (light->last_attempt_at && light->last_attempt_on == wanted) ? light->failures + 1 : 1;
  light->last_attempt_on = wanted;
  light->last_attempt_at = shared->clock->now_monotonic();
  if (*outcome) {
    light->confirmed_generation = g;
    light->confirmed_light_observed_at = noted;
    light->confirmed_on = wanted;
  } else if (!stopped) {
    logging::LogContext context{.component = "easee"};
    logging::log_warn(context,
                      fmt::format("Easee smart charging light was not changed ({}); trying again in {} s",
                                  outcome->error().text(), light_backoff_s(light->failures)));
  }
}

}  // namespace corvane::charger_adapters::easee
