// The MQTT/VREG notification step: one evaluation of every followed id
// against the latest driver snapshot, with 4 ids (the default set) and with
// 64 (the most the GX can make the station follow: every supported id, the
// rest unsupported). "unchanged" is the steady state (nothing published);
// "changed" publishes every id (the step after a reconnect).
#include <array>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/rfc3339.hpp"
#include "driver/commands.hpp"
#include "support/fake_clock.hpp"
#include "victron_mqtt/vreg_notify.hpp"

namespace {

using namespace corvane;
using namespace corvane::victron_mqtt;

// Times queue_live_state_notifications over one fixed snapshot, both when nothing has changed and
// when everything must be sent. Each benchmark builds a fresh Rig, whose constructor fills the
// snapshot and requests ids until the benchmark's argument is reached; the steps then share that
// Rig's session, state and publisher. What state.last_published holds makes the difference: one
// benchmark fills it before timing, the other empties it in each pass.
constexpr std::array<std::uint16_t, 46> kSupported = {
    0x0082, 0x0100, 0x0102, 0x010A, 0x010C, 0xE350, 0xE351, 0xE352, 0xE354, 0xE356, 0xE35C, 0xE36E,
    0xE36F, 0xE373, 0xE399, 0xE3A5, 0xE3A6, 0xE3B4, 0xE3B5, 0xE3B6, 0xE3B7, 0xE3B8, 0xE3B9, 0xE3BA,
    0xE3BB, 0xE3BD, 0xE3BE, 0xE3BF, 0xE376, 0xE377, 0xE378, 0xE37A, 0xE37C, 0xE366, 0xE367, 0xE36B,
    0xE36C, 0xE36D, 0xE371, 0xE391, 0xE39F, 0xE3A7, 0xE3A8, 0xE3AE, 0xE3AF, 0xE3BC,
};

struct Rig {
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<driver::PendingCommands> pending = std::make_shared<driver::PendingCommands>();
  VregSession session{driver::CommandSender::pending_list(pending), config::Config{}, clock};
  driver::DriverSnapshot snap;
  VregNotifyState state;
  std::size_t published = 0;
  // The lambda holds this Rig's address, so a copied or moved Rig would still count into the old
  // object. It adds up payload bytes, not messages, and reports success each time.
  NotifyPublisher publish = [this](const VregMessage& m) -> Result<void, std::string> {
    published += m.payload.size();
    return {};
  };

  explicit Rig(std::size_t ids) {
    snap.timestamp = core::format_utc_datetime(clock->now_utc());
    snap.driver_state = "Running";
    snap.modbus_connected = true;
    snap.mode = 1;
    snap.status = driver::EvcsStatus::Charging;
    snap.start_stop = 1;
    snap.active_phases = 3;
    snap.charging_phase_capability = 2;
    snap.max_set_current = 16.0f;
    snap.station_max_current = 16.0f;
    snap.charger_telemetry.status = true;
    snap.charger_telemetry.powers = true;
    snap.ac_power = 6900.0;
    snap.ac_current = 10.0;
    snap.l1_voltage = snap.l2_voltage = snap.l3_voltage = 230.0;
    snap.l1_current = snap.l2_current = snap.l3_current = 10.0;
    snap.session.charging_time_s = 600;
    snap.session.current.emplace().energy_delivered_kwh = 1.1;
    snap.session.current->cost = 0.3;
    state.prepare_for_connection();
    std::string request;
    std::size_t count = state.notify_ids.size();
    // When the default set already has the wanted size, the loop does not run and the request
    // stays empty.
    for (std::size_t i = 0; count < ids; ++i) {
      // Past the 46 table entries the id comes from the index: i = 46 gives 0x202E.
      const auto id = i < kSupported.size() ? kSupported[i] : static_cast<std::uint16_t>(0x2000 + i);
      // Counting an id that is already followed would leave fewer distinct ids than asked for.
      if (state.notify_ids.contains(id)) continue;
      put_u16(request, id);
      ++count;
    }
    if (!state.record_notify_request(request, {})) std::abort();
  }
};

void BM_NotifyStepUnchanged(benchmark::State& st) {
  Rig rig(static_cast<std::size_t>(st.range(0)));
  // This untimed first step publishes the values, so that the timed ones find nothing new.
  if (!queue_live_state_notifications(rig.session, rig.snap, true, rig.state, rig.publish)) std::abort();
  for (auto _ : st) {
    auto r = queue_live_state_notifications(rig.session, rig.snap, true, rig.state, rig.publish);
    benchmark::DoNotOptimize(r);
  }
  st.counters["ids"] = static_cast<double>(rig.state.notify_ids.size());
}
BENCHMARK(BM_NotifyStepUnchanged)->Arg(4)->Arg(64);

void BM_NotifyStepChanged(benchmark::State& st) {
  Rig rig(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    // Forgetting the sent values makes each pass publish again; the clearing itself is timed too.
    rig.state.last_published.clear();
    auto r = queue_live_state_notifications(rig.session, rig.snap, true, rig.state, rig.publish);
    benchmark::DoNotOptimize(r);
  }
  // kAvgIterations divides the total by the passes; no step runs before the loop, so the total
  // holds timed steps only.
  st.counters["bytes/step"] =
      benchmark::Counter(static_cast<double>(rig.published), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NotifyStepChanged)->Arg(4)->Arg(64);

}  // namespace
