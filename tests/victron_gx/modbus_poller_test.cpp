// The GX Modbus TCP site poller against the GX simulator on loopback.
#include "victron_gx/modbus_poller.hpp"

#include <gtest/gtest.h>

#include "gx_sim/gx_simulator.hpp"
#include "modbus/io_helpers.hpp"
#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/log_recorder.hpp"

namespace corvane::victron_gx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::FakeClock;
using corvane::testing::run_sync;
using corvane::testing::run_until;
using tools::GxSimulator;
using tools::SimFault;
using tools::SimRequest;

SimRequest read(std::uint8_t unit, std::uint16_t address, std::uint16_t count) {
  return SimRequest{unit, 3, address, count, {}};
}

// Members are built in declaration order: the simulator must exist before the link asks for its
// port, and the clock and state before the link takes them. State and link share one fake clock,
// so moving it moves the link's waits and the age of the stored values together.
class GxPollerTest : public ::testing::Test {
 protected:
  corvane::testing::LogRecorder logs;
  GxSimulator sim;
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<GxSiteState> state = std::make_shared<GxSiteState>(clock);
  GxModbusLink link{
      "127.0.0.1", sim.port(), 100, state, clock, clock, logging::LogContext{"victron_gx", {}, {}, {}}};

  void connect() { ASSERT_TRUE(run_sync(ctx, link.connect())); }
  Result<void, GxReadFailure> poll() { return run_sync(ctx, link.poll()); }
  // The units and starts of the inverter reads among the logged requests.
  std::vector<std::uint8_t> inverter_units() {
    std::vector<std::uint8_t> units;
    for (const auto& r : sim.requests()) {
      // The system blocks start at 808, so a lower start is the VE.Bus block at 22, and 4522 is
      // the start of the Multi block. A cycle that reads 808, 830, 840, 850 and 22 yields one
      // unit, from the last read.
      if (r.address < 808) units.push_back(r.unit);
      if (r.address == 4522) units.push_back(r.unit);
    }
    return units;
  }
  std::string failure_text(const Result<void, GxReadFailure>& r) {
    if (r) return "ok";
    // Puts the first register, the register count and the cause in one string, such as 808x19: not
    // connected, so a test checks which block ended the cycle as well as why.
    return fmt::format("{}x{}: {}", r.error().start, r.error().count, r.error().error.text());
  }
};

TEST_F(GxPollerTest, CycleReadsTheBlocksInOrderAndStoresTheValues) {
  connect();
  ASSERT_TRUE(poll());
  // The order counts as well as the content. The four system blocks go to unit 100 and cover 808
  // to 826, 830 to 833, 840 to 846 and 850; the inverter block follows on unit 227, registers 22
  // to 61.
  EXPECT_EQ(sim.requests(), (std::vector<SimRequest>{read(100, 808, 19), read(100, 830, 4), read(100, 840, 7),
                                                     read(100, 850, 1), read(227, 22, 40)}));
  auto s = state->snapshot();
  EXPECT_EQ(s.link, GxLinkState::Fresh);
  EXPECT_EQ(s.store_count, 1u);
  const auto& v = s.values;
  EXPECT_EQ(v.pv_on_output_w, 1200);
  EXPECT_EQ(v.pv_on_grid_w, 800);
  EXPECT_EQ(v.dc_pv_w, 640);
  // 1200 + 800 + 640: the total adds the output, grid and DC parts.
  EXPECT_EQ(v.pv_total_w, 2640);
  EXPECT_EQ(v.grid_l1_w, -50);
  EXPECT_EQ(v.grid_w, 150);
  EXPECT_EQ(v.consumption_w, 1000);
  EXPECT_EQ(v.active_input_source, std::int16_t{1});
  EXPECT_TRUE(v.ac_input_present);
  EXPECT_DOUBLE_EQ(v.battery_voltage_v, 52.4);
  EXPECT_DOUBLE_EQ(v.battery_current_a, 12.5);
  EXPECT_EQ(v.battery_power_w, 655);
  EXPECT_EQ(v.battery_soc_percent, 78);
  EXPECT_EQ(v.battery_state, 1);
  EXPECT_DOUBLE_EQ(v.inverter_input_current_limit_a, 16.0);
  EXPECT_DOUBLE_EQ(v.battery_temperature_c, 21.5);
  EXPECT_EQ(v.system_state, 9);
  EXPECT_EQ(v.inverter_kind, kInverterVeBus);
  EXPECT_TRUE(v.inverter_found);
  EXPECT_EQ(v.inverter_unit_id, std::uint8_t{227});
  EXPECT_TRUE(v.pv_on_grid_seen);
}

