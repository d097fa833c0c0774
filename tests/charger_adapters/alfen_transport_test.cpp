// The Alfen Modbus TCP transport, the idle close and the failure
// classification, against the Alfen simulator on loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "alfen_sim/alfen_simulator.hpp"
#include "charger_adapters/alfen/transport.hpp"
#include "charger_adapters/modbus_idle.hpp"
#include "charger_adapters/modbus_transport_errors.hpp"
#include "modbus/connection.hpp"
#include "modbus/io_helpers.hpp"
#include "support/async.hpp"
#include "support/cannot_run.hpp"
#include "support/fake_clock.hpp"

namespace corvane::charger_adapters {
namespace {

namespace asio = boost::asio;
using corvane::testing::FakeClock;
using corvane::testing::run_sync;
using corvane::testing::run_until;
using tools::AlfenSimulator;
using tools::SimFault;
using namespace std::chrono_literals;

// A wrong kind fails the test, but the default value returned then keeps the caller from
// dereferencing null, so the remaining checks still run.
ChargerIoError io_of(const AppError& e) {
  EXPECT_EQ(e.kind(), AppError::Kind::ChargerIo) << e.to_string();
  return e.charger_io_error() ? *e.charger_io_error() : ChargerIoError{};
}

TEST(ChargerModbusErrors, ClassesOfIoFailuresAndAnswers) {
  using modbus::IoKind;
  // Several kinds fall into one class: whatever ends an existing connection is ConnectionLost, and
  // a refused one keeps its own class.
  const std::vector<std::pair<IoKind, ChargerIoClass>> kinds = {
      {IoKind::ConnectionRefused, ChargerIoClass::ConnectionRefused},
      {IoKind::ConnectionReset, ChargerIoClass::ConnectionLost},
      {IoKind::ConnectionAborted, ChargerIoClass::ConnectionLost},
      {IoKind::NotConnected, ChargerIoClass::ConnectionLost},
      {IoKind::BrokenPipe, ChargerIoClass::ConnectionLost},
      {IoKind::UnexpectedEof, ChargerIoClass::ConnectionLost},
      {IoKind::InvalidInput, ChargerIoClass::InvalidResponse},
      {IoKind::InvalidData, ChargerIoClass::InvalidResponse},
      {IoKind::TimedOut, ChargerIoClass::Timeout},
      {IoKind::Other, ChargerIoClass::Unclassified},
  };
  for (auto [kind, cls] : kinds) {
    auto e = io_error_to_charger_io_error(modbus::IoFailure{kind, "text"});
    // The number of the kind names the failing row, since the text is the same for all of them.
    EXPECT_EQ(e, (ChargerIoError{cls, std::nullopt, "text"})) << int(kind);
  }
  // System errors keep the system's text.
  auto perm = modbus::io_failure(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(io_error_to_charger_io_error(perm).cls, ChargerIoClass::Unclassified);
  EXPECT_EQ(perm.text, "Permission denied (os error 13)");

  // The first number is the function, the second the exception code; only the code is carried into
  // the error.
  EXPECT_EQ(modbus_failure_to_charger_io_error(modbus::ExceptionAnswer{3, 2}),
            (ChargerIoError{ChargerIoClass::ModbusException, 2, "Illegal data address"}));
  // 7 has no text of its own here and reads "Custom", but the code itself is kept.
  EXPECT_EQ(modbus_failure_to_charger_io_error(modbus::ExceptionAnswer{3, 7}),
            (ChargerIoError{ChargerIoClass::ModbusException, 7, "Custom"}));
  EXPECT_EQ(modbus_failure_to_charger_io_error(modbus::ProtocolMismatch{"bad header"}),
            (ChargerIoError{ChargerIoClass::InvalidResponse, std::nullopt, "bad header"}));
  // The Alfen transport names the exception so that refusals are recognised.
  EXPECT_EQ(alfen_exception_error(3).message, "Illegal data value (IllegalDataValue)");
  // Without a known name nothing is added in parentheses.
  EXPECT_EQ(alfen_exception_error(7).message, "Custom");
}

// Each arming raises the generation. A wait that ends under an older generation must leave the
// connection alone, or a connection in use would be closed 60 s after an earlier request.
TEST(ModbusIdleClose, OnlyTheLatestArmingCloses) {
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  int fds[2];
  // A local socket pair stands in for the connection, which lets the test watch the other end
  // directly.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The state receives a duplicate, so fds[0] remains the test's own and is closed at the end.
  ModbusIdleHandle handle{std::make_shared<ModbusIdleState>(duplicate_cloexec(fds[0])), {}};
  ASSERT_TRUE(spawn_modbus_idle_close(handle, clock, ctx.get_executor()));
  // Lets the armed task reach its wait before the clock moves.
  corvane::testing::drain(ctx);
  clock->advance(30s);
  ASSERT_TRUE(spawn_modbus_idle_close(handle, clock, ctx.get_executor()));
  corvane::testing::drain(ctx);
  // Now at 61 s: the first arming ran out at 60 s, the second, made at 30 s, lasts until 90 s.
  clock->advance(31s);  // the first arming's 60 s are over
  corvane::testing::drain(ctx);
  EXPECT_FALSE(handle.state->closed());
  EXPECT_EQ(handle.state->generation(), 2u);
  // 61 + 29 = 90 s, the end of the second arming.
  clock->advance(29s);
  corvane::testing::drain(ctx);
  EXPECT_TRUE(handle.state->closed());
  char byte;
  // fds[0] is still open, so closing the duplicate alone would not give this end of stream; the
  // socket has to be shut down.
  EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);  // the peer sees the end
  // A closed state cannot be armed again.
  EXPECT_FALSE(spawn_modbus_idle_close(handle, clock, ctx.get_executor()));
  ::close(fds[0]);
  ::close(fds[1]);
}

class AlfenTransportTest : public ::testing::Test {
 protected:
  AlfenSimulator sim;
  asio::io_context ctx;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Needs sim and clock in its initialiser, so it must stay declared after both of them.
  AlfenTransport transport{modbus::join_host_port("127.0.0.1", sim.port()), clock};

