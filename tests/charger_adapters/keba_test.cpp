// The KEBA P30/P40 adapter against the KEBA simulator on loopback, with a
// fake clock as its clock and timer: identification, telemetry, control,
// phase switching, the transport's connection rules and the failsafe
// renewal; and the simulator's own charger model.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "charger_adapters/keba_modbus/adapter.hpp"
#include "charger_adapters/keba_modbus/decode.hpp"
#include "charger_adapters/keba_modbus/transport.hpp"
#include "keba_sim/keba_simulator.hpp"
#include "modbus/codec.hpp"
#include "modbus/io_helpers.hpp"
#include "persistence/log_recorder.hpp"
#include "support/fake_clock.hpp"
#include "support/recurring_failure_log.hpp"

namespace corvane::charger_adapters::keba {
namespace {

namespace asio = boost::asio;
using corvane::testing::FakeClock;
using ports::TelemetryGroup;
using tools::KebaSimulator;
using namespace std::chrono_literals;

using Write = std::pair<std::uint16_t, std::uint16_t>;
using Writes = std::vector<Write>;

std::string text_of(const AppResult<void>& r) {
  return r ? "ok" : r.error().to_string();
}

// The fake clock as the adapter's timer, counting the turns of its tickers (a
// ticker asked for its next tick has finished what its previous one started)
// and knowing when the ticks it waits for fall due.
class TurnCountingTimer final : public ports::Timer {
 public:
  explicit TurnCountingTimer(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  std::uint64_t turns() const { return shared_->turns.load(); }
  bool tick_due_at(ports::MonoTime at) const {
    std::lock_guard lk(shared_->mu);
    return shared_->due.count(at) != 0;
  }

 protected:
  asio::awaitable<void> sleep_for(ports::Duration d) override { return clock_->sleep(d); }
  std::unique_ptr<ports::Interval> interval_every(ports::Duration period) override {
    return std::make_unique<Counted>(clock_->interval(period), shared_, clock_->now_monotonic(), period);
  }

 private:
  struct Shared {
    std::atomic<std::uint64_t> turns{0};
    std::mutex mu;
    std::multiset<ports::MonoTime> due;
  };
  class Counted final : public ports::Interval {
   public:
    Counted(std::unique_ptr<ports::Interval> inner, std::shared_ptr<Shared> shared, ports::MonoTime first,
            ports::Duration period)
        : inner_(std::move(inner)), shared_(std::move(shared)), next_(first), period_(period) {}
    asio::awaitable<void> tick() override {
      ++shared_->turns;
      struct Waiting {
        Shared& shared;
        std::multiset<ports::MonoTime>::iterator at;
        ~Waiting() {
          std::lock_guard lk(shared.mu);
          shared.due.erase(at);
        }
      };
      Waiting waiting{*shared_, [&] {
                        std::lock_guard lk(shared_->mu);
                        return shared_->due.insert(next_);
                      }()};
      co_await inner_->tick();
      next_ += period_;
    }

   private:
    std::unique_ptr<ports::Interval> inner_;
    std::shared_ptr<Shared> shared_;
    ports::MonoTime next_;
    ports::Duration period_;
  };

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class KebaTest : public ::testing::Test {
 protected:
  void make(KebaSimulator::Options options = {}, std::chrono::milliseconds stale_after = 30000ms) {
    adapter.reset();
    sim = std::make_unique<KebaSimulator>(options);
    adapter = std::make_shared<KebaCharger>(
        KebaSettings{asio::ip::make_address("127.0.0.1"), sim->port(), 3000ms, stale_after}, clock, timer);
  }

  // Runs `aw` to its end on the fake clock: socket traffic in real time, and
  // where the adapter waits on the clock, the clock moves on by `step`.
  template <class T>
  T run(asio::awaitable<T> aw, ports::Duration step = kPhaseSettle) {
    auto pending = corvane::testing::start(ctx, std::move(aw));
    for (int i = 0; i < 20 && !pending->done(); ++i) {
      if (corvane::testing::run_until(
              ctx, [&] { return pending->done(); }, 300ms))
        break;
      clock->advance(step);
    }
    EXPECT_TRUE(pending->done());
    return std::move(*pending->value);
  }
  // Runs `aw`, which never waits on the clock, to its end: the handlers one
  // by one as they come (socket answers in real time), the clock standing.
  template <class T>
  T complete(asio::awaitable<T> aw) {
    auto pending = corvane::testing::start(ctx, std::move(aw));
    if (!run_until([&] { return pending->done(); })) throw std::runtime_error("the call never ended");
    return std::move(*pending->value);
  }
  // Runs the handlers until `done` holds or none is left to run (or none
  // came for 10 s); gives whether it holds.
  template <class Pred>
  bool run_until(Pred done) {
    ctx.restart();
    while (!done()) {
      if (ctx.run_one_for(10s) == 0) return false;
    }
    return true;
  }
  // Moves the clock to `until`, stopping at every wake-up on the way: a
  // renewal turn is let finish, anything else gets 100 ms of real time.
  // `after_each` runs after every stop.
  void advance_to(ports::MonoTime until, const std::function<void()>& after_each = {}) {
    for (;;) {
      const auto now = clock->now_monotonic();
      std::optional<ports::Duration> next;
      for (auto r : clock->remaining()) {
        if (now + r <= until) {
          next = r;
          break;
        }
      }
      if (!next) break;
      const bool turn = timer->tick_due_at(now + *next);
      const auto before = timer->turns();
      clock->advance(*next);
      if (turn)
        (void)run_until([&] { return timer->turns() > before; });  // not for a ticker that was stopped
      else
        corvane::testing::settle(ctx, 100ms);
      if (after_each) after_each();
    }
    clock->advance(until - clock->now_monotonic());
    if (after_each) after_each();
  }
  void tick(ports::Duration d) { advance_to(clock->now_monotonic() + d); }

  ports::PreparedWrite permit() { return ports::PreparedWrite::bind(clock, revision); }

  Writes writes() const {
    Writes out;
    for (const auto& r : sim->requests())
      if (r.function == 6) out.emplace_back(r.address, r.values.at(0));
    return out;
  }
  std::vector<std::uint16_t> reads() const {
    std::vector<std::uint16_t> out;
    for (const auto& r : sim->requests())
      if (r.function == 3) out.push_back(r.address);
    return out;
  }
  bool read_of(std::uint16_t address) const {
    auto r = reads();
    return std::find(r.begin(), r.end(), address) != r.end();
  }
  ports::ChargerTelemetry poll() { return complete(adapter->read_telemetry()); }
  // Lets the return to one phase after a stop run to its end, the clock
  // moving on where it waits.
  void finish_return() {
    for (int i = 0; i < 20 && adapter->command_running(); ++i) {
      if (corvane::testing::run_until(
              ctx, [&] { return !adapter->command_running(); }, 300ms))
        break;
      clock->advance(kPhaseSettle);
    }
    ASSERT_FALSE(adapter->command_running());
  }
  bool settling() const {
    const auto left = clock->remaining();
    return std::find(left.begin(), left.end(), ports::Duration(kPhaseSettle)) != left.end();
  }
  // Identified and polled, the request log cleared.
  void ready() {
    ASSERT_EQ(text_of(complete(adapter->initialize())), "ok");
    poll();
    sim->clear_requests();
  }

  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<TurnCountingTimer> timer = std::make_shared<TurnCountingTimer>(clock);
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(0);
  std::unique_ptr<KebaSimulator> sim;
  std::shared_ptr<KebaCharger> adapter;
};

// ---------------------------------------------------------------------------
// Decoding

TEST(KebaDecode, CurrentConversion) {
  const struct {
    float amps;
    std::optional<std::uint16_t> ma;
  } rows[] = {{7.5f, 7500}, {6.0009f, 6000}, {6.001f, 6001}, {0.0f, 0},   {32.0f, 32000},
              {5.9f, {}},   {32.01f, {}},    {NAN, {}},      {-6.0f, {}}, {INFINITY, {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.amps);
    auto ma = current_ma(row.amps);
    if (row.ma) {
      ASSERT_TRUE(ma.has_value());
      EXPECT_EQ(*ma, *row.ma);
    } else {
      ASSERT_FALSE(ma.has_value());
      EXPECT_EQ(ma.error(), AppError::validation("current", "Current must be zero or 6–32 A").refusal());
    }
  }
}

TEST(KebaDecode, PhasesCardAndRenewalPeriod) {
  EXPECT_EQ(phase_count(KebaModel::P40, 1), 1);
  EXPECT_EQ(phase_count(KebaModel::P30, 1), 3);
  EXPECT_EQ(phase_count(KebaModel::P30, 0), 1);
  EXPECT_EQ(phase_count(KebaModel::P40, 0), 3);
  EXPECT_EQ(card_identifier(0xa1b2c3), "00a1b2c3");
  EXPECT_EQ(card_identifier(0), "");
  EXPECT_EQ(renewal_period(31), 15500ms);
  EXPECT_EQ(renewal_period(600), 300s);
}

// ---------------------------------------------------------------------------
// Identification

TEST_F(KebaTest, IdentificationTable) {
  const struct {
    std::uint32_t product;
    std::uint32_t firmware;
    const char* outcome;
    const char* model;
    bool extended;
    double energy_kwh;
  } rows[] = {
      {310010, 0, "ok", "KEBA P30", false, 1234.5},
      {3100100, 0,
       "No KEBA P30 or P40 answered at this address: the device's product type reads 3100100, which is "
       "neither",
       nullptr, false, 0},
      {4000110, 10201, "ok", "KEBA P40", true, 1234.5},
      {4000110, 10200, "ok", "KEBA P40", true, 12345.0},
      {4000010, 10201, "KEBA model has no supported energy meter", nullptr, false, 0},
      {310000, 0, "KEBA model has no supported energy meter", nullptr, false, 0},
      {12345, 0,
       "No KEBA P30 or P40 answered at this address: the device's product type reads 12345, which is neither",
       nullptr, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.product);
    make({.model = row.product / 1000000 == 4 ? KebaSimulator::Model::P40 : KebaSimulator::Model::P30});
    sim->set_u32(1016, row.product);
    sim->set_u32(1018, row.firmware);
    sim->set_u32(1500, 0xa1b2c3);
    EXPECT_EQ(text_of(run(adapter->initialize())), row.outcome);
    auto identity = run(adapter->read_identity());
    EXPECT_FALSE(identity.serial.has_value());  // a KEBA identity is never complete
    if (!row.model) {
      EXPECT_FALSE(identity.model.has_value());
      auto t = poll();
      EXPECT_EQ(t.reading_issues.at("status").message, row.outcome);
      EXPECT_EQ(t.reading_issues.size(), 5u);
      continue;
    }
    EXPECT_EQ(identity.model, row.model);
    EXPECT_EQ(identity.firmware.has_value(), row.firmware != 0);
    auto t = poll();
    EXPECT_EQ(t.energy_kwh, row.energy_kwh);
    EXPECT_EQ(t.card_id.has_value(), row.extended);
    EXPECT_EQ(read_of(1500), row.extended);
  }
}

// Another make at the address fails the identification at every poll: one
// WARN with the cause, the polls after it at DEBUG, a WARN that it still
// fails after 600 s, and one INFO once a KEBA answers there.
TEST_F(KebaTest, AnotherMakeAtTheAddressIsWarnedAboutOnceNotAtEveryPoll) {
  make();
  sim->refuse(KebaSimulator::kUnit, 1016, modbus::exception::kIllegalDataAddress, false);
  corvane::testing::LogRecorder log;
  corvane::testing::expect_told_by_the_recurring_rule(
      log, *clock, [&] { EXPECT_FALSE(poll().status_code); }, [&] { sim->clear_refusals(); },
      [&] { EXPECT_EQ(poll().status_code, 1u); },
      {"KEBA initialization unavailable", "Illegal data address", "KEBA initialization still unavailable",
       "KEBA initialization succeeded"});
}

TEST_F(KebaTest, IdentificationRunsOnceAndReadsTheWiring) {
  make({.model = KebaSimulator::Model::P30, .x2 = true, .failsafe_s = 0});
  sim->set_u32(1000, 5);  // not enabled
  ASSERT_EQ(text_of(run(adapter->initialize())), "ok");
  EXPECT_EQ(reads(), (std::vector<std::uint16_t>{1016, 1000, 1550, 1602}));
  EXPECT_EQ(adapter->x2_phase_switching(), kX2Present);
  EXPECT_TRUE(adapter->reverts_to_one_phase_when_stopped());
  EXPECT_EQ(adapter->capabilities().phase_switching, ports::CapabilitySupport::Supported);
  EXPECT_EQ(adapter->capabilities().phase_readback, ports::CapabilitySupport::Supported);
  sim->clear_requests();
  ASSERT_EQ(text_of(run(adapter->initialize())), "ok");
  EXPECT_TRUE(sim->requests().empty());
  // No 5018 renewal without a failsafe timeout.
  tick(60s);
  EXPECT_TRUE(writes().empty());

  // A charger that refuses the phase source register has no X2 wiring.
  make();
  sim->refuse(KebaSimulator::kUnit, 1550, 2, false);
  ASSERT_EQ(text_of(run(adapter->initialize())), "ok");
  EXPECT_EQ(adapter->x2_phase_switching(), kX2Absent);
  EXPECT_FALSE(adapter->reverts_to_one_phase_when_stopped());
  EXPECT_EQ(adapter->capabilities().phase_switching, ports::CapabilitySupport::Unsupported);
}

// ---------------------------------------------------------------------------
// Telemetry

TEST_F(KebaTest, TelemetryTable) {
  make();
  ready();
  sim->set_u32(1004, 3);  // no vehicle: bit value 4 clear
  auto t = poll();
  EXPECT_EQ(t.status_code, 0u);
  EXPECT_FALSE(read_of(1000));
  EXPECT_FALSE(read_of(1552));  // no X2 wiring, no phases
  EXPECT_TRUE(t.reading_issues.empty());
  EXPECT_EQ(adapter->link_ok(), 1);
  EXPECT_EQ(adapter->current_control_ok(), 1);

  const struct {
    std::uint32_t state;
    std::uint32_t status;
    std::vector<std::uint8_t> faults;
    bool awaiting_rfid;
  } rows[] = {{3, 2, {}, false}, {4, 1, {7}, false}, {1, 1, {}, true}, {2, 1, {}, false}};
  sim->set_u32(1004, 7);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    sim->set_u32(1000, row.state);
    t = poll();
    EXPECT_EQ(t.status_code, row.status);
    EXPECT_EQ(t.status_raw, std::to_string(row.state));
    EXPECT_EQ(t.active_faults, row.faults);
    EXPECT_EQ(t.awaiting_rfid, row.awaiting_rfid);
  }

  sim->set_u32(1500, 0xa1b2c3);
  EXPECT_EQ(poll().card_id, "00a1b2c3");
  sim->set_u32(1500, 0);
  EXPECT_EQ(poll().card_id, "");

  sim->set_u32(1008, 16000);
  sim->set_u32(1010, 15500);
  sim->set_u32(1012, 0);
  sim->set_u32(1020, 7'245'500);
  sim->words(KebaSimulator::kUnit, 5004, 1);
  t = poll();
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{16.0, 15.5, 0.0}));
  EXPECT_EQ(t.power_w, 7245.5);
  EXPECT_TRUE(t.per_phase_complete);
  EXPECT_EQ(t.setpoint_diagnostics.charging_allowed, false);  // P40: 5004 = 0
  EXPECT_TRUE(t.is_fresh(TelemetryGroup::Status, clock->now_monotonic()));
  EXPECT_EQ(t.validity_of(TelemetryGroup::Powers), clock->now_monotonic() + 30s);

