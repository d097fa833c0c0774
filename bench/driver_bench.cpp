// The charging driver's share of one poll, without any I/O: the whole poll
// cycle over a fake charger that answers at once (intake, decision, the
// write, the session accounting with its pricing, the end-of-poll snapshot),
// building and publishing a snapshot, and reading one the way the GX-facing
// services and the web do.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "driver/construction.hpp"
#include "driver/evcs_auto/auto_controller.hpp"
#include "driver/evcs_auto/overload.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/cost.hpp"
#include "driver/runtime_poll/poll_cycle.hpp"
#include "driver/schedule.hpp"
#include "support/async.hpp"
#include "support/fake_charger.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_site_provider.hpp"

namespace {

namespace asio = boost::asio;
namespace driver = corvane::driver;
namespace ports = corvane::ports;
namespace testing = corvane::testing;
using namespace std::chrono_literals;

class Factory final : public driver::AdapterFactoryPort {
 public:
  std::shared_ptr<testing::FakeCharger> charger;
  ports::ChargerCapabilities capabilities_for(const corvane::config::Config&) const override {
    return charger->caps;
  }
  corvane::AppResult<ports::SharedChargerPort> build(const corvane::config::Config&,
                                                     std::shared_ptr<const ports::Clock>) override {
    return ports::SharedChargerPort(charger);
  }
};

// A driver in Manual mode with a vehicle charging at 16 A on three phases,
// a valid GX site reading and a session open, priced in Europe/Amsterdam.
struct ChargingDriver {
  asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::FakeCharger> charger = std::make_shared<testing::FakeCharger>(clock);
  std::shared_ptr<testing::FakeSiteProvider> site = std::make_shared<testing::FakeSiteProvider>();
  std::optional<driver::BuiltDriver> built;
  ports::UtcTime wall;
  double meter = 1000.0;

  ChargingDriver() {
    corvane::config::Config config;
    config.timezone = "Europe/Amsterdam";
    driver::DriverSeed seed;
    seed.start_stop = true;
    seed.set_current = 16.0f;
    driver::DriverPorts p;
    p.clock = clock;
    p.timer = clock;
    auto factory = std::make_shared<Factory>();
    factory->charger = charger;
    p.adapter_factory = factory;
    p.site_provider = site;
    built.emplace(driver::make_driver(config, seed, std::move(p)));
    (*built->handle->try_lock())->adapter = charger;

    charger->identity = ports::ChargerIdentity{"Eve Single Pro", "ACE0001", "6.4.0"};
    auto& t = charger->telemetry;
    t.voltages_v = {230.0, 231.0, 229.0};
    t.currents_a = {16.0, 16.0, 16.0};
    t.phase_powers_w = {3680.0, 3696.0, 3664.0};
    t.power_w = 11040.0;
    t.active_phases = 3;
    t.per_phase_complete = true;
    t.status_raw = "C2";
    driver::GxSiteSnapshot s;
    s.pv_total_w = 6000;
    s.consumption_total_w = 800;
    s.grid_total_w = 5840;
    s.battery_soc_percent = 80;
    s.connected = true;
    s.freshness = driver::kSiteValid;
    site->reading = s;
    wall = clock->now_utc();
    poll();  // opens the session
  }

