// The Peblar charger: decoders, the Modbus TCP transport, the rolling pause
// limit, control writes and phase switching, against the Peblar simulator on
// loopback with a fake clock.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "charger_adapters/peblar_modbus/adapter.hpp"
#include "charger_adapters/peblar_modbus/decode.hpp"
#include "charger_adapters/peblar_modbus/transport.hpp"
#include "modbus/io_helpers.hpp"
#include "peblar_sim/peblar_simulator.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"

namespace corvane::charger_adapters::peblar {
namespace {

namespace asio = boost::asio;
using corvane::testing::FakeClock;
using corvane::testing::run_sync;
using corvane::testing::run_until;
using ports::TelemetryGroup;
using tools::PeblarSimulator;
using tools::SimFault;
using tools::SimRequest;
using namespace std::chrono_literals;

using Words = std::vector<std::uint16_t>;
// Modbus function codes as the simulator logs them. In these tests the two-word current limit goes
// out with code 16 and the one-word phase setting with code 6, so a write is recognised by either
// of the two.
constexpr std::uint8_t kRead = 4, kHolding = 3, kMulti = 16, kSingle = 6;

// Unwraps the charger error inside an AppError. Another kind of error fails the test softly and
// yields a default value, so the comparison that follows still runs instead of dereferencing null.
ChargerIoError io_of(const AppError& e) {
  EXPECT_EQ(e.kind(), AppError::Kind::ChargerIo) << e.to_string();
  return e.charger_io_error() ? *e.charger_io_error() : ChargerIoError{};
}

// Builds an expected error without a Modbus exception code. Expectations that do carry a code
// spell out all three fields instead.
ChargerIoError err(ChargerIoClass cls, std::string message) {
  return ChargerIoError{cls, std::nullopt, std::move(message)};
}

// ---------------------------------------------------------------- decoders

TEST(PeblarDecode, RegisterValues) {
  // The high word comes first: 1 * 65536 + 2 = 65538.
  EXPECT_EQ(*decode_electrical(Words{0x0001, 0x0002}, kUnitScale), 65538.0);
  EXPECT_EQ(*decode_electrical(Words{0x0000, 16000}, kMilliScale), 16.0);
  // The top bit makes the 32-bit value negative when read as signed. That is reported as
  // InvalidValue, while a reply with too few words is InvalidResponse.
  EXPECT_EQ(io_of(decode_electrical(Words{0x8000, 0}, kUnitScale).error()),
            err(ChargerIoClass::InvalidValue, "Negative Peblar electrical reading"));
  EXPECT_EQ(io_of(decode_electrical(Words{1}, kUnitScale).error()),
            err(ChargerIoClass::InvalidResponse, "Incomplete Peblar electrical reading"));

  // Four words, highest first: 0x000186A0 is 100000, and the decoder divides by 1000 to give
  // 100.0.
  EXPECT_EQ(*decode_energy(Words{0, 0, 0x0001, 0x86A0}), 100.0);
  EXPECT_EQ(io_of(decode_energy(Words{0, 1, 0x86A0}).error()),
            err(ChargerIoClass::InvalidResponse, "Incomplete Peblar energy reading"));

  // Two register pairs are enough: they fill L1 and L2, and the phase that was not supplied stays
  // 0.0.
  EXPECT_EQ(*decode_phase_values(Words{0, 6000, 0, 7000}, kMilliScale),
            (std::array<double, 3>{6.0, 7.0, 0.0}));
  EXPECT_FALSE(decode_phase_values(Words{0, 1, 0xFFFF, 0, 0, 1}, kUnitScale));  // L2 negative

  // Each register holds two characters, high byte first, and the text stops at the first zero
  // byte: 0x3200 gives the final '2' and ends it.
  EXPECT_EQ(decode_peblar_text(Words{0x5042, 0x2D31, 0x3200, 0}), "PB-12");
  EXPECT_EQ(decode_peblar_text(Words{0x0041, 0x4243}), std::nullopt);  // ends before the first register
  EXPECT_EQ(decode_peblar_text(Words{0xFF41}), std::nullopt);          // not UTF-8
  // Text that fills all 12 registers has no terminating zero and must still decode to its full 24
  // characters.
  EXPECT_EQ(decode_peblar_text(Words(12, 0x4141)), std::string(24, 'A'));

  // The register holds the ASCII code of the state letter, so 65 is 'A'. Only A, B and C are
  // accepted; 68, the letter D, is an error and not a fourth state.
  EXPECT_EQ(*decode_pilot_state(65), (PilotState{"A", 0}));
  EXPECT_EQ(*decode_pilot_state(66), (PilotState{"B", 1}));
  EXPECT_EQ(*decode_pilot_state(67), (PilotState{"C", 2}));
  EXPECT_EQ(io_of(decode_pilot_state(68).error()),
            err(ChargerIoClass::InvalidValue, "Invalid Peblar status: 68"));
}

// A float cannot hold most thousandths exactly, so the conversion has to recover the intended
// milliampere count before it falls back to rounding down.
TEST(PeblarDecode, MilliamperesAreExactForThousandths) {
  EXPECT_EQ(milliamperes_of(6.1f), 6100u);  // floor(double(6.1f) * 1000) would give 6099
  EXPECT_EQ(milliamperes_of(16.0f), 16000u);
  EXPECT_EQ(milliamperes_of(31.999f), 31999u);
  EXPECT_EQ(milliamperes_of(6.0005f), 6000u);  // no thousandth: rounded down
  // 100 A would be 100000 mA, more than a 16-bit register holds. The result stops at 65535; a
  // plain narrowing would wrap to 34464, a quite different limit.
  EXPECT_EQ(milliamperes_of(100.0f), 65535u);
}

// ---------------------------------------------------------------- transport

class PeblarTransportTest : public ::testing::Test {
 protected:
  // The simulator is declared first because the transport below takes its port, and it is
  // destroyed last. Unit 7 differs from the 255 used by the adapter tests, so a fixed unit number
  // in the transport would show.
  PeblarSimulator sim{PeblarSimulator::Options{.unit = 7}};
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Link flag shared with the transport, which clears it on a failure but does not set it again
  // after a success. Tests that need it true store that themselves.
  std::shared_ptr<std::atomic<bool>> healthy = std::make_shared<std::atomic<bool>>(true);
  PeblarTransport transport{"127.0.0.1", sim.port(), 7, 3000ms, clock, healthy};
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(1);