  // A failed power read: recorded, both flags down, the cached reading gone.
  sim->refuse(KebaSimulator::kUnit, 1020, 4, false);
  t = poll();
  ASSERT_EQ(t.reading_issues.count("power_w"), 1u);
  EXPECT_EQ(t.reading_issues.at("power_w").message, "Server device failure");
  EXPECT_EQ(t.reading_issues.size(), 1u);
  EXPECT_FALSE(t.validity_of(TelemetryGroup::Powers).has_value());
  EXPECT_FALSE(t.per_phase_complete);
  EXPECT_EQ(adapter->link_ok(), 0);
  EXPECT_EQ(adapter->current_control_ok(), 0);
  EXPECT_EQ(adapter->capabilities().current_limit, ports::CapabilitySupport::Unknown);
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Unhealthy);
  EXPECT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))),
            "KEBA telemetry is incomplete");
}

TEST_F(KebaTest, PhaseStateByModel) {
  for (auto model : {KebaSimulator::Model::P30, KebaSimulator::Model::P40}) {
    make({.model = model, .x2 = true});
    sim->set_u32(1552, 1);
    ready();
    auto phases = run(adapter->read_phases());
    ASSERT_TRUE(phases.has_value());
    EXPECT_EQ(*phases, model == KebaSimulator::Model::P40 ? 1 : 3);
    EXPECT_EQ(poll().active_phases, *phases);
  }
  make();
  ready();
  auto none = run(adapter->read_phases());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(sim->requests().empty());
}

