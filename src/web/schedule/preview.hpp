// GET /api/schedule/preview: what the charging schedule allows now, when it
// next opens and closes within 72 hours, whether prices are still missing,
// and the 15-minute price slots of that period with the verdict for each.
// It evaluates with the driver's own schedule evaluation, on copies taken
// under the driver lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "driver/neighbours.hpp"
#include "driver/schedule.hpp"
#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::schedule {

inline constexpr std::chrono::seconds kHorizon{259'200};
inline constexpr std::chrono::seconds kSlot{900};

// What the preview works on, copied under the driver lock.
struct PreviewInputs {
  ports::UtcTime now{};
  config::Config config;
  float max_current = 0.0f;               // the station maximum
  std::optional<driver::VrmRates> rates;  // none without a VRM service
};

struct PreviewRate {
  ports::UtcTime start{};  // the slot's end is start + 900 s
  double price = 0.0;
  bool allowed = false;
};

struct SchedulePreview {
  driver::ScheduleEvaluation current;
  std::string currency;
  std::optional<ports::UtcTime> next_start;
  std::optional<ports::UtcTime> next_end;
  ports::UtcTime horizon_end{};
  bool awaiting_prices = false;
  std::vector<PreviewRate> rates;
};

// The preview of the inputs; the zone is looked up once.
SchedulePreview build_preview(const PreviewInputs& in);

// The compact JSON of the answer.
std::string preview_json(const SchedulePreview& preview);

// GET /api/schedule/preview.
boost::asio::awaitable<http::Response> preview(AppState state);

}  // namespace corvane::web::schedule