TEST_F(GxPollerTest, SignsScalesAndLowBytes) {
  // Equal words differ by field: 0xFFF6 is 65526 as an unsigned voltage, giving 6552.6 V, but -10
  // as a signed current, giving -1.0 A. 0xFF9C is -100 W. Charge and state use the low byte:
  // 0x0164 gives 0x64, so 100, and 0x0102 gives 2.
  sim.set_words(100, 840, {0xFFF6, 0xFFF6, 0xFF9C, 0x0164, 0x0102});
  // Grid power is signed, so 0x8000 and 0x7FFF are the two ends of its range, -32768 and 32767.
  sim.set_words(100, 820, {0x8000, 0x7FFF, 0});
  sim.set_words(100, 817, {0xFFFF, 0, 0});
  // 826 is the last register of the 808x19 block. 0xFFFF is the signed source -1, which does not
  // count as an AC input.
  sim.set_words(100, 826, {0xFFFF});
  sim.set_words(227, 22, {0xFF38});  // -20.0 A on the VE.Bus block: signed
  sim.set_words(227, 61, {0xFFEC});  // -2.0 °C
  sim.set_words(227, 34, {0x0302});
  connect();
  ASSERT_TRUE(poll());
  const auto v = state->snapshot().values;
  EXPECT_DOUBLE_EQ(v.battery_voltage_v, 6552.6);
  EXPECT_DOUBLE_EQ(v.battery_current_a, -1.0);
  EXPECT_EQ(v.battery_power_w, -100);
  EXPECT_EQ(v.battery_soc_percent, 100);
  EXPECT_EQ(v.battery_state, 2);
  EXPECT_EQ(v.grid_l1_w, -32768);
  EXPECT_EQ(v.grid_l2_w, 32767);
  EXPECT_EQ(v.consumption_l1_w, 65535);
  EXPECT_EQ(v.active_input_source, std::int16_t{-1});
  EXPECT_FALSE(v.ac_input_present);
  EXPECT_DOUBLE_EQ(v.inverter_input_current_limit_a, -20.0);
  EXPECT_DOUBLE_EQ(v.battery_temperature_c, -2.0);
  EXPECT_EQ(v.inverter_high_temperature_alarm, 2);
}

TEST(GxPollerMulti, MultiBlockLimitIsUnsigned) {
  GxSimulator sim(GxSimulator::Options{"127.0.0.1", 0, 100, 5});
  // The word that is -20.0 A on the VE.Bus block is unsigned here: 0xFF38 is 65336, so 6533.6 A.
  sim.set_words(5, 4522, {0xFF38});
  sim.set_words(5, 4538, {0x0101});
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<GxSiteState>(clock);
  GxModbusLink link{"localhost", sim.port(), 100, state, clock, clock, {}};  // a host name is resolved
  ASSERT_TRUE(run_sync(ctx, link.connect()));
  // The miss is no error for the cycle. The search moves on, so the second poll asks unit 5 and
  // finds the inverter.
  ASSERT_TRUE(run_sync(ctx, link.poll()));  // unit 227 does not answer
  ASSERT_TRUE(run_sync(ctx, link.poll()));
  const auto v = state->snapshot().values;
  EXPECT_EQ(v.inverter_kind, kInverterMulti);
  EXPECT_EQ(v.inverter_unit_id, std::uint8_t{5});
  EXPECT_DOUBLE_EQ(v.inverter_input_current_limit_a, 6533.6);
  EXPECT_DOUBLE_EQ(v.battery_temperature_c, 21.5);
  EXPECT_EQ(v.inverter_overload_alarm, 1);
}