// ---------------------------------------------------------------------------
// Control

TEST_F(KebaTest, WriteSequencesPerModelAndWiring) {
  const struct {
    KebaSimulator::Model model;
    bool x2;
    Writes start, stop, second_stop;
  } rows[] = {
      {KebaSimulator::Model::P40, false, {{5004, 10000}, {5004, 10000}}, {{5004, 0}}, {{5004, 0}}},
      {KebaSimulator::Model::P30, false, {{5004, 10000}, {5014, 1}}, {{5014, 0}}, {{5014, 0}}},
      {KebaSimulator::Model::P40,
       true,
       {{5004, 10000}, {5004, 10000}},
       {{5004, 0}, {5052, 0}, {5004, 0}},
       {{5004, 0}}},
      {KebaSimulator::Model::P30,
       true,
       {{5004, 10000}, {5014, 1}},
       {{5014, 0}, {5052, 0}, {5014, 0}},
       {{5014, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << (row.model == KebaSimulator::Model::P30 ? "P30" : "P40") << " x2 " << row.x2);
    make({.model = row.model, .x2 = row.x2});
    ready();
    ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
    EXPECT_EQ(writes(), row.start);
    EXPECT_EQ(sim->u32(1000), 3u);  // the simulated charger charges
    sim->clear_requests();
    const auto before = clock->now_monotonic();
    // The stop is done once it is written: the return to one phase runs after.
    ASSERT_EQ(text_of(run(adapter->set_enabled(false, permit()))), "ok");
    EXPECT_EQ(clock->now_monotonic(), before);
    EXPECT_EQ(writes().front(), row.stop.front());
    finish_return();
    EXPECT_EQ(writes(), row.stop);
    EXPECT_EQ(clock->now_monotonic() - before >= kPhaseSettle, row.x2);
    sim->clear_requests();
    ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(false, permit(), 16.0f))), "ok");
    EXPECT_EQ(writes(), row.second_stop);
    auto cmd = adapter->last_command();
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->state, ports::ChargerCommandState::Accepted);
  }
}