  // Runs one read to completion on this thread, so the simulator's request log is settled when it
  // returns.
  AppResult<Words> read(std::uint16_t address, std::uint16_t count) {
    return run_sync(ctx, transport.read_input_registers(address, count));
  }
  // A write permit tied to the current revision. Without a deadline it does not run out with time;
  // a test that wants an expired one passes a deadline that has been reached.
  ports::PreparedWrite permit(std::optional<ports::MonoTime> deadline = std::nullopt) {
    return ports::PreparedWrite::bind(clock, revision, deadline);
  }
};

TEST_F(PeblarTransportTest, RequestsUseTheirFunctionsAndTheUnit) {
  // One read covers two neighbouring registers, the phase count 3 and the relay flag 1.
  EXPECT_EQ(*read(kPhaseCountRegister, 2), (Words{3, 1}));
  EXPECT_EQ(*run_sync(ctx, transport.read_holding_register(kPhaseSettingRegister)), 0);
  // Set by the write calls to tell whether the request went out, which is separate from whether it
  // succeeded.
  bool delivered = false;
  ASSERT_TRUE(run_sync(ctx, transport.write_current_register(16000, permit(), delivered)));
  EXPECT_TRUE(delivered);
  ASSERT_TRUE(run_sync(ctx, transport.write_phase_register(1, permit(), delivered)));
  // The whole log is compared, so order, unit, function and payload all count. The current is sent
  // as a 32-bit value in two words, {0, 16000}, with the high word first.
  EXPECT_EQ(sim.requests(), (std::vector<SimRequest>{{7, kRead, 30092, 2, {}},
                                                     {7, kHolding, 40002, 1, {}},
                                                     {7, kMulti, 40000, 2, {0, 16000}},
                                                     {7, kSingle, 40002, 1, {1}}}));
  EXPECT_EQ(sim.connections_accepted(), 1u);
  EXPECT_TRUE(healthy->load());  // only the adapter sets it
}

// Each case breaks one request and then shows that the connection is closed, the link flag is down
// and the next request reconnects by itself.
TEST_F(PeblarTransportTest, FailuresDropTheConnectionAndTheLink) {
  struct Case {
    const char* name;
    SimFault fault;  // None: an exception answer to the read
    bool write;
    // Left empty for the wrong-transaction case, where only the error class is compared.
    ChargerIoError expected;
  };
  const std::vector<Case> cases = {
      {"device failure",
       SimFault::None,
       false,
       {ChargerIoClass::ModbusException, 4, "Server device failure"}},
      {"one word for two", SimFault::ShortReply, false,
       err(ChargerIoClass::InvalidResponse, "Incomplete or unexpected Peblar input-register reply")},
      {"another quantity acknowledged", SimFault::WrongEcho, true,
       err(ChargerIoClass::InvalidResponse, "Unexpected Peblar current-write acknowledgement")},
      {"closed before the answer", SimFault::CloseOnRequest, false,
       err(ChargerIoClass::ConnectionLost, "Modbus connection closed before a response")},
      {"another transaction", SimFault::WrongTransaction, false, {}},
  };
  // Opens a connection first, so the first case too starts from a live one and the count of
  // connections grows by exactly one in each pass.
  ASSERT_TRUE(read(kPowerRegister, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the flag false and the successful read after it does not raise it, so
    // it must be reset or the check below would prove nothing.
    healthy->store(true);
    const auto connections = sim.connections_accepted();
    if (c.fault == SimFault::None) {
      // The last argument is false wherever these tests refuse a read and is left out where they
      // refuse a write.
      sim.refuse(7, kPowerRegister, 4, false);
    } else {
      sim.fail_next(c.fault);
    }
    bool delivered = false;
    // Only the chosen branch runs, so exactly one request meets the fault prepared above.
    auto failure = c.write
                       ? run_sync(ctx, transport.write_current_register(6000, permit(), delivered)).error()
                       : read(kPowerRegister, 2).error();
    if (c.fault == SimFault::WrongTransaction) {
      EXPECT_EQ(io_of(failure).cls, ChargerIoClass::InvalidResponse);
    } else {
      EXPECT_EQ(io_of(failure), c.expected);
    }
    EXPECT_FALSE(transport.is_connected());
    EXPECT_FALSE(healthy->load());
    // A refusal stays in force until it is cleared, unlike fail_next, so without this the
    // reconnecting read would be refused as well.
    sim.clear_refusals();
    ASSERT_TRUE(read(kPowerRegister, 2));  // the next request connects again
    EXPECT_EQ(sim.connections_accepted(), connections + 1);
  }
  // An exception that refuses the request is the charger's answer: the
  // connection and the link stand.
  healthy->store(true);
  // The loop ends with an open connection. An unchanged count after the two refusals shows that
  // codes 2 and 3 cause no reconnect, whereas code 4 in the first case did.
  const auto connections = sim.connections_accepted();
  sim.refuse(7, kPhaseSettingRegister, 3);
  bool delivered = false;
  EXPECT_EQ(io_of(run_sync(ctx, transport.write_phase_register(0, permit(), delivered)).error()),
            (ChargerIoError{ChargerIoClass::ModbusException, 3, "Illegal data value"}));
  sim.refuse(7, kPowerRegister, 2, false);
  EXPECT_EQ(io_of(read(kPowerRegister, 2).error()),
            (ChargerIoError{ChargerIoClass::ModbusException, 2, "Illegal data address"}));
  EXPECT_TRUE(transport.is_connected());
  EXPECT_TRUE(healthy->load());
  EXPECT_EQ(sim.connections_accepted(), connections);
}

// The 60 s count from the last request and not from the connect: the connection is 120 s old when
// it closes, but only the last 61 s of that were idle.
TEST_F(PeblarTransportTest, IdleConnectionIsReplacedAfterSixtySeconds) {
  ASSERT_TRUE(read(kPilotRegister, 1));
  clock->advance(59s);
  // Moving the fake clock only makes timers due; their handlers run when the context is drained.
  corvane::testing::drain(ctx);
  ASSERT_TRUE(read(kPilotRegister, 1));  // re-arms
  EXPECT_EQ(sim.connections_accepted(), 1u);
  clock->advance(61s);
  corvane::testing::drain(ctx);
  // The close travels over a real loopback socket, so the test waits until the simulator has seen
  // it before it reads again.
  ASSERT_TRUE(run_until(ctx, [&] { return sim.open_connections() == 0; }));
  ASSERT_TRUE(read(kPilotRegister, 1));
  EXPECT_EQ(sim.connections_accepted(), 2u);
}

// The deadline equals the current time, which already counts as expired. The permit is checked
// after the connect and before the send, so a connection exists but no request follows.
TEST_F(PeblarTransportTest, PermitExpiringWhileConnectingSendsNothing) {
  bool delivered = false;
  auto r = run_sync(ctx, transport.write_current_register(16000, permit(clock->now_monotonic()), delivered));
  EXPECT_EQ(r.error(), ports::PreparedWrite::expired_error());
  EXPECT_FALSE(delivered);
  // The simulator may register the connection slightly after the client's connect returns, hence
  // the wait instead of a direct comparison.
  EXPECT_TRUE(run_until(ctx, [&] { return sim.connections_accepted() == 1; }));
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_TRUE(transport.is_connected()) << "nothing failed on the connection";
}

TEST_F(PeblarTransportTest, SilentChargerTimesOut) {
  sim.fail_next(SimFault::Silent);
  bool delivered = false;
  // Started without waiting for the result, because it can finish only after the test has moved
  // the clock.
  auto pending = corvane::testing::start(ctx, transport.write_current_register(0, permit(), delivered));
  // The clock moves only once the request has arrived. Otherwise the timeout could strike during
  // the connect, and delivered would not be tested.
  ASSERT_TRUE(run_until(ctx, [&] { return sim.requests().size() == 1; }));
  // Exactly the 3000 ms timeout given to the transport.
  clock->advance(3s);
  ASSERT_TRUE(run_until(ctx, [&] { return pending->done(); }));
  EXPECT_EQ(io_of(pending->value->error()), err(ChargerIoClass::Timeout, "Peblar request timed out"));
  // A timeout leaves open whether the charger acted on the write, so the caller must be told that
  // it was sent.
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(transport.is_connected());
}

TEST(PeblarTransport, RefusedConnection) {
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  // The port comes from a simulator that is destroyed at once, which leaves a port with no
  // listener without fixing a number in the test.
  std::uint16_t port;
  {
    PeblarSimulator gone;
    port = gone.port();
  }
  // The link flag is optional: with a null pointer the failure path must still work.
  PeblarTransport transport("127.0.0.1", port, 255, 3000ms, clock, nullptr);
  auto r = run_sync(ctx, transport.read_input_registers(kPilotRegister, 1));
  EXPECT_EQ(io_of(r.error()).cls, ChargerIoClass::ConnectionRefused);
}

// ---------------------------------------------------------------- adapter

class PeblarChargerTest : public ::testing::Test {
 protected:
  PeblarSimulator sim{PeblarSimulator::Options{.vehicle = true}};
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(1);
  // Members are initialised in order, so this must stay above charger. The fake clock stands still
  // in between, which makes built + 601s the exact end of the start-up hold.
  const ports::MonoTime built = clock->now_monotonic();
  std::unique_ptr<PeblarCharger> charger = make();

  // Makes a further adapter for the same simulator and clock, with a 3 s request timeout and
  // readings that stay valid for 15 s. Tests use it to get an adapter that has not yet learned the
  // wiring or the pauses.
  std::unique_ptr<PeblarCharger> make() {
    return std::make_unique<PeblarCharger>(PeblarSettings{"127.0.0.1", sim.port(), 255, 3000ms, 15000ms},
                                           clock, clock);
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_sync(ctx, std::move(aw));
  }
  ports::PreparedWrite permit() { return ports::PreparedWrite::bind(clock, revision); }
  void advance(ports::Duration d) {
    clock->advance(d);
    corvane::testing::drain(ctx);
  }
  // Past the start-up hold, with a fresh reading.
  void ready() {
    // The order matters: a reading lasts 15 s, so one taken before the 601 s step would be stale
    // when the first charging write is tried.
    advance(601s);
    run(charger->read_telemetry());
  }
  // The control requests alone, in order, so a test can check what was commanded without listing
  // the telemetry and detection reads around it.
  std::vector<SimRequest> writes() const {
    std::vector<SimRequest> out;
    for (auto& r : sim.requests()) {
      if (r.function == kMulti || r.function == kSingle) out.push_back(r);
    }
    return out;
  }
  // The expected write of a current limit in milliamperes; zero is how a pause looks on the wire.
  static SimRequest current(std::uint16_t ma) { return {255, kMulti, 40000, 2, {0, ma}}; }
};

TEST_F(PeblarChargerTest, WiringIsLearnedOnceAndDecidesPhaseSwitching) {
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Unhealthy);
  EXPECT_EQ(charger->capabilities().phase_switching, ports::CapabilitySupport::Unknown);
  ASSERT_TRUE(run(charger->initialize()));
  // The second call sends nothing, because the wiring is already known; the log below holds a
  // single pair of reads.
  ASSERT_TRUE(run(charger->initialize()));
  EXPECT_EQ(sim.requests(),
            (std::vector<SimRequest>{{255, kRead, 30092, 1, {}}, {255, kRead, 30093, 1, {}}}));
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  auto caps = charger->capabilities();
  EXPECT_EQ(caps.phase_switching, ports::CapabilitySupport::Supported);
  // The step of 0.001 A matches the milliampere unit of the limit register.
  EXPECT_EQ(caps.current_range, (ports::CurrentRange{6.0f, 32.0f, 0.001f}));
  EXPECT_EQ(caps.phase_readback, ports::CapabilitySupport::Supported);

  // The first adapter keeps what it learned, so the changed wiring is visible only through a new
  // one.
  sim.set_wiring(3, false);
  auto plain = make();
  ASSERT_TRUE(run(plain->initialize()));
  EXPECT_EQ(plain->capabilities().phase_switching, ports::CapabilitySupport::Unsupported);
}

TEST_F(PeblarChargerTest, WiringIsStoredOnlyAfterBothRegistersReadWell) {
  // Two phases is a well-formed reply with an impossible value, so the adapter concludes that the
  // device is no Peblar.
  sim.set_wiring(2, true);
  EXPECT_EQ(io_of(run(charger->initialize()).error()),
            err(ChargerIoClass::InvalidValue,
                "No Peblar answered at this address: the device reports 2 connected phases, where a Peblar "
                "reports one or three"));
  // Now the phase count is valid but the relay read fails. The count must not be kept alone, or
  // phase switching would be decided from half the wiring.
  sim.set_wiring(1, true);
  sim.refuse(255, kRelaysRegister, 4, false);
  EXPECT_EQ(io_of(run(charger->initialize()).error()).code, 4);
  EXPECT_EQ(charger->capabilities().phase_switching, ports::CapabilitySupport::Unknown);
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Unhealthy);

