// GET /api/sessions and GET /api/schedule/preview, through a real driver
// handle where they read the driver, and the preview's evaluation over the
// copied inputs in a real time zone.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/rfc3339.hpp"
#include "driver/construction.hpp"
#include "driver/runtime.hpp"
#include "web/schedule/preview.hpp"
#include "web/sessions/sessions.hpp"
#include "web_support.hpp"

namespace corvane::web {
namespace {

using nlohmann::json;
using testing::run_sync;

// A bad literal records a test failure but does not stop the test: the expectation is non-fatal,
// so the default time stands in for the missing value.
ports::UtcTime utc(const char* text) {
  auto t = core::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(ports::UtcTime{});
}

// The Unix seconds of a slot start.
std::int64_t utc_slot(const char* text) {
  // Rounds down to whole seconds, the form in which the rates map is keyed, so a fraction in the
  // text is dropped.
  return std::chrono::floor<std::chrono::seconds>(utc(text)).time_since_epoch().count();
}

// Hands out a copy of a value the test fills in beforehand, so a test decides exactly which slots
// have a price.
class FakeVrm final : public driver::VrmRatesProvider {
 public:
  driver::VrmRates value;
  driver::VrmRates rates() const override { return value; }
};

// A driver built on a fake clock, not started, and the handlers' state.
struct DriverFixture {
  testing::WebFixture web;
  // Edit this before the first call of state() or runtime(): the driver is built from it once and
  // not rebuilt.
  config::Config config = config::Config::default_config();
  // Stays null unless a test sets it, and is then passed to the driver as null. Like the config,
  // it has to be set before the driver is built.
  std::shared_ptr<FakeVrm> vrm;
  std::optional<driver::BuiltDriver> built;

  // Builds the driver on the first call and reuses it afterwards, so changes made through
  // runtime() are still there when a handler gets a later state.
  AppState state() {
    if (!built) {
      driver::DriverPorts ports;
      // One object serves as clock and timer, so both follow the same fake time.
      ports.clock = web.clock;
      ports.timer = web.clock;
      ports.vrm = vrm;
      built.emplace(driver::make_driver(config, driver::DriverSeed{}, std::move(ports)));
    }
    auto s = web.state();
    s.driver = built->handle;
    return s;
  }

  driver::DriverRuntime& runtime() {
    // Called only for its effect of building the driver; the returned state is dropped.
    state();
    auto lock = built->handle->try_lock();
    EXPECT_TRUE(lock);
    return **lock;  // the lock guard goes; the tests run on one thread
  }