  // One poll 2 s after the last, with 6 Wh more on the meter. The wall clock
  // stays in one price slot so that the session's size does not grow.
  void poll() {
    clock->advance(2s);
    clock->set_utc(wall);
    meter += 0.006;
    charger->set_fresh_telemetry(2);
    charger->telemetry.energy_kwh = meter;
    driver::PollInputs in;
    in.driver = built->handle;
    {
      auto rt = *built->handle->try_lock();
      in.revision = driver::current_revision(*rt);
      in.revision_counter = rt->revision;
      in.poll_start = clock->now_monotonic();
    }
    in.telemetry = charger->telemetry;
    in.site = site->reading;
    in.link_health = ports::LinkHealth::Healthy;
    testing::run_sync(io, driver::run_poll_cycle(std::move(in)));
    charger->writes.clear();
  }
};

void BM_PollCycle(benchmark::State& state) {
  ChargingDriver d;
  for (auto _ : state) d.poll();
  auto rt = *d.built->handle->try_lock();
  if (!rt->current_session) state.SkipWithError("no session open");
}
BENCHMARK(BM_PollCycle);

// The schedule's share of a poll in Scheduled mode: Europe/Amsterdam, eight
// windows (one overnight), a week of 15-minute rates and the home-battery
// condition. The rates answer a slot without copying, as a rate service does.
class WeekOfRates final : public driver::VrmRatesProvider {
 public:
  driver::VrmRates value;
  driver::VrmRates rates() const override { return value; }
  bool rates_connected() const override { return value.connected; }
  std::optional<double> slot_rate(std::int64_t slot) const override {
    auto it = value.rates.find(slot);
    if (it == value.rates.end()) return std::nullopt;
    return it->second;
  }
};

corvane::config::ScheduleItem window(const char* start, const char* end, std::vector<std::uint8_t> days) {
  corvane::config::ScheduleItem item;
  item.active = true;
  item.start_time = start;
  item.end_time = end;
  item.days = std::move(days);
  return item;
}

void BM_PollCycleScheduled(benchmark::State& state) {
  ChargingDriver d;
  auto rates = std::make_shared<WeekOfRates>();
  rates->value.connected = true;
  const auto now = std::chrono::floor<std::chrono::seconds>(d.wall).time_since_epoch().count();
  const auto first = now - now % 900 - 3 * 86400;
  for (int i = 0; i < 7 * 96; ++i) rates->value.rates[first + 900 * i] = 0.10 + 0.001 * (i % 50);
  {
    auto rt = *d.built->handle->try_lock();
    rt->mode = corvane::persistence::ChargingMode::Scheduled;
    auto& items = rt->config.schedule.items;
    items = {window("06:00", "07:00", {0, 1}), window("09:00", "10:00", {5}),
             window("23:00", "05:00", {}),  // overnight
             window("13:00", "14:00", {2}),    window("15:00", "16:00", {3}),
             window("17:00", "18:00", {4}),    window("19:00", "20:00", {6}),
             window("00:00", "23:59", {})};
    items.back().max_price_per_kwh = 0.30;
    items.back().min_battery_soc = 50.0;
    rt->vrm = rates;
  }
  d.poll();
  for (auto _ : state) d.poll();
  auto rt = *d.built->handle->try_lock();
  if (rt->schedule_state != 1 || rt->applied_current <= 0.0f)
    state.SkipWithError("the schedule did not allow charging");
}
BENCHMARK(BM_PollCycleScheduled);

// The schedule evaluation alone, as the poll makes it.
void BM_EvaluateScheduleNow(benchmark::State& state) {
  ChargingDriver d;
  auto rt = *d.built->handle->try_lock();
  auto& items = rt->config.schedule.items;
  for (int i = 0; i < 7; ++i) items.push_back(window("01:00", "02:00", {static_cast<std::uint8_t>(i)}));
  items.push_back(window("22:00", "07:00", {}));
  for (auto _ : state) {
    auto e = driver::evaluate_schedule_now(*rt);
    benchmark::DoNotOptimize(e.current);
  }
}
BENCHMARK(BM_EvaluateScheduleNow);

void BM_SnapshotBuildAndPublish(benchmark::State& state) {
  ChargingDriver d;
  auto rt = *d.built->handle->try_lock();
  for (auto _ : state) driver::publish_driver_snapshot(*rt);
}
BENCHMARK(BM_SnapshotBuildAndPublish);

// What every EVCS register read and status request does: take a reference
// to the latest snapshot and read from it.
void BM_SnapshotRead(benchmark::State& state) {
  ChargingDriver d;
  auto rx = d.built->endpoints.snapshots;
  for (auto _ : state) {
    auto s = rx.borrow();
    benchmark::DoNotOptimize(s->status);
    benchmark::DoNotOptimize(s->ac_power);
  }
}
BENCHMARK(BM_SnapshotRead);

// The Auto controller's share of one poll with every decision active: Auto
// charging of the battery kind (a regulation pass each poll), the overload
// supervision per phase on the AC input, the inverter-temperature limit,
// the feed-in detection and the single_or_three_phase timers, followed by
// the protection step and the flush of the deferred lines.
void BM_AutoControllerPass(benchmark::State& state) {
  ChargingDriver d;
  auto rt = *d.built->handle->try_lock();
  auto& cfg = rt->config;
  cfg.evcs.auto_mode_type = corvane::config::AutoModeType::BatteryPowered;
  cfg.evcs.auto_mode.feed_in_detection = true;
  cfg.evcs.overload.overload_protection = true;
  cfg.evcs.overload.inverter_temperature_protection = true;
  cfg.evcs.overload.input_current_limit_a = 40.0f;
  cfg.evcs.phase_switch.multiple_relay_charging = true;
  cfg.evcs.phase_switch.auto_mode_phase = corvane::config::PhaseMode::SingleOrThreePhase;
  rt->mode = corvane::persistence::ChargingMode::Auto;
  rt->start_stop = true;
  rt->position = 1;
  rt->applied_phases = driver::AppliedPhases::One;
  rt->auto_controller.auto_ready = true;
  rt->auto_controller.ev_power_w = 5000.0;
  driver::GxSiteSnapshot s;
  s.freshness = driver::kSiteValid;
  s.connected = true;
  s.on_grid = true;
  s.active_input_source = 0;
  s.pv_on_grid_w = 6000;
  s.pv_on_grid_seen = true;
  s.consumption_total_w = 800;
  s.grid_l1_w = s.grid_l2_w = s.grid_l3_w = -700;
  s.grid_total_w = -2100;
  s.battery_power_w = 1500;
  s.battery_soc_percent = 95;
  rt->site = s;
  std::uint64_t messages = 0;
  auto pass = [&] {
    d.clock->advance(200ms);
    rt->site->message_counter = ++messages;
    const auto protection = driver::build_protection_inputs(*rt);
    driver::run_overload_restart_window(*rt, protection);
    driver::run_feed_in_detection(*rt, protection.now);
    const auto in = driver::build_auto_inputs(*rt, protection.now);
    const float current = driver::run_auto_controller(*rt, in, protection);
    driver::run_auto_phase_count(*rt, protection.now);
    benchmark::DoNotOptimize(driver::protect_charging_current(*rt, protection, current));
    driver::flush_deferred_logs(*rt);
  };
  pass();  // starts charging
  for (auto _ : state) pass();
  if (rt->auto_controller.state != driver::AutoState::Charging) state.SkipWithError("not charging");
}
BENCHMARK(BM_AutoControllerPass);

void BM_SlotKey(benchmark::State& state) {
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto key = driver::slot_key("Europe/Amsterdam", t);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_SlotKey);

}  // namespace
