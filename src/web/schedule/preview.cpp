/*
 * Works out what the schedule allows now and over the next 72 hours. preview() gathers the inputs,
 * build_preview() evaluates them at single instants through one Evaluator, and preview_json()
 * turns the result into text. After the inputs have arrived nothing waits any more, so every
 * verdict in an answer rests on the same configuration, prices and clock reading.
 */
#include "web/schedule/preview.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/rfc3339.hpp"
#include "driver/access.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::schedule {

namespace {

using nlohmann::ordered_json;

std::int64_t unix_seconds(ports::UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// JSON has no NaN or infinity, so such a value becomes null.
ordered_json number(double v) {
  return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr);
}

ordered_json optional_number(const std::optional<double>& v) {
  return v ? number(*v) : ordered_json(nullptr);
}

ordered_json optional_time(const std::optional<ports::UtcTime>& t) {
  return t ? ordered_json(core::format_utc_datetime(*t)) : ordered_json(nullptr);
}

// Evaluations at any instant with the zone looked up once.
class Evaluator {
 public:
  explicit Evaluator(const PreviewInputs& in) : in_(in), zone_(in.config.timezone) {}

  driver::ScheduleEvaluation at(ports::UtcTime t) const {
    return driver::evaluate_schedule(zone_.local(t), in_.config,
                                     driver::slot_price(in_.rates, driver::price_slot_key(t)),
                                     in_.max_current);
  }

 private:
  // Only a reference: the inputs must outlive the evaluator.
  const PreviewInputs& in_;
  driver::ScheduleZone zone_;
};

}  // namespace

SchedulePreview build_preview(const PreviewInputs& in) {
  const Evaluator eval(in);
  SchedulePreview out;
  out.current = eval.at(in.now);
  out.currency = in.config.pricing.currency_symbol;
  out.horizon_end = in.now + kHorizon;
  // Already open: the start is now itself, not a whole minute, and the loop below only has to find
  // the closing.
  if (out.current.allowed) out.next_start = in.now;
  out.awaiting_prices = out.current.reason == driver::ScheduleReason::PriceUnavailable;

  using std::chrono::minutes;
  // Tries the whole minutes after now: with now at 10:07:30 the first is 10:08:00. A change
  // between two minutes is therefore reported at the later one. horizon_end itself is excluded,
  // which makes at most 4,320 evaluations.
  for (ports::UtcTime cursor = std::chrono::floor<minutes>(in.now) + minutes(1); cursor < out.horizon_end;
       cursor += minutes(1)) {
    const auto d = eval.at(cursor);
    if (d.reason == driver::ScheduleReason::PriceUnavailable) out.awaiting_prices = true;
    if (d.allowed && !out.next_start) out.next_start = cursor;
    // The first closed minute after a start ends the search, so awaiting_prices does not cover the
    // minutes after it. If none comes before the horizon, next_end stays empty.
    if (!d.allowed && out.next_start) {
      out.next_end = cursor;
      break;
    }
  }

  if (in.rates && in.rates->connected) {
    // Starting from the slot key of now keeps the slot already under way in the list, although it
    // began earlier.
    const std::int64_t first = driver::price_slot_key(in.now);
    const std::int64_t horizon = unix_seconds(out.horizon_end);
    for (auto it = in.rates->rates.lower_bound(first); it != in.rates->rates.end() && it->first < horizon;
         ++it) {
      if (!std::isfinite(it->second)) continue;
      const ports::UtcTime start{std::chrono::seconds(it->first)};
      // The verdict at the slot's first instant stands for the whole slot: if the schedule opens
      // at 10:05, the 10:00 slot is still listed as not allowed.
      out.rates.push_back(PreviewRate{start, it->second, eval.at(start).allowed});
    }
  }
  return out;
}

std::string preview_json(const SchedulePreview& p) {
  ordered_json current = ordered_json::object();
  const auto& c = p.current;
  current["window_index"] = c.window_index ? ordered_json(*c.window_index) : ordered_json(nullptr);
  current["allowed"] = c.allowed;
  current["max_current"] = number(static_cast<double>(c.current));
  current["reason"] = std::string(driver::to_string(c.reason));
  // Null means that no price was available; a price of 0 is written as 0.
  current["current_price"] = c.price_available ? number(c.price) : ordered_json(nullptr);
  current["max_price_per_kwh"] = optional_number(c.max_price_per_kwh);
  current["min_battery_soc"] = optional_number(c.min_battery_soc);

  ordered_json rates = ordered_json::array();
  for (const auto& r : p.rates) {
    ordered_json o = ordered_json::object();
    o["start"] = core::format_utc_datetime(r.start);
    o["end"] = core::format_utc_datetime(r.start + kSlot);
    o["price"] = number(r.price);
    o["allowed"] = r.allowed;
    rates.push_back(std::move(o));
  }

  ordered_json doc = ordered_json::object();
  doc["current"] = std::move(current);
  doc["currency"] = p.currency;
  doc["next_start"] = optional_time(p.next_start);
  doc["next_end"] = optional_time(p.next_end);
  doc["horizon_end"] = core::format_utc_datetime(p.horizon_end);
  doc["awaiting_prices"] = p.awaiting_prices;
  doc["rates"] = std::move(rates);
  return http::compact_json(doc);
}

boost::asio::awaitable<http::Response> preview(AppState state) {
  PreviewInputs in;
  if (state.driver) {
    auto got = co_await driver::schedule_preview_inputs(state.driver);
    in.now = got.now;
    in.config = std::move(got.config);
    in.max_current = got.max_current;
    in.rates = std::move(got.rates);
  } else {
    // Without a driver the other inputs keep their defaults: a default configuration, a maximum of
    // 0 and no rates.
    in.now = ports::SystemClock::shared()->now_utc();
  }
  co_return http::json_text_response(200, preview_json(build_preview(in)));
}

}  // namespace corvane::web::schedule