  // Runs the handler's coroutine on the fixture's context and parses the body. The json type sorts
  // object keys, so the dump() texts compared below are alphabetical and say nothing about the
  // order in the response.
  json get(boost::asio::awaitable<http::Response> call) {
    auto r = run_sync(web.ctx, std::move(call));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    return json::parse(r.body);
  }
};

// Splits the energy evenly between PV and grid, so 7.5 kWh gives 3.75 each. The power figures are
// fixed and not derived from energy or duration; saved_cost is left unset.
session::CompletedSessionRecord record(const char* id, const char* start, const char* end, double kwh,
                                       std::optional<double> cost) {
  session::CompletedSessionRecord r;
  r.id = id;
  r.start_time = utc(start);
  r.end_time = utc(end);
  r.energy_delivered_kwh = kwh;
  r.pv_energy_delivered_kwh = kwh / 2;
  r.grid_energy_delivered_kwh = kwh / 2;
  r.cost = cost;
  r.peak_power_w = 7400.0;
  r.average_power_w = 3700.0;
  r.price_source = "static";
  return r;
}

TEST(SessionsList, AnEmptyListHasNullTotals) {
  // Without sessions the energy sums are 0.0, but costs and the first start are null: nothing
  // known is kept apart from a cost of zero.
  EXPECT_EQ(
      sessions::sessions_json(sessions::sessions_view({}, "")),
      "{\"sessions\":[],\"totals\":{\"count\":0,\"energy_kwh\":0.0,\"pv_energy_kwh\":0.0,"
      "\"grid_energy_kwh\":0.0,\"cost\":null,\"saved_cost\":null,\"first_start\":null},\"currency\":\"\"}");
}

TEST(SessionsList, NewestFirstWithTotalsFromTheDriver) {
  DriverFixture f;
  f.config.pricing.currency_symbol = "CHF";
  auto& rt = f.runtime();
  // Kept in end order; the last one started earliest.
  rt.session_history.sessions = {
      record("a", "2025-04-12T10:00:00Z", "2025-04-12T11:00:00Z", 5.0, std::nullopt),
      record("b", "2025-04-12T12:00:00.250Z", "2025-04-12T13:00:00Z", 7.5, 1.2),
      record("c", "2025-04-11T09:00:00Z", "2025-04-12T14:00:00Z", 2.5, std::nullopt),
  };
  // JSON has no NaN, so this value is expected as null both in the row and in the total.
  rt.session_history.sessions[1].saved_cost = std::nan("");
  rt.session_history.sessions[1].energy_estimated = true;  // a charger without an energy meter
  const auto doc = f.get(sessions::list(f.state()));

  ASSERT_EQ(doc["sessions"].size(), 3u);
  // Newest means last in the history, not latest started: "c" began a day before the others but
  // ended last, so it leads.
  EXPECT_EQ(doc["sessions"][0]["id"], "c");
  EXPECT_EQ(doc["sessions"][2]["id"], "a");
  const auto& b = doc["sessions"][1];
  EXPECT_EQ(
      b.dump(),
      "{\"average_power_w\":3700.0,\"cost\":1.2,\"end_time\":\"2025-04-12T13:00:00Z\","
      "\"energy_delivered_kwh\":7.5,\"energy_estimated\":true,\"grid_energy_delivered_kwh\":3.75,"
      "\"id\":\"b\",\"peak_power_w\":7400.0,\"price_source\":\"static\",\"pv_energy_delivered_kwh\":3.75,"
      "\"saved_cost\":null,"
      "\"start_time\":\"2025-04-12T12:00:00.250Z\"}");
  // Energy adds up to 5.0 + 7.5 + 2.5 = 15.0. Only "b" has a cost, so the total is its 1.2. The
  // first start is the earliest one, from "c", and not that of the last row.
  EXPECT_EQ(doc["totals"].dump(),
            "{\"cost\":1.2,\"count\":3,\"energy_kwh\":15.0,\"first_start\":\"2025-04-11T09:00:00Z\","
            "\"grid_energy_kwh\":7.5,\"pv_energy_kwh\":7.5,\"saved_cost\":null}");
  EXPECT_EQ(doc["currency"], "CHF");
}

TEST(SessionsList, KeepsTheKeyOrder) {
  // Compares the raw text, because parsing it would sort the keys and hide a change of order.
  const auto text = sessions::sessions_json(
      sessions::sessions_view({record("a", "2025-04-12T10:00:00Z", "2025-04-12T11:00:00Z", 1.0, 0.5)}, "€"));
  EXPECT_EQ(
      text,
      "{\"sessions\":[{\"id\":\"a\",\"start_time\":\"2025-04-12T10:00:00Z\",\"end_time\":\"2025-04-12T11:00:"
      "00Z\","
      "\"energy_delivered_kwh\":1.0,\"pv_energy_delivered_kwh\":0.5,\"grid_energy_delivered_kwh\":0.5,"
      "\"cost\":0.5,\"saved_cost\":null,\"peak_power_w\":7400.0,\"average_power_w\":3700.0,"
      "\"price_source\":\"static\",\"energy_estimated\":false}],\"totals\":{\"count\":1,\"energy_kwh\":1.0,"
      "\"pv_energy_kwh\":0.5,\"grid_energy_kwh\":0.5,\"cost\":0.5,\"saved_cost\":null,\"first_start\":\"2025-"
      "04-12T10:00:00Z\"},"
      "\"currency\":\"€\"}");
}

// The preview in Europe/Amsterdam (UTC+2 in May); 2024-05-01 is a Wednesday.
struct Preview {
  schedule::PreviewInputs in;

  // The station allows 32 and the configuration 16; a window without its own limit is expected to
  // yield 16.
  explicit Preview(const char* now) {
    in.now = utc(now);
    in.config = config::Config::default_config();
    in.config.timezone = "Europe/Amsterdam";
    in.config.controls.max_set_current = 16.0f;
    in.max_current = 32.0f;
  }

  // The times are local to the configured zone. The returned reference points into the vector, so
  // use it before adding another item, which may move the elements.
  config::ScheduleItem& item(const char* start, const char* end,
                             std::optional<double> max_price = std::nullopt) {
    config::ScheduleItem i;
    i.active = true;
    i.start_time = start;
    i.end_time = end;
    i.max_price_per_kwh = max_price;
    in.config.schedule.items.push_back(i);
    return in.config.schedule.items.back();
  }