  // A detection failure is the one problem of every reading.
  auto t = run(charger->read_telemetry());
  EXPECT_EQ(t.reading_issues.size(), 6u);
  for (const auto& name : {"status", "enabled", "power_w", "energy_kwh", "currents_a", "voltages_v"}) {
    EXPECT_EQ(t.reading_issues.at(name).code, 4) << name;
  }
  // With detection failed no group was read, so none may carry a validity time.
  for (const auto& v : t.validity) EXPECT_FALSE(v);

  sim.clear_refusals();
  sim.set_wiring(1, false);
  // No initialize() comes before this call: as nothing was stored, read_phases() runs the
  // detection itself.
  auto phases = run(charger->read_phases());
  ASSERT_TRUE(phases) << phases.error().to_string();
  EXPECT_EQ(*phases, 1);  // without relays: the wired count, no holding read
  EXPECT_EQ(charger->capabilities().phase_switching, ports::CapabilitySupport::Unsupported);
}

TEST_F(PeblarChargerTest, TelemetryReadsEveryGroup) {
  sim.set_u32(kPowerRegister, 11040);
  sim.set_u64(kEnergyRegister, 100000);
  // Pairs in milliamperes, high word first, so {0, 15500} is 15.5 A on L3.
  sim.set_words(255, kCurrentsRegister, {0, 16000, 0, 16000, 0, 15500});
  sim.set_pilot('C');
  // The phase setting is 1 although all three currents flow, which shows that active_phases comes
  // from this register and not from the measured currents.
  sim.set_words(255, kPhaseSettingRegister, {1});
  auto t = run(charger->read_telemetry());
  EXPECT_TRUE(t.reading_issues.empty());
  EXPECT_EQ(t.status_raw, "C");
  EXPECT_EQ(t.status_code, 2u);
  EXPECT_EQ(t.setpoint_diagnostics.charging_allowed, true);
  EXPECT_EQ(t.power_w, 11040.0);
  EXPECT_EQ(t.energy_kwh, 100.0);
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{16.0, 16.0, 15.5}));
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{230.0, 230.0, 230.0}));
  EXPECT_EQ(t.active_phases, 1);
  EXPECT_TRUE(t.per_phase_complete);
  // The clock does not move during a reading, so every group that was read shares one expiry, the
  // 15 s from the settings.
  const auto until = clock->now_monotonic() + 15s;
  for (auto g :
       {TelemetryGroup::Status, TelemetryGroup::Setpoint, TelemetryGroup::Powers, TelemetryGroup::Energy,
        TelemetryGroup::Currents, TelemetryGroup::Voltages, TelemetryGroup::Phases}) {
    EXPECT_EQ(t.validity_of(g), until) << int(g);
  }
  // The adapter reads total power only, so the group for power per phase stays without a validity.
  EXPECT_FALSE(t.validity_of(TelemetryGroup::PhasePowers));
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Healthy);
  // The pilot register is read twice: once for the status and once to tell whether charging is
  // allowed, since this adapter has not enabled charging itself yet.
  EXPECT_EQ(sim.requests(), (std::vector<SimRequest>{{255, kRead, 30092, 1, {}},
                                                     {255, kRead, 30093, 1, {}},
                                                     {255, kRead, 30110, 1, {}},
                                                     {255, kRead, 30110, 1, {}},
                                                     {255, kRead, 30014, 2, {}},
                                                     {255, kRead, 30000, 4, {}},
                                                     {255, kRead, 30022, 6, {}},
                                                     {255, kRead, 30016, 6, {}},
                                                     {255, kHolding, 40002, 1, {}}}));
  EXPECT_EQ(sim.connections_accepted(), 1u);
}