  AppResult<Words> read(std::uint8_t unit, std::uint16_t address, std::uint16_t count) {
    return run_sync(ctx, transport.read_registers(unit, address, count));
  }
  ports::PreparedWrite permit(std::optional<ports::MonoTime> deadline = std::nullopt) {
    return ports::PreparedWrite::bind(clock, revision, deadline);
  }
  std::shared_ptr<ports::RevisionCounter> revision = std::make_shared<ports::RevisionCounter>(7);
};

TEST_F(AlfenTransportTest, OneConnectionServesBothUnits) {
  // Constructing the transport does not connect; the first request does.
  EXPECT_FALSE(transport.is_connected());
  ASSERT_TRUE(read(1, 1201, 5));
  EXPECT_TRUE(transport.is_connected());
  auto serial = read(200, 157, 11);
  ASSERT_TRUE(serial);
  EXPECT_EQ((*serial)[0], 0x4143);  // "AC"
  // The two words of 16.0f.
  Words current{0x4180, 0};
  ASSERT_TRUE(run_sync(ctx, transport.write_registers_prepared(1, 1210, std::move(current), permit())));
  ASSERT_TRUE(run_sync(ctx, transport.write_register(1, 1215, 1)));
  EXPECT_EQ(sim.connections_accepted(), 1u);
  // Units 1 and 200 appear on the same connection. A block is written with function 16 and a
  // single register with function 6.
  EXPECT_EQ(
      sim.requests(),
      (std::vector<tools::SimRequest>{
          {1, 3, 1201, 5, {}}, {200, 3, 157, 11, {}}, {1, 16, 1210, 2, {0x4180, 0}}, {1, 6, 1215, 1, {1}}}));
}

TEST_F(AlfenTransportTest, IdleConnectionIsClosedAfterSixtySeconds) {
  ASSERT_TRUE(read(1, 306, 6));
  clock->advance(59s);
  corvane::testing::drain(ctx);
  // At 59 s this moves the close from 60 s to 119 s, so the connection still stands at 118 s.
  ASSERT_TRUE(read(1, 306, 6));  // re-arms
  clock->advance(59s);
  corvane::testing::drain(ctx);
  EXPECT_TRUE(transport.is_connected());
  EXPECT_EQ(sim.connections_accepted(), 1u);

  // 118 + 2 = 120 s, one second past the close.
  clock->advance(2s);
  corvane::testing::drain(ctx);
  EXPECT_FALSE(transport.is_connected());
  // The simulator learns of the close over a real socket, so the fake clock cannot say when.
  ASSERT_TRUE(run_until(ctx, [&] { return sim.open_connections() == 0; }));
  // The idle close is not an error for the caller: the next request connects again by itself.
  ASSERT_TRUE(read(1, 306, 6));
  EXPECT_EQ(sim.connections_accepted(), 2u);
  EXPECT_TRUE(transport.is_connected());
}

TEST_F(AlfenTransportTest, FailuresDropTheConnection) {
  struct Case {
    const char* name;
    SimFault fault;
    bool write;
    ChargerIoError expected;
  };
  const std::vector<Case> cases = {
      {"short answer",
       SimFault::ShortReply,
       false,
       {ChargerIoClass::InvalidResponse, std::nullopt, "Incomplete Alfen register value"}},
      {"long answer",
       SimFault::LongReply,
       false,
       {ChargerIoClass::InvalidResponse, std::nullopt, "Incomplete Alfen register value"}},
      {"closed after the request",
       SimFault::CloseOnRequest,
       false,
       {ChargerIoClass::ConnectionLost, std::nullopt, "Modbus connection closed before a response"}},
      {"half an answer",
       SimFault::HalfReply,
       false,
       {ChargerIoClass::InvalidResponse, std::nullopt,
        "Modbus connection closed with an incomplete response"}},
      {"wrong echo",
       SimFault::WrongEcho,
       true,
       {ChargerIoClass::InvalidResponse, std::nullopt, "Alfen write acknowledgement differs from request"}},
  };
  // Opens the connection, so each case starts on an existing one and the count can rise by exactly
  // one.
  ASSERT_TRUE(read(1, 306, 6));
  for (const auto& c : cases) {
    const auto connections = sim.connections_accepted();
    // Applies to the next request only, so the read that follows gets a proper answer.
    sim.fail_next(c.fault);
    // error() is taken without a check, so each fault listed must really make its request fail.
    auto r = c.write ? run_sync(ctx, transport.write_register(1, 1215, 3)).error() : read(1, 1210, 2).error();
    EXPECT_EQ(io_of(r), c.expected) << c.name;
    EXPECT_FALSE(transport.is_connected()) << c.name;
    ASSERT_TRUE(read(1, 1210, 2)) << c.name;  // a fresh connection
    EXPECT_EQ(sim.connections_accepted(), connections + 1) << c.name;
  }

  // An exception that refuses the write is the charger's answer: the
  // connection stands. One that says the charger failed drops it.
  sim.refuse(1, 1215, 2);
  // Code 2 is a decision about this request, and the answer arrived whole, so there is no reason
  // to reconnect.
  auto refused = run_sync(ctx, transport.write_register_prepared(1, 1215, 3, permit()));
  EXPECT_EQ(io_of(refused.error()), (ChargerIoError{ChargerIoClass::ModbusException, 2,
                                                    "Illegal data address (IllegalDataAddress)"}));
  EXPECT_TRUE(corvane::refused(refused.error()));
  EXPECT_TRUE(transport.is_connected());
  // Code 4 reports a failure of the device itself. It counts as no answer, so it is unknown
  // whether the write took effect.
  sim.refuse(1, 1215, 4);
  auto failed = run_sync(ctx, transport.write_register_prepared(1, 1215, 3, permit()));
  EXPECT_TRUE(no_answer(failed.error()));
  EXPECT_FALSE(transport.is_connected());
}

TEST_F(AlfenTransportTest, PermitIsCheckedOnceTheConnectionIsReady) {
  sim.clear_requests();
  // A deadline equal to the present has already passed.
  auto expired = permit(clock->now_monotonic());
  Words current{0x4180, 0};
  auto r = run_sync(ctx, transport.write_registers_prepared(1, 1210, std::move(current), expired));
  EXPECT_EQ(io_of(r.error()), (ChargerIoError{ChargerIoClass::NotPermitted, std::nullopt,
                                              "Validation error: control - Prepared charger write expired"}));
  // The permit is checked after connecting and before sending, because connecting can take long
  // enough for it to expire. The connection is therefore made while no request goes out.
  EXPECT_TRUE(run_until(ctx, [&] { return sim.connections_accepted() == 1; }));
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_TRUE(transport.is_connected()) << "nothing failed on the connection";

  auto superseded = permit();
  // This permit has no deadline; the changed revision alone makes it invalid.
  revision->fetch_add(1);
  EXPECT_EQ(io_of(run_sync(ctx, transport.write_register_prepared(1, 1215, 3, superseded)).error()).cls,
            ChargerIoClass::NotPermitted);
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(AlfenTransportTest, SilentChargerTimesOutAfterThreeSeconds) {
  ASSERT_TRUE(read(1, 306, 6));
  sim.fail_next(SimFault::Silent);
  // Started without waiting for the result: the read can end only after the clock is advanced
  // below.
  auto pending = corvane::testing::start(ctx, transport.read_registers(1, 306, 6));
  // Two requests, the opening read and the silent one. Waiting for the second makes sure that the
  // time runs out on the answer, not before the request is sent.
  ASSERT_TRUE(run_until(ctx, [&] { return sim.requests().size() == 2; }));
  clock->advance(3s);
  ASSERT_TRUE(run_until(ctx, [&] { return pending->done(); }));
  EXPECT_EQ(io_of(pending->value->error()),
            (ChargerIoError{ChargerIoClass::Timeout, std::nullopt, "Alfen read timed out"}));
  // The connection is given up because a late answer could still arrive on it.
  EXPECT_FALSE(transport.is_connected());
}

TEST(AlfenTransport, RefusedConnectionAndIpv6) {
  asio::io_context ctx;
  auto clock = std::make_shared<FakeClock>();
  std::uint16_t port;
  {
    // Borrows a port number from a simulator that is gone by the end of the block, so nothing
    // listens there when the transport connects.
    AlfenSimulator gone;
    port = gone.port();
  }
  AlfenTransport refused(modbus::join_host_port("127.0.0.1", port), clock);
  auto r = run_sync(ctx, refused.read_registers(1, 306, 6));
  ASSERT_FALSE(r);
  EXPECT_EQ(io_of(r.error()).cls, ChargerIoClass::ConnectionRefused);

  // Held by pointer because construction may throw inside the try block while the simulator has to
  // outlive it.
  std::unique_ptr<AlfenSimulator> v6;
  try {
    v6 = std::make_unique<AlfenSimulator>(AlfenSimulator::Options{"::1"});
  } catch (const std::exception&) {
    CORVANE_CANNOT_RUN_HERE("no IPv6 loopback");
  }
  // The colons of an IPv6 address must be kept apart from the one before the port, which is why
  // the address is built by join_host_port.
  AlfenTransport transport(modbus::join_host_port("::1", v6->port()), clock);
  EXPECT_TRUE(run_sync(ctx, transport.read_registers(1, 1215, 1)));
}

}  // namespace
}  // namespace corvane::charger_adapters