  // Prices for [from, to) every 15 minutes.
  void prices(const char* from, const char* to, double price) {
    // The rates stay absent until the first call, which is how a test gets a preview without VRM;
    // later calls add to or overwrite slots.
    if (!in.rates) in.rates = driver::VrmRates{};
    in.rates->connected = true;
    for (auto s = utc_slot(from); s < utc_slot(to); s += 900) in.rates->rates[s] = price;
  }

  // Evaluates the inputs afresh each time, so a test can change them and run again.
  json run() const { return json::parse(schedule::preview_json(schedule::build_preview(in))); }
};

TEST(SchedulePreview, NoItems) {
  // The horizon is exactly 72 hours after now, fraction included. With no item there is no price
  // to wait for.
  Preview p("2024-05-01T12:00:30.5Z");
  EXPECT_EQ(schedule::preview_json(schedule::build_preview(p.in)),
            "{\"current\":{\"window_index\":null,\"allowed\":false,\"max_current\":0.0,\"reason\":\"outside_"
            "window\","
            "\"current_price\":null,\"max_price_per_kwh\":null,\"min_battery_soc\":null},\"currency\":\"€\","
            "\"next_start\":null,\"next_end\":null,\"horizon_end\":\"2024-05-04T12:00:30.500Z\","
            "\"awaiting_prices\":false,\"rates\":[]}");
}

TEST(SchedulePreview, AllowedNowUntilSixInTheEvening) {
  Preview p("2024-05-01T12:00:30.5Z");  // 14:00:30 local
  p.item("08:00", "18:00");
  const auto doc = p.run();
  EXPECT_EQ(doc["current"]["reason"], "time_window");
  EXPECT_EQ(doc["current"]["window_index"], 0);
  EXPECT_EQ(doc["current"]["max_current"], 16.0);
  // The window is already open, so the start is now itself, not 08:00 or the next full minute.
  EXPECT_EQ(doc["next_start"], "2024-05-01T12:00:30.500Z");
  EXPECT_EQ(doc["next_end"], "2024-05-01T16:00:00Z");
  EXPECT_EQ(doc["awaiting_prices"], false);
}

TEST(SchedulePreview, AWindowOpeningAtTenInTheEvening) {
  Preview p("2024-05-01T12:00:30.5Z");
  p.item("22:00", "23:30");
  const auto doc = p.run();
  EXPECT_EQ(doc["current"]["allowed"], false);
  // 22:00 local is 20:00 UTC in summer time.
  EXPECT_EQ(doc["next_start"], "2024-05-01T20:00:00Z");
  EXPECT_EQ(doc["next_end"], "2024-05-01T21:30:00Z");
}

TEST(SchedulePreview, APriceWindowWithoutVrmAwaitsPrices) {
  Preview p("2024-05-01T12:00:00Z");
  // Now is 14:00 local, inside the window, so only the missing price keeps it from being allowed.
  p.item("13:00", "16:00", 0.25);
  const auto doc = p.run();
  EXPECT_EQ(doc["current"]["reason"], "price_unavailable");
  EXPECT_EQ(doc["current"]["allowed"], false);
  EXPECT_EQ(doc["current"]["max_price_per_kwh"], 0.25);
  EXPECT_EQ(doc["awaiting_prices"], true);
  EXPECT_EQ(doc["next_start"], nullptr);
  EXPECT_EQ(doc["rates"], json::array());
}

TEST(SchedulePreview, LaterMinutesWithoutPricesSetAwaiting) {
  Preview p("2024-05-01T12:00:00Z");
  p.prices("2024-05-01T12:00:00Z", "2024-05-02T12:00:00Z", 0.10);
  // Thursday 19:00-21:00 local, after the last known price.
  p.item("19:00", "21:00", 0.30).days = {3};
  // Day 3 is Thursday, so days count from Monday as 0. The window is 17:00 to 19:00 UTC on 2 May,
  // while the last price slot starts at 11:45 UTC that day.
  const auto doc = p.run();
  EXPECT_EQ(doc["current"]["reason"], "outside_window");
  // The current price is reported even when no window applies.
  EXPECT_EQ(doc["current"]["current_price"], 0.10);
  EXPECT_EQ(doc["awaiting_prices"], true);
  EXPECT_EQ(doc["next_start"], nullptr);
  EXPECT_EQ(doc["rates"].size(), 96u);

  // With prices there the window opens; the price decides minute by minute.
  p.prices("2024-05-02T12:00:00Z", "2024-05-02T18:00:00Z", 0.20);
  // 0.40 is above the limit of 0.30, which closes the window at 19:30 local.
  p.in.rates->rates[utc_slot("2024-05-02T17:30:00Z")] = 0.40;
  const auto priced = p.run();
  // False although 18:00 to 19:00 UTC is still unpriced: the allowed stretch has already ended at
  // 17:30 on a known price.
  EXPECT_EQ(priced["awaiting_prices"], false);
  EXPECT_EQ(priced["next_start"], "2024-05-02T17:00:00Z");
  EXPECT_EQ(priced["next_end"], "2024-05-02T17:30:00Z");
}

TEST(SchedulePreview, RatesFromTheSlotOfNowAndTheScanFromTheNextMinute) {
  Preview p("2024-05-01T10:07:30Z");  // 12:07:30 local
  p.prices("2024-05-01T09:45:00Z", "2024-05-04T10:15:00Z", 0.10);
  // Must follow the prices() call, which would otherwise overwrite this slot.
  p.in.rates->rates[utc_slot("2024-05-01T11:00:00Z")] = std::nan("");
  p.item("12:08", "13:15", 0.15);
  const auto doc = p.run();
  EXPECT_EQ(doc["horizon_end"], "2024-05-04T10:07:30Z");
  // Now is 30 seconds before the window opens, so the very next minute is the start.
  EXPECT_EQ(doc["next_start"], "2024-05-01T10:08:00Z");
  // The slot without a finite price stops the window.
  EXPECT_EQ(doc["next_end"], "2024-05-01T11:00:00Z");
  EXPECT_EQ(doc["awaiting_prices"], true);
  const auto& rates = doc["rates"];
  // 72 hours of four slots plus the one at the horizon make 289; the NaN slot leaves 288. The
  // 09:45 slot is over and left out.
  ASSERT_EQ(rates.size(), 288u);  // 10:00 today up to 10:00 in three days, less the unpriced slot
  // The window opens at 12:08 local, within this slot, but the slot starts at 12:00 and is
  // expected as not allowed.
  EXPECT_EQ(rates[0].dump(),
            R"({"allowed":false,"end":"2024-05-01T10:15:00Z","price":0.1,"start":"2024-05-01T10:00:00Z"})");
  // Index 4 would be 11:00, but that slot is skipped, so the list has a gap.
  EXPECT_EQ(rates[4]["start"], "2024-05-01T11:15:00Z");
  EXPECT_EQ(rates[4]["allowed"], false);  // 13:15 local, the window's end
  EXPECT_EQ(rates[1]["allowed"], true);
  EXPECT_EQ(rates.back()["start"], "2024-05-04T10:00:00Z");
}

TEST(SchedulePreview, ThroughTheDriverWithItsStationMaximumAndVrm) {
  DriverFixture f;  // the fake clock stands at 2024-05-01T12:00:00Z
  f.config.timezone = "Europe/Amsterdam";
  f.config.controls.max_set_current = 16.0f;
  f.vrm = std::make_shared<FakeVrm>();
  f.vrm->value.connected = true;
  // The key is 2024-05-01T12:00:00Z, the slot that starts at the fake clock's now.
  f.vrm->value.rates[1714564800] = 0.12;
  config::ScheduleItem i;
  i.active = true;
  i.start_time = "13:00";
  i.end_time = "15:00";
  // The window's own limit is below both 16 and 32, so 10 is the expected current.
  i.max_current = 10.0f;
  i.max_price_per_kwh = 0.2;
  i.min_battery_soc = 40.0;
  f.config.schedule.items.push_back(i);
  // This call builds the driver, so it has to come after the config and VRM edits above.
  f.runtime().max_current = 32.0f;
  const auto doc = f.get(schedule::preview(f.state()));
  EXPECT_EQ(doc["current"].dump(),
            R"({"allowed":true,"current_price":0.12,"max_current":10.0,"max_price_per_kwh":0.2,)"
            R"("min_battery_soc":40.0,"reason":"price_allowed","window_index":0})");
  EXPECT_EQ(doc["next_start"], "2024-05-01T12:00:00Z");
  EXPECT_EQ(doc["next_end"], "2024-05-01T12:15:00Z");  // the next slot has no price
  ASSERT_EQ(doc["rates"].size(), 1u);
  EXPECT_EQ(doc["rates"][0]["allowed"], true);
}

}  // namespace
}  // namespace corvane::web