TEST_F(PeblarChargerTest, OnePhaseReadsOnlyL1AndAFailedStepLetsTheOthersRun) {
  sim.set_wiring(1, false);
  sim.set_words(255, kCurrentsRegister, {0, 10000, 0, 10000, 0, 10000});
  // State 68 spoils both uses of the pilot, so status and enabled report the same problem while
  // the measurements still arrive.
  sim.set_pilot(68);
  auto t = run(charger->read_telemetry());
  EXPECT_EQ(t.currents_a, (std::array<double, 3>{10.0, 0.0, 0.0}));
  EXPECT_EQ(t.voltages_v, (std::array<double, 3>{230.0, 0.0, 0.0}));
  EXPECT_EQ(t.active_phases, 1);
  EXPECT_EQ(t.reading_issues.at("status"), err(ChargerIoClass::InvalidValue, "Invalid Peblar status: 68"));
  EXPECT_EQ(t.reading_issues.at("enabled"), t.reading_issues.at("status"));
  EXPECT_EQ(t.reading_issues.size(), 2u);
  EXPECT_FALSE(t.status_raw);
  EXPECT_TRUE(t.validity_of(TelemetryGroup::Currents));
  // An invalid value counts against link health even though the other groups were read.
  EXPECT_EQ(charger->link_healthy(), ports::LinkHealth::Unhealthy);
  // On a one-phase wiring only the first pair is requested, so the 10 A set for L2 and L3 is not
  // read. Without relays there is no phase setting to fetch either.
  for (const auto& r : sim.requests()) {
    if (r.address == kCurrentsRegister || r.address == kVoltagesRegister) {
      EXPECT_EQ(r.count, 2u);
    }
    EXPECT_NE(r.function, kHolding);
  }

  sim.set_pilot('B');
  sim.refuse(255, kEnergyRegister, 2, false);
  t = run(charger->read_telemetry());
  EXPECT_EQ(t.reading_issues.size(), 1u);
  EXPECT_EQ(t.reading_issues.at("energy_kwh").code, 2);
  // The refusal is the charger's answer: the next step reads over the same
  // connection.
  EXPECT_TRUE(t.validity_of(TelemetryGroup::Voltages));
  EXPECT_EQ(sim.connections_accepted(), 1u);
}