TEST_F(KebaTest, CommandRefusals) {
  make();
  // Before identification nothing is written.
  EXPECT_EQ(text_of(run(adapter->set_current(permit(), 10.0f))),
            "Read the KEBA model before controlling charging");
  ready();
  EXPECT_EQ(text_of(run(adapter->set_enabled(true, permit()))),
            "KEBA resume requires an explicit current budget");
  EXPECT_EQ(text_of(run(adapter->set_current(permit(), 5.9f))),
            "Validation error: current - Current must be zero or 6–32 A");
  auto expired = permit();
  ++*revision;
  EXPECT_EQ(text_of(run(adapter->set_current(expired, 10.0f))),
            "Validation error: control - Prepared charger write expired");
  EXPECT_TRUE(sim->requests().empty());

  // Readings past their age: a start is refused without a write, a stop is
  // written.
  clock->advance(30s);
  EXPECT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))),
            "KEBA telemetry is stale");
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(adapter->current_control_ok(), 0);
  auto cmd = adapter->last_command();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->state, ports::ChargerCommandState::Failed);
  EXPECT_EQ(cmd->error, "KEBA telemetry is stale");
  EXPECT_EQ(text_of(run(adapter->set_enabled(false, permit()))), "ok");
  EXPECT_EQ(writes(), (Writes{{5004, 0}}));
}

TEST_F(KebaTest, FailedWriteDuringPollVoidsItsReadings) {
  make();
  ready();
  sim->refuse(KebaSimulator::kUnit, 5004, 4);
  auto polled = corvane::testing::start(ctx, adapter->read_telemetry());
  // The write waits for the poll's first register and goes in after it. One
  // handler at a time, so that the poll is still under way however fast its
  // requests are answered.
  for (int i = 0; i < 5000 && sim->requests().empty(); ++i) {
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(sim->requests().empty());
  ASSERT_FALSE(polled->done());
  auto written = corvane::testing::start(ctx, adapter->set_current(permit(), 0.0f));
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return polled->done() && written->done(); }));
  EXPECT_EQ(text_of(*written->value), "Server device failure");
  // The poll began before the write failed: none of its readings count.
  for (const auto& v : polled->value->validity) EXPECT_FALSE(v.has_value());
  sim->clear_refusals();
  EXPECT_TRUE(poll().is_fresh(TelemetryGroup::Powers, clock->now_monotonic()));
}

// A write the charger refuses with an exception answer leaves the link and
// the readings the write was decided on: the next start needs no new poll.
// One that gets no answer (a device failure) voids them, as above.
TEST_F(KebaTest, AWriteTheChargerRefusesKeepsTheLinkAndTheReadings) {
  make();
  ready();
  sim->refuse(KebaSimulator::kUnit, 5004, modbus::exception::kIllegalDataValue);
  auto refused_write = run(adapter->set_current(permit(), 10.0f));
  ASSERT_FALSE(refused_write);
  EXPECT_TRUE(refused(refused_write.error())) << refused_write.error().to_string();
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Healthy);
  sim->clear_refusals();
  sim->clear_requests();
  EXPECT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
  EXPECT_FALSE(writes().empty());
  EXPECT_TRUE(reads().empty()) << "no poll was needed first";

  sim->refuse(KebaSimulator::kUnit, 5004, modbus::exception::kServerDeviceFailure);
  auto failed = run(adapter->set_current(permit(), 12.0f));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(no_answer(failed.error())) << failed.error().to_string();
  sim->clear_refusals();
  EXPECT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 12.0f))),
            "KEBA telemetry is incomplete");
}

TEST_F(KebaTest, PhaseSwitch) {
  make();
  ready();
  auto report = run(adapter->set_phases(3, permit()));
  EXPECT_TRUE(report.write_rejected);
  EXPECT_EQ(report.write_error, "KEBA phase switching needs contact X2 with Modbus as its phase source");
  EXPECT_TRUE(sim->requests().empty());

  make({.x2 = true});
  ready();
  report = run(adapter->set_phases(2, permit()));
  EXPECT_TRUE(report.write_rejected);
  EXPECT_EQ(report.write_error, "KEBA supports only 1 or 3 phases");
  EXPECT_TRUE(sim->requests().empty());

  // Stopped: the switch, two seconds, the stop, then the read-back.
  report = run(adapter->set_phases(1, permit()));
  EXPECT_EQ(report,
            (ports::PhaseWriteReport{
                .reported_phases = 1, .write_succeeded = true, .switch_applied = true, .verified = true}));
  EXPECT_EQ(writes(), (Writes{{5052, 0}, {5004, 0}}));
  EXPECT_EQ(reads(), (std::vector<std::uint16_t>{1552}));

  sim->set_phase_switch_applies(false);
  report = run(adapter->set_phases(3, permit()));
  EXPECT_TRUE(report.write_succeeded);
  EXPECT_FALSE(report.verified);
  EXPECT_EQ(report.reported_phases, 1);
  EXPECT_EQ(report.readback_error, "KEBA phase readback mismatch: expected 3, got 1");
  EXPECT_EQ(adapter->last_command()->state, ports::ChargerCommandState::Failed);

  // Charging: the switch alone, no read-back.
  ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
  sim->clear_requests();
  report = run(adapter->set_phases(3, permit()));
  EXPECT_EQ(report, (ports::PhaseWriteReport{.write_succeeded = true, .switch_applied = true}));
  EXPECT_EQ(writes(), (Writes{{5052, 1}}));
  EXPECT_TRUE(reads().empty());

  // The charger refuses the value: a rejection; a failed permit: a plain error.
  sim->refuse(KebaSimulator::kUnit, 5052, 3);
  report = run(adapter->set_phases(1, permit()));
  EXPECT_TRUE(report.write_rejected);
  EXPECT_EQ(report.write_error, "Illegal data value");
  sim->clear_refusals();
  auto expired = permit();
  ++*revision;
  report = run(adapter->set_phases(1, expired));
  EXPECT_FALSE(report.write_rejected);
  EXPECT_EQ(report.write_error, "Validation error: control - Prepared charger write expired");
}