TEST_F(GxPollerTest, InverterSearchStaysRotatesAndZeroesAfterTenMisses) {
  connect();
  ASSERT_TRUE(poll());
  ASSERT_TRUE(poll());
  EXPECT_EQ(logs.count({"Found inverter unit-id: 227"}), 1u);
  EXPECT_EQ(inverter_units(), (std::vector<std::uint8_t>{227, 227}));

  sim.set_inverter_answers(false);
  sim.clear_requests();
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(poll());  // an inverter failure never ends the cycle
  EXPECT_EQ(logs.count({"Inverter unit-id 227 stopped responding"}), 1u);
  EXPECT_EQ(logs.count({"Inverter unit-id 227 is not responding: Modbus exception: Gateway target device "
                        "failed to respond"}),
            1u);
  // The first miss is still on 227, the unit last found. Each miss then moves one step along the
  // candidate list, so nine cycles ask nine different units.
  EXPECT_EQ(inverter_units(), (std::vector<std::uint8_t>{227, 5, 246, 100, 242, 6, 228, 7, 229}));
  auto v = state->snapshot().values;
  EXPECT_FALSE(v.inverter_found);
  EXPECT_DOUBLE_EQ(v.inverter_input_current_limit_a, 16.0);  // the last readings stay in use
  EXPECT_EQ(v.system_state, 9);

  ASSERT_TRUE(poll());  // the tenth miss
  v = state->snapshot().values;
  // Nine misses held 16.0; the tenth zeroes the readings, so an absent inverter cannot leave old
  // ones in use for good. The miss counter goes back to 0 with them.
  EXPECT_DOUBLE_EQ(v.inverter_input_current_limit_a, 0.0);
  EXPECT_DOUBLE_EQ(v.battery_temperature_c, 0.0);
  EXPECT_EQ(v.system_state, 0);
  EXPECT_EQ(v.inverter_kind, kInverterVeBus);  // the kind is kept
  EXPECT_EQ(link.inverter().misses, 0);

  sim.set_inverter_answers(true);
  sim.clear_requests();
  ASSERT_TRUE(poll());  // index 0 again: unit 227
  EXPECT_EQ(inverter_units(), (std::vector<std::uint8_t>{227}));
  EXPECT_EQ(logs.count({"Found inverter unit-id: 227"}), 2u);
  EXPECT_EQ(logs.count({"stopped responding"}), 1u);
}

TEST_F(GxPollerTest, FailedBlocks) {
  connect();
  // 808x19 is the first read of a cycle, so a fault armed for the next request hits that block and
  // ends the cycle.
  sim.fail_next(SimFault::ShortReply);
  EXPECT_EQ(failure_text(poll()), "808x19: expected 19 registers, received 18");

  connect();
  // 842 lies inside 840 to 846, so one refused register fails the whole block. Exception 2 is
  // Modbus's illegal data address.
  sim.refuse(100, 842, 2, false);
  EXPECT_EQ(failure_text(poll()), "840x7: Modbus exception: Illegal data address");
  sim.clear_refusals();

  // Block 830 is only logged.
  sim.refuse(100, 831, 4, false);
  EXPECT_EQ(failure_text(poll()), "ok");
  EXPECT_EQ(logs.count({"DEBUG", "GX read of 830x4 failed: Modbus exception: Server device failure"}), 1u);
  sim.clear_refusals();

  sim.fail_next(SimFault::CloseOnRequest);
  auto closed = failure_text(poll());
  EXPECT_TRUE(closed.starts_with("808x19: transport error: ")) << closed;

  link.disconnect();
  // poll() does not connect by itself: after a disconnect its first block fails.
  EXPECT_EQ(failure_text(poll()), "808x19: not connected");
}

TEST_F(GxPollerTest, StalledAnswerTimesOutAfterFiveSeconds) {
  connect();
  sim.fail_next(SimFault::Silent);
  auto pending = corvane::testing::start(ctx, link.poll());
  // The clock may move once the request has reached the simulator; moved earlier, the fake time
  // could pass before the link's timer was set.
  ASSERT_TRUE(run_until(ctx, [&] { return sim.requests().size() == 1; }));
  clock->advance(4999ms);
  corvane::testing::settle(ctx);
  EXPECT_FALSE(pending->done());
  clock->advance(1ms);
  ASSERT_TRUE(run_until(ctx, [&] { return pending->done(); }));
  EXPECT_EQ(failure_text(*pending->value), "808x19: no response within 5s");
}

// The task loop, with the fake clock driving its waits.
class GxPollerTaskTest : public GxPollerTest {
 protected:
  // Runs link.run() on the base fixture's objects. Members of a derived class are destroyed before
  // those of its base, so the handle goes before the link and ctx.
  runtime::JoinHandle<void> task;