TEST_F(PeblarChargerTest, IdentityTextsAndUnreadableOnes) {
  sim.refuse(255, kFirmwareRegister, 2, false);
  auto id = run(charger->read_identity());
  EXPECT_EQ(id.serial, "PB-SIM-000001");
  EXPECT_EQ(id.model, "Peblar Home Plus");
  // One unreadable text leaves its own field empty and does not spoil the other two.
  EXPECT_EQ(id.firmware, std::nullopt);
  // The serial number is the first request, so identity needs no wiring detection before it.
  EXPECT_EQ(sim.requests().front(), (SimRequest{255, kRead, 30050, 12, {}}));
}

// ---------------------------------------------------------------- control

TEST_F(PeblarChargerTest, CurrentsOutsideTheRangeAreRefusedBeforeAnything) {
  // NaN compares false with both bounds, so a check for "below 6 or above 32" would let it
  // through. It has to be refused like any other value outside the range.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float amps : {5.99f, 32.01f, nan, -6.0f}) {
    EXPECT_EQ(run(charger->set_current(permit(), amps)).error(),
              AppError::validation("current", "Current must be zero or 6–32 A").refusal())
        << amps;
  }
  // Zero passes the range check, whose message allows it, but set_current() will not pause: that
  // has to go through set_enabled(false), which also counts the pause.
  EXPECT_EQ(
      io_of(run(charger->set_current(permit(), 0.0f)).error()),
      err(ChargerIoClass::InvalidValue, "Peblar current limit must be at least 6 A; use Stop to pause"));
  EXPECT_EQ(io_of(run(charger->set_enabled(true, permit())).error()),
            err(ChargerIoClass::NotPermitted, "Peblar resume requires an explicit current budget"));
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(charger->last_command(), std::nullopt);
}