// A driver change while the switch waits its two seconds (a command the
// service took meanwhile): the switch is on the charger already, and its
// stop and read-back finish it.
TEST_F(KebaTest, ADriverChangeDuringTheSwitchLetsItFinish) {
  make({.x2 = true});
  ready();
  auto pending = corvane::testing::start(ctx, adapter->set_phases(3, permit()));
  ASSERT_TRUE(run_until([&] { return settling(); }));
  EXPECT_EQ(writes(), (Writes{{5052, 1}}));
  ++*revision;
  clock->advance(kPhaseSettle);
  ASSERT_TRUE(run_until([&] { return pending->done(); }));
  EXPECT_EQ(*pending->value,
            (ports::PhaseWriteReport{
                .reported_phases = 3, .write_succeeded = true, .switch_applied = true, .verified = true}));
  EXPECT_EQ(writes(), (Writes{{5052, 1}, {5004, 0}}));
  EXPECT_EQ(adapter->last_command()->state, ports::ChargerCommandState::Accepted);
}

// The stop of an X2 charge is done once 5004 = 0 is written: the command
// returns before the return to one phase, so the driver books the stop at
// once, and the next poll reads the stopped charger before the return goes
// out. The next command waits for the return to end.
TEST_F(KebaTest, AStopReturnsBeforeTheReturnToOnePhase) {
  make({.x2 = true});
  ready();
  ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
  ASSERT_EQ(poll().status_code, 2u);
  sim->clear_requests();

  EXPECT_EQ(text_of(complete(adapter->set_enabled(false, permit()))), "ok");
  corvane::testing::settle(ctx, 100ms);
  EXPECT_EQ(writes(), (Writes{{5004, 0}}));
  const auto t = poll();
  EXPECT_EQ(t.status_code, 1u);
  EXPECT_EQ(t.power_w, 0.0);
  ASSERT_TRUE(run_until([&] { return writes().size() == 2 && settling(); }));
  EXPECT_EQ(writes(), (Writes{{5004, 0}, {5052, 0}}));

  auto start = corvane::testing::start(ctx, adapter->set_enabled_with_current(true, permit(), 10.0f));
  corvane::testing::settle(ctx, 100ms);
  EXPECT_FALSE(start->done());
  clock->advance(kPhaseSettle);
  ASSERT_TRUE(run_until([&] { return start->done(); }));
  EXPECT_EQ(text_of(*start->value), "ok");
  EXPECT_EQ(writes(), (Writes{{5004, 0}, {5052, 0}, {5004, 0}, {5004, 10000}, {5004, 10000}}));
}