  void start() {
    task = runtime::spawn(ctx.get_executor(), link.run());
    // Five requests make one full cycle: four system blocks and the inverter block.
    ASSERT_TRUE(run_until(ctx, [&] { return sim.requests().size() == 5; }));
  }
  std::size_t warnings() { return logs.count({"WARN"}); }
  // For steps where nothing should happen: it gives the task 20 ms to act too early before the
  // test looks. Where something should happen, the tests move the clock and wait with run_until.
  void advance(ports::Duration d) {
    clock->advance(d);
    corvane::testing::settle(ctx, 20ms);
  }
};

TEST_F(GxPollerTaskTest, CyclesOncePerSecondFromCycleStart) {
  start();
  EXPECT_TRUE(state->snapshot().source_connected);
  EXPECT_EQ(logs.count({"DEBUG", "Connected to the GX Modbus TCP server"}), 1u);
  advance(999ms);
  EXPECT_EQ(sim.requests().size(), 5u);
  clock->advance(1ms);
  ASSERT_TRUE(run_until(ctx, [&] { return state->snapshot().store_count == 2; }));
  EXPECT_EQ(sim.requests().size(), 10u);
}

TEST_F(GxPollerTaskTest, ClosedConnectionIsRetriedAfterFiveSeconds) {
  start();
  sim.fail_next(SimFault::CloseOnRequest);
  clock->advance(1s);
  ASSERT_TRUE(run_until(ctx, [&] { return warnings() == 1; }));
  auto lines = logs.lines();
  auto warning = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("WARN") != l.npos; });
  EXPECT_NE(warning->find("GX read of 808x19 failed: transport error: "), std::string::npos) << *warning;
  EXPECT_NE(warning->find("(attempt 1); retrying in 5s"), std::string::npos) << *warning;
  EXPECT_FALSE(state->snapshot().source_connected);

  advance(4999ms);
  // The retry wait has 1 ms left, so the first connection must still be the only one.
  EXPECT_EQ(sim.connections_accepted(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(
      run_until(ctx, [&] { return logs.count({"GX data restored after 1 failed attempt(s)"}) == 1; }));
  EXPECT_EQ(sim.connections_accepted(), 2u);
  EXPECT_TRUE(state->snapshot().source_connected);
  EXPECT_EQ(link.attempts(), 0u);
}

TEST_F(GxPollerTaskTest, OutageWarnsOncePerSixHundredSeconds) {
  start();
  sim.stop_listening();  // refuses connections and closes the open one
  clock->advance(1s);
  ASSERT_TRUE(run_until(ctx, [&] { return warnings() == 1; }));
  // Refused connects every 5 s: 120 more attempts before 600 s have passed.
  for (int i = 0; i < 119; ++i) {
    // Pass i ends with attempt i + 2, made 5 * (i + 1) s after the warning: i = 0 gives attempt 2
    // at 5 s and i = 118 gives attempt 120 at 595 s, still inside the silent 600 s.
    clock->advance(5s);
    // One sleeper means the task has set its next retry wait. Moving the clock before that would
    // lose the step, and the attempts would fall behind the time.
    ASSERT_TRUE(
        run_until(ctx, [&] { return clock->sleepers() == 1 && link.attempts() == std::uint64_t(i + 2); }));
  }
  EXPECT_EQ(warnings(), 1u);
  clock->advance(5s);  // 600 s after the first warning
  ASSERT_TRUE(run_until(ctx, [&] { return warnings() == 2; }));
  EXPECT_EQ(logs.count({"WARN",
                        "GX connection failed: connect failed: Connection refused (os error 111) "
                        "(attempt 121); retrying in 5s"}),
            1u);

  sim.listen();
  clock->advance(5s);
  ASSERT_TRUE(
      run_until(ctx, [&] { return logs.count({"GX data restored after 121 failed attempt(s)"}) == 1; }));
  // After a success the first failure is reported at once.
  sim.fail_next(SimFault::ShortReply);
  clock->advance(1s);
  ASSERT_TRUE(run_until(ctx, [&] { return warnings() == 3; }));
  EXPECT_EQ(logs.count({"WARN", "expected 19 registers, received 18 (attempt 1)"}), 1u);
}

}  // namespace
}  // namespace corvane::victron_gx