TEST_F(PeblarChargerTest, PauseIsAllowedBeforeDetectionButChargingIsNot) {
  EXPECT_EQ(io_of(run(charger->set_current(permit(), 16.0f)).error()),
            err(ChargerIoClass::NotInitialized, "Initialize Peblar before controlling charging"));
  // Refused before anything was sent, yet recorded as a failed command, unlike the range errors,
  // which leave no trace.
  EXPECT_EQ(charger->last_command()->state, ports::ChargerCommandState::Failed);
  ASSERT_TRUE(run(charger->set_enabled(false, permit())));
  // The pause is the only request: it triggers no detection reads first, so it works on a charger
  // whose wiring is unknown.
  EXPECT_EQ(sim.requests(), (std::vector<SimRequest>{current(0)}));
  auto cmd = *charger->last_command();
  EXPECT_EQ(cmd.command, ports::ChargerCommand::current_limit(0.0f));
  EXPECT_EQ(cmd.state, ports::ChargerCommandState::Accepted);
}

TEST_F(PeblarChargerTest, ChargingWritesNeedACompleteFreshReading) {
  ASSERT_TRUE(run(charger->initialize()));
  // Past the start-up hold, so that the missing reading is the only thing left to refuse the
  // write.
  advance(601s);
  EXPECT_EQ(io_of(run(charger->set_current(permit(), 16.0f)).error()),
            err(ChargerIoClass::NotPermitted, "Peblar telemetry is incomplete"));
  // One failed group is enough to make the reading incomplete for a charging write.
  sim.refuse(255, kCurrentsRegister, 4, false);
  run(charger->read_telemetry());
  EXPECT_EQ(io_of(run(charger->set_current(permit(), 16.0f)).error()).message,
            "Peblar telemetry is incomplete");
  sim.clear_refusals();
  run(charger->read_telemetry());
  // Exactly the 15 s lifetime: a reading is stale at its expiry time, not just after it.
  advance(15s);
  EXPECT_EQ(io_of(run(charger->set_current(permit(), 16.0f)).error()),
            err(ChargerIoClass::NotPermitted, "Peblar telemetry is stale"));

  // The permit is checked under the lock before the command is recorded.
  run(charger->read_telemetry());
  // The permit is bound to the old revision, and raising the revision makes it void. The reading
  // is fresh here, so the permit is the only reason for the refusal.
  auto superseded = permit();
  revision->fetch_add(1);
  const auto before = charger->last_command();
  EXPECT_EQ(run(charger->set_current(superseded, 16.0f)).error(), ports::PreparedWrite::expired_error());
  EXPECT_EQ(charger->last_command(), before);
  EXPECT_TRUE(writes().empty());
}

TEST_F(PeblarChargerTest, StartWritesTheExactCurrentTwice) {
  ready();
  ASSERT_TRUE(run(charger->set_current(permit(), 6.1f)));
  ASSERT_TRUE(run(charger->set_enabled_with_current(true, permit(), 16.0f)));
  // set_current() writes once, while set_enabled_with_current() sends the same limit twice. The
  // first value shows 6.1 A arriving as exactly 6100 mA.
  EXPECT_EQ(writes(), (std::vector<SimRequest>{current(6100), current(16000), current(16000)}));
  EXPECT_EQ(*charger->last_command(),
            (ports::ChargerCommandStatus{ports::ChargerCommand::current_limit(16.0f), 2,
                                         ports::ChargerCommandState::Accepted, std::nullopt}));
  // Once enabled by the adapter, the reading takes charging as allowed
  // without reading the pilot twice.
  sim.clear_requests();
  auto t = run(charger->read_telemetry());
  EXPECT_EQ(t.setpoint_diagnostics.charging_allowed, true);
  // The first request is the pilot; power follows directly, where a second pilot read stood in a
  // reading before any enable.
  EXPECT_EQ(sim.requests()[1].address, kPowerRegister);
}

TEST_F(PeblarChargerTest, AFailedWriteVoidsTheReading) {
  ready();
  sim.refuse(255, kCurrentLimitRegister, 4);
  auto failed = run(charger->set_current(permit(), 16.0f));
  EXPECT_EQ(io_of(failed.error()),
            (ChargerIoError{ChargerIoClass::ModbusException, 4, "Server device failure"}));
  EXPECT_EQ(charger->last_command()->state, ports::ChargerCommandState::Failed);
  EXPECT_EQ(charger->last_command()->error, "Server device failure");
  sim.clear_refusals();
  // The refusal is gone, so the charger would accept the write now. The adapter still wants a new
  // reading, because the failed write voided the old one.
  EXPECT_EQ(io_of(run(charger->set_current(permit(), 16.0f)).error()).message,
            "Peblar telemetry is incomplete");
  run(charger->read_telemetry());
  EXPECT_TRUE(run(charger->set_current(permit(), 16.0f)));

  // A value the charger refuses leaves the reading it was decided on.
  sim.refuse(255, kCurrentLimitRegister, 3);
  auto refused = run(charger->set_current(permit(), 16.0f));
  EXPECT_TRUE(corvane::refused(refused.error())) << refused.error().to_string();
  sim.clear_refusals();
  EXPECT_TRUE(run(charger->set_current(permit(), 16.0f)));
}

// ---------------------------------------------------------------- pauses