// An X2 charger that refuses the return to one phase, or answers it only
// after the request timeout: the stop is on the charger, so the stop
// succeeds; the return is told on its own, once per cause, and tried again
// at the stop after the next start, not at every stop.
TEST_F(KebaTest, TheReturnToOnePhaseIsBestEffortOnceTheStopIsWritten) {
  const struct {
    const char* name;
    bool late;
    const char* error;
  } rows[] = {
      {"refused", false, "Illegal data address"},
      {"late", true, "KEBA register 5052 write timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    make({.x2 = true});
    ready();
    ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
    poll();
    sim->clear_requests();
    if (row.late)
      sim->hold_answer(KebaSimulator::kUnit, 5052, 0);
    else
      sim->refuse(KebaSimulator::kUnit, 5052, modbus::exception::kIllegalDataAddress);
    corvane::testing::LogRecorder log;

    for (int stop = 0; stop < 2; ++stop) {
      EXPECT_EQ(text_of(run(adapter->set_enabled(false, permit()))), "ok");
      finish_return();
      EXPECT_EQ(writes(), (Writes{{5004, 0}, {5052, 0}}));
      EXPECT_EQ(adapter->last_command()->state, ports::ChargerCommandState::Accepted);
      EXPECT_EQ(sim->u32(1000), 2u) << "stopped";
      sim->release_answers();
      if (row.late) sim->hold_answer(KebaSimulator::kUnit, 5052, 0);
      // The readings stand, and a start needs no poll first.
      EXPECT_EQ(adapter->current_control_ok(), 1);
      sim->clear_requests();
      ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
      EXPECT_TRUE(reads().empty());
      sim->clear_requests();
    }
    EXPECT_EQ(log.count({"WARN", "KEBA did not return to one phase after the stop", row.error}), 1u);
    EXPECT_EQ(log.count({"KEBA did not return to one phase after the stop", row.error}), 2u);

    // A second stop after the same start writes only the stop.
    EXPECT_EQ(text_of(run(adapter->set_enabled(false, permit()))), "ok");
    finish_return();
    sim->release_answers();
    sim->clear_requests();
    EXPECT_EQ(text_of(run(adapter->set_enabled(false, permit()))), "ok");
    EXPECT_EQ(writes(), (Writes{{5004, 0}}));

    // Once it goes through again, that is told too.
    sim->clear_refusals();
    sim->release_answers();
    ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
    sim->clear_requests();
    EXPECT_EQ(text_of(run(adapter->set_enabled(false, permit()))), "ok");
    finish_return();
    EXPECT_EQ(writes(), (Writes{{5004, 0}, {5052, 0}, {5004, 0}}));
    EXPECT_EQ(log.count({"INFO", "KEBA returns to one phase after the stop again"}), 1u);
  }
}

// The stop after the two-second wait finishes what the charger has taken
// already: neither a deadline of the driver's polls (the single-phase
// verification's two polls of 0.5 s) nor a driver change during the wait
// (a web command) fails it.
TEST_F(KebaTest, TheStopAfterTheWaitIsBoundByTheWriteItself) {
  make({.x2 = true});
  sim->set_u32(1552, 3);
  ready();
  const auto two_polls = clock->now_monotonic() + 1s;
  auto report = run(adapter->set_phases(1, ports::PreparedWrite::bind(clock, revision, two_polls)));
  EXPECT_EQ(report,
            (ports::PhaseWriteReport{
                .reported_phases = 1, .write_succeeded = true, .switch_applied = true, .verified = true}));
  EXPECT_EQ(writes(), (Writes{{5052, 0}, {5004, 0}}));

  // The ordinary stop of a charge on X2, a driver change during the wait of
  // its return to one phase.
  ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
  sim->clear_requests();
  auto stopping = corvane::testing::start(ctx, adapter->set_enabled(false, permit()));
  ASSERT_TRUE(run_until([&] { return settling(); }));
  ASSERT_TRUE(stopping->done());
  EXPECT_EQ(text_of(*stopping->value), "ok");
  ++*revision;
  clock->advance(kPhaseSettle);
  finish_return();
  EXPECT_EQ(writes(), (Writes{{5004, 0}, {5052, 0}, {5004, 0}}));
  EXPECT_EQ(adapter->last_command()->state, ports::ChargerCommandState::Accepted);
}

// ---------------------------------------------------------------------------
// Transport

class KebaTransportTest : public KebaTest {
 protected:
  void SetUp() override {
    sim = std::make_unique<KebaSimulator>();
    transport = std::make_unique<KebaTransport>(
        KebaTransport::Settings{asio::ip::make_address("127.0.0.1"), sim->port(), 3000ms}, clock, link_ok);
  }
  std::string read_text(std::uint16_t address, std::uint16_t count) {
    auto r = run(transport->read_value(address, count), 3s);
    return r ? std::to_string(*r) : r.error().to_string();
  }
  std::shared_ptr<std::atomic<std::uint8_t>> link_ok = std::make_shared<std::atomic<std::uint8_t>>(1);
  std::unique_ptr<KebaTransport> transport;
};

TEST_F(KebaTransportTest, ReadsAndTheirRetry) {
  sim->set_words(KebaSimulator::kUnit, 1036, {0x0001, 0x0002});
  EXPECT_EQ(read_text(1036, 2), "65538");
  EXPECT_EQ(read_text(1036, 1), "1");
  EXPECT_EQ(sim->requests().back(), (tools::SimRequest{255, 3, 1036, 1, {}}));

  // A reset connection: sent once more on a new connection.
  sim->fail_next(tools::SimFault::CloseOnRequest);
  EXPECT_EQ(read_text(1036, 2), "65538");
  EXPECT_EQ(sim->connections_accepted(), 2u);
  EXPECT_EQ(link_ok->load(), 0);  // the adapter sets it again

  // An exception answer is not repeated, but the connection goes.
  sim->refuse(KebaSimulator::kUnit, 1036, 2, false);
  sim->clear_requests();
  EXPECT_EQ(read_text(1036, 2), "Illegal data address");
  EXPECT_EQ(sim->requests().size(), 1u);
  EXPECT_FALSE(transport->connected());
  sim->clear_refusals();

  sim->fail_next(tools::SimFault::ShortReply);
  EXPECT_EQ(read_text(1036, 2), "Incomplete KEBA register value");
  sim->fail_next(tools::SimFault::Silent);
  EXPECT_EQ(read_text(1020, 2), "KEBA register 1020 read timed out");
  EXPECT_EQ(read_text(1036, 2), "65538");
  EXPECT_EQ(sim->connections_accepted(), 5u);

  // 61 s without a request: the idle close shut the connection, the next
  // read opens a new one.
  tick(61s);
  EXPECT_TRUE(transport->idle_closed());
  EXPECT_EQ(read_text(1036, 2), "65538");
  EXPECT_EQ(sim->connections_accepted(), 6u);

  sim->stop_listening();
  auto refused = run(transport->read_value(1036, 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().charger_io_error()->cls, ChargerIoClass::ConnectionRefused);
}

TEST_F(KebaTransportTest, Writes) {
  auto p = permit();
  EXPECT_EQ(text_of(run(transport->write_register(5004, 10000, p))), "ok");
  EXPECT_EQ(sim->words(KebaSimulator::kUnit, 5004, 1), (std::vector<std::uint16_t>{10000}));

  sim->fail_next(tools::SimFault::WrongEcho);
  EXPECT_EQ(text_of(run(transport->write_register(5004, 12000, p))),
            "KEBA write acknowledgement does not echo the request");
  EXPECT_FALSE(transport->connected());

  // A reset is not retried for a write.
  sim->fail_next(tools::SimFault::CloseOnRequest);
  sim->clear_requests();
  EXPECT_NE(text_of(run(transport->write_register(5004, 12000, p))), "ok");
  EXPECT_EQ(sim->requests().size(), 1u);

  sim->fail_next(tools::SimFault::Silent);
  EXPECT_EQ(text_of(run(transport->write_register(5004, 12000, p), 3s)),
            "KEBA register 5004 write timed out");

  // A permit that lapses while the connection opens: connected, nothing
  // sent, and the connection stands: nothing failed on it.
  const auto accepted = sim->connections_accepted();
  sim->clear_requests();
  link_ok->store(1);
  ++*revision;
  EXPECT_EQ(text_of(run(transport->write_register(5004, 12000, p))),
            "Validation error: control - Prepared charger write expired");
  EXPECT_TRUE(corvane::testing::run_until(ctx, [&] { return sim->connections_accepted() == accepted + 1; }));
  EXPECT_TRUE(sim->requests().empty());
  EXPECT_TRUE(transport->connected());
  EXPECT_EQ(link_ok->load(), 1);

  // An exception that refuses the value: the connection stands too.
  sim->refuse(KebaSimulator::kUnit, 5004, modbus::exception::kIllegalDataValue);
  auto q = permit();
  EXPECT_EQ(text_of(run(transport->write_register(5004, 12000, q))), "Illegal data value");
  EXPECT_TRUE(transport->connected());
  EXPECT_EQ(link_ok->load(), 1);
}

TEST_F(KebaTest, IdleLinkIsUnhealthyUntilTheNextPoll) {
  make();
  ready();
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Healthy);
  tick(61s);
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Unhealthy);
  poll();
  EXPECT_EQ(sim->connections_accepted(), 2u);
  EXPECT_EQ(adapter->link_healthy(), ports::LinkHealth::Healthy);
}