TEST_F(PeblarChargerTest, StartupHoldRefusesResumingButNotPausing) {
  ASSERT_TRUE(run(charger->initialize()));
  run(charger->read_telemetry());
  EXPECT_EQ(charger->resume_not_before(), built + 601s);
  // The reading is complete and fresh, so only the hold stands in the way.
  EXPECT_EQ(io_of(run(charger->set_current(permit(), 16.0f)).error()),
            err(ChargerIoClass::NotPermitted, "Peblar rolling pause limit is active; resume must wait"));
  ASSERT_TRUE(run(charger->set_enabled(false, permit())));
  EXPECT_EQ(writes(), (std::vector<SimRequest>{current(0)}));
  // One second short of the end, then exactly at it: the hold covers 600 s and is over at 601 s.
  advance(600s);
  EXPECT_EQ(charger->resume_not_before(), built + 601s);
  advance(1s);
  EXPECT_EQ(charger->resume_not_before(), std::nullopt);
}

TEST_F(PeblarChargerTest, ThreePausesInTheWindowHoldTheResume) {
  ready();
  // The clock does not move inside the first round, so this is also the time of the first pause.
  const auto t0 = clock->now_monotonic();
  // Takes a new reading in each round because the rounds are 100 s apart and a reading lasts 15 s.
  // Charging must resume in between, or the next pause would not count as a new one.
  auto resume_and_pause = [&] {
    run(charger->read_telemetry());
    ASSERT_TRUE(run(charger->set_current(permit(), 16.0f)));
    ASSERT_TRUE(run(charger->set_enabled(false, permit())));
  };
  resume_and_pause();
  advance(100s);
  resume_and_pause();
  EXPECT_EQ(charger->resume_not_before(), std::nullopt);  // two pauses: no limit
  advance(100s);
  resume_and_pause();
  // The pauses lie at t0, t0 + 100 s and t0 + 200 s. The resume waits for the oldest to leave the
  // window, so it is t0 + 601 s and not 601 s from the latest.
  EXPECT_EQ(charger->resume_not_before(), t0 + 601s);
  run(charger->read_telemetry());
  EXPECT_EQ(io_of(run(charger->set_current(permit(), 16.0f)).error()).message,
            "Peblar rolling pause limit is active; resume must wait");
  advance(400s);  // t0 + 600 s
  EXPECT_EQ(charger->resume_not_before(), t0 + 601s);
  advance(1s);
  EXPECT_EQ(charger->resume_not_before(), std::nullopt);
  // The first pause has left the window; those at 100 s and 200 s remain, so one more is possible
  // before the next hold.
  EXPECT_EQ(charger->recorded_pauses(), 2u);
}

TEST_F(PeblarChargerTest, AnAdapterForTheSameChargerTakesOverThePausesAndTheHold) {
  // The start-up hold runs on into the adapter rebuilt for new settings,
  // and says why.
  advance(300s);
  EXPECT_EQ(charger->resume_wait(),
            (ports::ResumeWait{"Peblar", "its charger allows only 3 pauses in 10 minutes, and those before "
                                         "Corvane started are not known"}));
  auto rebuilt = make();
  run(rebuilt->take_over(*charger));
  EXPECT_EQ(rebuilt->resume_not_before(), built + 601s);
  // 300 s + 301 s = 601 s since the first adapter was built. Had the hold started anew at the
  // take-over, it would still run here.
  advance(301s);
  EXPECT_EQ(rebuilt->resume_not_before(), std::nullopt);
  EXPECT_EQ(rebuilt->resume_wait(), std::nullopt);
  // The adapter that took over becomes the current one, so the next take-over below passes on
  // state through a second generation.
  charger = std::move(rebuilt);

  // Three pauses, the last by the old adapter: the new one holds the resume
  // until the first leaves the window, and counts a pause of a charger
  // already paused as none.
  run(charger->read_telemetry());
  const auto t0 = clock->now_monotonic();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) advance(100s);
    run(charger->read_telemetry());
    ASSERT_TRUE(run(charger->set_current(permit(), 16.0f)));
    ASSERT_TRUE(run(charger->set_enabled(false, permit())));
  }
  rebuilt = make();
  run(rebuilt->take_over(*charger));
  EXPECT_EQ(rebuilt->resume_not_before(), t0 + 601s);
  // The reason no longer speaks of unknown earlier pauses: the start-up hold is over and this wait
  // comes from three recorded ones.
  EXPECT_EQ(rebuilt->resume_wait(),
            (ports::ResumeWait{"Peblar", "its charger allows only 3 pauses in 10 minutes"}));
  ASSERT_TRUE(run(rebuilt->initialize()));
  run(rebuilt->read_telemetry());
  ASSERT_TRUE(run(rebuilt->set_enabled(false, permit())));
  EXPECT_EQ(rebuilt->recorded_pauses(), 3u);
  EXPECT_EQ(rebuilt->resume_not_before(), t0 + 601s);
  EXPECT_EQ(io_of(run(rebuilt->set_current(permit(), 16.0f)).error()).message,
            "Peblar rolling pause limit is active; resume must wait");

  // A new adapter made without taking over (a start of the service) holds
  // for 601 s from its making.
  const auto fresh = make();
  EXPECT_EQ(fresh->resume_not_before(), clock->now_monotonic() + 601s);
}