// ---------------------------------------------------------------------------
// Failsafe renewal

TEST_F(KebaTest, RenewalWhileAPermittedChargeRuns) {
  make({.failsafe_s = 31});
  ready();
  auto poll_every_2s = [&](int seconds) {
    std::vector<int> renewed_at;
    for (int s = 2; s <= seconds; s += 2) {
      tick(2s);
      poll();
      for (const auto& w : writes())
        if (w == Write{5018, 31}) renewed_at.push_back(s);
      sim->clear_requests();
    }
    return renewed_at;
  };
  EXPECT_TRUE(poll_every_2s(16).empty());  // nothing allowed yet

  // The first write that allows charging renews at once; then the last poll
  // before half the timeout (15.5 s) has passed renews.
  ASSERT_EQ(text_of(complete(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
  EXPECT_EQ(writes(), (Writes{{5004, 10000}, {5018, 31}, {5004, 10000}}));
  sim->clear_requests();
  corvane::testing::LogRecorder log;
  EXPECT_EQ(poll_every_2s(30), (std::vector<int>{14, 28}));

  // Without polls the timer renews while the last poll's readings are
  // younger than 30 s, then stops, and says so.
  for (int i = 0; i < 3; ++i) tick(15500ms);
  EXPECT_EQ(writes(), (Writes{{5018, 31}}));
  EXPECT_EQ(log.count({"WARN", "KEBA watchdog renewal failed", "KEBA telemetry is stale"}), 1u);
  sim->clear_requests();

  // A renewal the charger refuses is retried at every poll, told at DEBUG
  // while the renewals go on failing, and its return is told.
  sim->refuse(KebaSimulator::kUnit, 5018, 4);
  EXPECT_EQ(poll_every_2s(4), (std::vector<int>{2, 4}));  // refused both times
  EXPECT_EQ(log.count({"WARN", "KEBA watchdog renewal"}), 1u);
  EXPECT_EQ(log.count({"DEBUG", "KEBA watchdog renewal failed", "Server device failure"}), 2u);
  sim->clear_refusals();
  EXPECT_EQ(poll_every_2s(2), (std::vector<int>{2}));
  EXPECT_EQ(log.count({"KEBA watchdog renewal resumed"}), 1u);

  // A stop, or 0 A, ends it without a word: the failsafe may act.
  for (bool by_current : {false, true}) {
    poll();
    ASSERT_EQ(text_of(complete(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
    ASSERT_EQ(text_of(by_current ? complete(adapter->set_current(permit(), 0.0f))
                                 : complete(adapter->set_enabled(false, permit()))),
              "ok");
    sim->clear_requests();
    log.clear();
    EXPECT_TRUE(poll_every_2s(40).empty());
    tick(40s);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(log.count({"KEBA watchdog renewal"}), 0u);
  }
}

// Letting go of the charger ends the renewal while the adapter is still
// held, the driver's permit still live and the readings fresh.
TEST_F(KebaTest, HandingBackEndsTheRenewal) {
  make({.failsafe_s = 30});
  ready();
  ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
  poll();
  sim->clear_requests();
  ASSERT_EQ(text_of(run(adapter->hand_back_control())), "ok");
  poll();
  tick(15s);
  EXPECT_TRUE(writes().empty());
}

TEST_F(KebaTest, DroppedAdapterEndsTheRenewal) {
  make({.failsafe_s = 30});
  ready();
  ASSERT_EQ(text_of(run(adapter->set_enabled_with_current(true, permit(), 10.0f))), "ok");
  adapter.reset();
  sim->clear_requests();
  tick(15s);
  EXPECT_TRUE(sim->requests().empty());
}

// ---------------------------------------------------------------------------
// Renewal gaps over a long charge

// A steady charge at 10 A as the driver runs it with its defaults: a poll
// every 2 s whose reads take 150 ms of the clock, and the current written
// again once 30 s have passed since the last write, under a permit that lasts
// as long as the readings of its poll. Every 5018 write is stamped with the
// clock's time.
class KebaRenewalTimeline : public KebaTest {
 protected:
  static constexpr ports::Duration kPoll = 2s;
  static constexpr ports::Duration kReads = 150ms;
  static constexpr ports::Duration kWriteTime = 50ms;
  static constexpr ports::Duration kReassert = 30s;
  static constexpr ports::Duration kSteady = 5min;

  void start(std::uint32_t failsafe_s, std::chrono::milliseconds stale_after) {
    failsafe = std::chrono::seconds(failsafe_s);
    // The simulator's own failsafe runs in real time: kept out of the way.
    sim = std::make_unique<KebaSimulator>(
        KebaSimulator::Options{.failsafe_s = failsafe_s, .failsafe_second = 1h});
    settings = KebaSettings{asio::ip::make_address("127.0.0.1"), sim->port(), 3000ms, stale_after};
    next_poll = clock->now_monotonic();
    new_adapter();
  }

  // A settings save for the same charger: the old adapter goes, the new one
  // is identified at once and gets its current at the driver's next poll.
  void rebuild() {
    drop_adapter();
    new_adapter();
  }
  // A restart: the old process ends, `down` passes without it, and the new
  // one starts with an adapter of no history and polls at once.
  void restart(ports::Duration down) {
    drop_adapter();
    advance_to(clock->now_monotonic() + down);
    next_poll = clock->now_monotonic();
    new_adapter();
  }

  void charge_for(ports::Duration d) {
    const auto end = clock->now_monotonic() + d;
    while (next_poll < end) poll_once();
    advance_to(end);
  }
  // Charges until the last renewal is `age` old: the moment just before the
  // next one falls due.
  void charge_until_renewal_is(ports::Duration age) {
    for (int i = 0; i < 1000 && (renewals.empty() || clock->now_monotonic() - renewals.back() < age); ++i)
      poll_once();
  }

  // The longest time the charger went without a renewal from the last one
  // before renewal number `from` (or the start of the charge) up to now.
  ports::Duration longest_gap(std::size_t from = 0) const {
    ports::Duration longest{};
    auto previous = from == 0 ? *charge_start : renewals[from - 1];
    for (std::size_t i = from; i < renewals.size(); ++i) {
      longest = std::max(longest, renewals[i] - previous);
      previous = renewals[i];
    }
    return std::max(longest, clock->now_monotonic() - previous);
  }

  KebaSettings settings;
  ports::Duration failsafe{};
  std::optional<ports::MonoTime> charge_start;
  std::vector<ports::MonoTime> renewals;

 private:
  void new_adapter() {
    adapter = std::make_shared<KebaCharger>(settings, clock, timer);
    ++*revision;  // nothing prepared before the new adapter reaches it
    ASSERT_EQ(text_of(complete(adapter->initialize())), "ok");
    collect();
    last_write.reset();
  }
  void drop_adapter() {
    adapter.reset();
    corvane::testing::drain(ctx);
  }
  void collect() {
    const auto now = clock->now_monotonic();
    for (const auto& r : sim->requests())
      if (r.function == 6 && r.address == reg::kFailsafeRenew) renewals.push_back(now);
    sim->clear_requests();
  }
  void advance_to(ports::MonoTime until) {
    KebaTest::advance_to(until, [this] { collect(); });
  }
  void poll_once() {
    advance_to(next_poll);
    const auto t = complete(adapter->read_telemetry());
    collect();
    advance_to(next_poll + kReads);
    const auto now = clock->now_monotonic();
    if (!last_write || now - *last_write >= kReassert) {
      std::optional<ports::MonoTime> deadline;
      for (auto g : {TelemetryGroup::Status, TelemetryGroup::Currents, TelemetryGroup::Powers}) {
        ASSERT_TRUE(t.validity_of(g));
        deadline = deadline ? std::min(*deadline, *t.validity_of(g)) : *t.validity_of(g);
      }
      ASSERT_EQ(text_of(complete(adapter->set_enabled_with_current(
                    true, ports::PreparedWrite::bind(clock, revision, deadline), 10.0f))),
                "ok");
      collect();
      if (!charge_start) charge_start = now;
      advance_to(now + kWriteTime);
      last_write = clock->now_monotonic();
    }
    next_poll += kPoll;
  }

  std::optional<ports::MonoTime> last_write;
  ports::MonoTime next_poll;
};

// The charger is never left its failsafe time without a renewal, with a
// margin of one poll: through 5 minutes of steady charging, two settings
// saves 10 s apart and a restart, each coming just before a renewal is due;
// with the defaults, a 60 s failsafe, and readings that age sooner than the
// driver writes again.
TEST_F(KebaRenewalTimeline, NoGapReachesTheFailsafeTime) {
  struct Case {
    std::uint32_t failsafe_s;
    std::chrono::milliseconds stale_after;
  };
  for (auto [failsafe_s, stale_after] : {Case{30, 30000ms}, Case{60, 30000ms}, Case{30, 10000ms}}) {
    SCOPED_TRACE(::testing::Message()
                 << failsafe_s << " s failsafe, readings stale after " << stale_after.count() << " ms");
    clock = std::make_shared<FakeClock>();
    timer = std::make_shared<TurnCountingTimer>(clock);
    renewals.clear();
    charge_start.reset();
    start(failsafe_s, stale_after);
    const auto half = failsafe / 2;
    auto ms = [](ports::Duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const auto bound = ms(failsafe - kPoll);

    charge_for(kSteady);
    const auto steady = ms(longest_gap());
    if (stale_after == 30000ms)
      RecordProperty("longest_gap_ms_" + std::to_string(failsafe_s) + "s", static_cast<int>(steady));
    EXPECT_LE(steady, bound) << "longest gap in steady charging";
    // Not a write every poll either.
    EXPECT_LE(renewals.size(), static_cast<std::size_t>(kSteady / (half - 2 * kPoll)) + 1);

    charge_until_renewal_is(half - 2 * kPoll);
    auto mark = renewals.size();
    rebuild();
    charge_for(10s);
    rebuild();
    charge_for(1min);
    EXPECT_LE(ms(longest_gap(mark)), bound) << "across two saves 10 s apart";

    charge_until_renewal_is(half - 2 * kPoll);
    mark = renewals.size();
    restart(5s);
    charge_for(1min);
    EXPECT_LE(ms(longest_gap(mark)), bound) << "across a restart";
    adapter.reset();
  }
}

// ---------------------------------------------------------------------------
// The simulator's charger

TEST_F(KebaTest, SimulatedChargerFollowsWritesAndFallsBackWithoutRenewal) {
  sim = std::make_unique<KebaSimulator>(
      KebaSimulator::Options{.x2 = true, .failsafe_s = 2, .failsafe_second = 100ms});
  auto link = std::make_shared<std::atomic<std::uint8_t>>(0);
  KebaTransport transport({asio::ip::make_address("127.0.0.1"), sim->port(), 3000ms}, clock, link);
  auto write = [&](std::uint16_t address, std::uint16_t value) {
    return text_of(run(transport.write_register(address, value, permit())));
  };
  EXPECT_EQ(sim->u32(1000), 2u);  // plugged in, not charging
  EXPECT_EQ(write(5018, 2), "ok");
  EXPECT_EQ(write(5004, 16000), "ok");
  EXPECT_EQ(sim->u32(1000), 3u);
  EXPECT_EQ(sim->u32(1012), 16000u);
  EXPECT_EQ(sim->u32(1020), 3u * 16000u * 230u);
  EXPECT_EQ(write(5052, 0), "ok");
  EXPECT_EQ(sim->u32(1552), 1u);  // one phase on a P40
  EXPECT_EQ(sim->u32(1010), 0u);
  EXPECT_EQ(write(5004, 5000), "Illegal data value");
  EXPECT_EQ(write(5010, 1), "Illegal data address");

  // Without a 5018 write for two (short) seconds: back to 0 A.
  EXPECT_EQ(sim->failsafe_trips(), 0u);
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return sim->failsafe_trips() == 1; }));
  EXPECT_EQ(sim->words(KebaSimulator::kUnit, 5004, 1), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(sim->u32(1000), 2u);
  EXPECT_EQ(sim->u32(1020), 0u);
  sim->set_cable(false);
  EXPECT_EQ(sim->u32(1000), 1u);
}

}  // namespace
}  // namespace corvane::charger_adapters::keba