TEST_F(PeblarChargerTest, RetriedAndRepeatedPausesCountOnce) {
  ready();
  ASSERT_TRUE(run(charger->set_current(permit(), 16.0f)));
  sim.fail_next(SimFault::Silent);
  auto pending = corvane::testing::start(ctx, charger->set_enabled(false, permit()));
  // Two writes are the start and the pause, so the pause has reached the simulator before the
  // clock runs into the timeout.
  ASSERT_TRUE(run_until(ctx, [&] { return writes().size() == 2; }));
  clock->advance(3s);
  ASSERT_TRUE(run_until(ctx, [&] { return pending->done(); }));
  EXPECT_EQ(io_of(pending->value->error()).message, "Peblar request timed out");
  // The pause counts although it timed out, because the charger may have carried it out. Leaving
  // it out could allow a resume too early.
  EXPECT_EQ(charger->recorded_pauses(), 1u);
  ASSERT_TRUE(run(charger->set_enabled(false, permit())));  // the retry
  EXPECT_EQ(charger->recorded_pauses(), 1u);
  // Already paused and not charging: more pauses are no new entries.
  sim.set_pilot('B');
  run(charger->read_telemetry());
  ASSERT_TRUE(run(charger->set_enabled(false, permit())));
  ASSERT_TRUE(run(charger->set_enabled(false, permit())));
  EXPECT_EQ(charger->recorded_pauses(), 1u);
  // A charging reading makes the next pause count.
  sim.set_pilot('C');
  run(charger->read_telemetry());
  ASSERT_TRUE(run(charger->set_enabled(false, permit())));
  EXPECT_EQ(charger->recorded_pauses(), 2u);
}

TEST(PeblarPauseLimit, WindowAndHold) {
  const ports::MonoTime t0{};
  // Building the limit starts the hold, as pauses before that moment are unknown to it.
  RollingPauseLimit limit(t0);
  EXPECT_EQ(limit.resume_not_before(t0), t0 + 601s);
  // Well past the start-up hold, so the results below come from the recorded pauses alone.
  const auto t = t0 + 1000s;
  for (auto at : {0s, 100s, 200s, 300s}) limit.record_pause(t + at, false);
  EXPECT_EQ(limit.pauses(t + 300s), 3u);  // never more than three
  // The fourth pause pushed out the one at 0 s, so the oldest kept is at 100 s and the wait ends
  // at t + 701 s.
  EXPECT_EQ(limit.resume_not_before(t + 300s), t + 100s + 601s);
  // The list becomes 100, 200, 301 s and the wait stays at t + 701 s. Adding an entry would drop
  // the one at 100 s and move the wait to t + 801 s.
  limit.record_pause(t + 301s, true);  // replaces the newest
  EXPECT_EQ(limit.resume_not_before(t + 301s), t + 100s + 601s);
  EXPECT_EQ(limit.resume_not_before(t + 701s), std::nullopt);
}

// ---------------------------------------------------------------- phases

TEST_F(PeblarChargerTest, PhaseWriteReports) {
  // Neither a reading nor the end of the start-up hold is needed for a phase write; the adapter
  // learns the wiring on the way.
  auto report = run(charger->set_phases(1, permit()));
  EXPECT_EQ(report, (ports::PhaseWriteReport{std::nullopt, std::nullopt, 1, true, false, true, true}));
  EXPECT_EQ(writes(), (std::vector<SimRequest>{{255, kSingle, 40002, 1, {1}}}));
  EXPECT_EQ(charger->last_command()->state, ports::ChargerCommandState::Accepted);

  report = run(charger->set_phases(2, permit()));
  EXPECT_EQ(report.write_error, "Peblar supports only 1 or 3 phases");
  EXPECT_TRUE(report.write_rejected);

  // A pinned register acknowledges the write but keeps its value, here the 1 written above, so
  // only the read-back can reveal that nothing changed.
  sim.pin(255, kPhaseSettingRegister);
  report = run(charger->set_phases(3, permit()));
  // The write itself was acknowledged, so its flags stay as in the good case and only the last one
  // turns false.
  EXPECT_EQ(report,
            (ports::PhaseWriteReport{std::nullopt, "Peblar phase readback mismatch: expected 3, got 1", 1,
                                     true, false, true, false}));
  EXPECT_EQ(charger->last_command()->error, "Peblar phase readback mismatch: expected 3, got 1");
  sim.clear_pins();

  // Faults are used up one per request: None lets the phase write through so that the short reply
  // meets the read after it.
  sim.fail_next(SimFault::None);
  sim.fail_next(SimFault::ShortReply);  // the read-back
  report = run(charger->set_phases(3, permit()));
  EXPECT_TRUE(report.write_succeeded && report.switch_applied);
  EXPECT_FALSE(report.verified);
  EXPECT_EQ(report.readback_error, "Incomplete or unexpected Peblar holding-register reply");
  // An unusable read-back gives no phase count at all; the requested 3 is not reported as if it
  // had been read.
  EXPECT_EQ(report.reported_phases, std::nullopt);

  sim.refuse(255, kPhaseSettingRegister, 2);
  report = run(charger->set_phases(3, permit()));
  EXPECT_EQ(report.write_error, "Illegal data address");
  EXPECT_FALSE(report.write_rejected);  // the charger's refusal is no validation refusal
  EXPECT_FALSE(report.write_succeeded);

  sim.clear_refusals();
  sim.set_wiring(3, false);
  auto plain = make();
  // Removes the phase writes made by the first adapter, which would otherwise make the last check
  // fail.
  sim.clear_requests();
  report = run(plain->set_phases(3, permit()));
  EXPECT_EQ(report, (ports::PhaseWriteReport{"Peblar phase switching requires independent relays",
                                             std::nullopt, std::nullopt, false, true, false, false}));
  // Checks writes rather than all requests, because the new adapter has to read the wiring before
  // it can refuse for missing relays.
  EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace corvane::charger_adapters::peblar
