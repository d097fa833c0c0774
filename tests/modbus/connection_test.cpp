// The Modbus TCP client against the Alfen simulator on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alfen_sim/alfen_simulator.hpp"
#include "modbus/client.hpp"
#include "modbus/connection.hpp"
#include "modbus/io_helpers.hpp"
#include "persistence/log_recorder.hpp"
#include "support/async.hpp"
#include "support/cannot_run.hpp"
#include "support/fake_clock.hpp"

namespace corvane::modbus {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using corvane::testing::run_sync;
using tools::AlfenSimulator;
using tools::SimFault;

// Takes host by value because a coroutine keeps its parameters in its frame, where a reference to
// a temporary could dangle after a suspension. A failed connect becomes an exception, so the
// caller gets a connected object or none. Requests start out with unit 1.
asio::awaitable<std::unique_ptr<Connection>> connect_to(std::string host, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto ec = co_await connect_cloexec(socket, tcp::endpoint(asio::ip::make_address(host), port));
  if (ec) throw boost::system::system_error(ec);
  co_return std::make_unique<Connection>(std::move(socket), 1);
}

TEST(ModbusConnection, RoundTripsCarryTheUnitOfEachRequest) {
  AlfenSimulator sim;
  asio::io_context ctx;
  auto conn = run_sync(ctx, connect_to("127.0.0.1", sim.port()));
  // Close-on-exec keeps the socket from leaking into a program started by exec.
  EXPECT_NE(::fcntl(conn->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  auto status = run_sync(ctx, conn->read_holding_registers(1201, 5));
  ASSERT_TRUE(status);
  // Text packs two characters per register, high byte first: 0x43 is C, 0x32 is 2, and zeros fill
  // the rest.
  EXPECT_EQ(*status, (std::vector<std::uint16_t>{0x4332, 0, 0, 0, 0}));  // "C2"
  // The unit id is state of the connection and applies to the requests made after it, so one
  // socket serves several units.
  conn->set_unit_id(200);
  ASSERT_TRUE(run_sync(ctx, conn->read_holding_registers(117, 5)));
  conn->set_unit_id(1);
  // The two words are the halves of a 32-bit float, high word first: 0x41800000 is 16.0.
  std::vector<std::uint16_t> current{0x4180, 0x0000};
  ASSERT_TRUE(run_sync(ctx, conn->write_multiple_registers(1210, std::move(current))));
  ASSERT_TRUE(run_sync(ctx, conn->write_single_register(1215, 1)));

  // Each row gives unit, function, address, count and written values; reads leave the last empty.
  EXPECT_EQ(sim.requests(), (std::vector<tools::SimRequest>{{1, 3, 1201, 5, {}},
                                                            {200, 3, 117, 5, {}},
                                                            {1, 16, 1210, 2, {0x4180, 0x0000}},
                                                            {1, 6, 1215, 1, {1}}}));
  EXPECT_EQ(sim.f32(1, 1210), 16.0f);
  EXPECT_EQ(sim.connections_accepted(), 1u);
}

TEST(ModbusConnection, FailuresOfOneRequest) {
  struct Case {
    const char* name;
    SimFault fault;
    Failure expected;
  };
  // The two kinds tell apart a close before any response byte from one inside a response.
  const std::vector<Case> cases = {
      {"closed right after the request", SimFault::CloseOnRequest,
       IoFailure{IoKind::ConnectionReset, "Modbus connection closed before a response"}},
      {"closed after half an answer", SimFault::HalfReply,
       IoFailure{IoKind::InvalidData, "Modbus connection closed with an incomplete response"}},
  };
  for (const auto& c : cases) {
    AlfenSimulator sim;
    sim.fail_next(c.fault);
    asio::io_context ctx;
    auto conn = run_sync(ctx, connect_to("127.0.0.1", sim.port()));
    auto r = run_sync(ctx, conn->read_holding_registers(306, 6));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }

  AlfenSimulator sim;
  asio::io_context ctx;
  auto conn = run_sync(ctx, connect_to("127.0.0.1", sim.port()));
  sim.fail_next(SimFault::WrongTransaction);
  auto r = run_sync(ctx, conn->read_holding_registers(306, 6));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ProtocolMismatch>(r.error()));

  // The same connection is used again after the mismatched reply and still delivers this answer.
  // The error pairs function 6 with exception code 3, and describe() turns the code into text.
  sim.refuse(1, 1215, 3);
  auto refused = run_sync(ctx, conn->write_single_register(1215, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Failure(ExceptionAnswer{6, 3}));
  EXPECT_EQ(describe(refused.error()), "Illegal data value");
}

TEST(ModbusConnection, JoinsIpv6HostsInBrackets) {
  EXPECT_EQ(join_host_port("192.168.1.10", 502), "192.168.1.10:502");
  // Without brackets the colons of the address would run into the one before the port. A host
  // already in brackets gets no second pair.
  EXPECT_EQ(join_host_port("::1", 502), "[::1]:502");
  EXPECT_EQ(join_host_port("[fe80::1]", 5020), "[fe80::1]:5020");
  EXPECT_EQ(join_host_port("charger.local", 502), "charger.local:502");
}

class ModbusClientTest : public ::testing::Test {
 protected:
  // Declared before ctx, so it is destroyed after it and outlives work still held by the context.
  corvane::testing::LogRecorder log;
  asio::io_context ctx;
};

TEST_F(ModbusClientTest, RequestBeforeConnectOnlyLogsTheRequest) {
  ModbusClient client("127.0.0.1", 502);
  auto r = run_sync(ctx, client.read_holding_registers(1, 5, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Modbus error: Not connected to Modbus server");
  auto lines = log.lines();
  // One line only: the failure is returned to the caller, not logged as well.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(lines[0].find("Reading 2 registers from address 5 on slave 1"), std::string::npos);
  EXPECT_NE(lines[0].find("component=modbus"), std::string::npos);
}

TEST_F(ModbusClientTest, ReadsWritesAndReportsExceptionsByName) {
  AlfenSimulator sim;
  ModbusClient client("127.0.0.1", sim.port());
  ASSERT_TRUE(run_sync(ctx, client.connect()));
  EXPECT_EQ(log.count({"INFO", "Successfully connected to Modbus server"}), 1u);

  auto words = run_sync(ctx, client.read_holding_registers(200, 1100, 2));
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::uint16_t>{0x4200, 0x0000}));  // 32.0
  EXPECT_TRUE(client.last_activity());
  std::vector<std::uint16_t> current{0x4140, 0x0000};
  ASSERT_TRUE(run_sync(ctx, client.write_multiple_registers(1, 1210, std::move(current))));
  EXPECT_EQ(sim.f32(1, 1210), 12.0f);

  // writes_only is turned off so that the refusal reaches a read.
  sim.refuse(1, 1201, 2, /*writes_only=*/false);
  auto refused = run_sync(ctx, client.read_holding_registers(1, 1201, 5));
  ASSERT_FALSE(refused);
  // A refused read reports slave, address and count; the refused write below names only the
  // exception.
  EXPECT_EQ(refused.error().to_string(),
            "Modbus error: Modbus exception while reading holding registers: IllegalDataAddress (slave=1, "
            "address=1201, count=5)");
  EXPECT_EQ(log.count({"WARN", "Modbus exception while reading holding registers"}), 1u);

  // No refusal was set for this one: the simulator itself answers unit 200, address 1 with
  // IllegalDataAddress.
  std::vector<std::uint16_t> one{1};
  auto bad_write = run_sync(ctx, client.write_multiple_registers(200, 1, std::move(one)));
  ASSERT_FALSE(bad_write);
  EXPECT_EQ(bad_write.error().to_string(),
            "Modbus error: Modbus exception while writing multiple registers: IllegalDataAddress");
  client.disconnect();
  EXPECT_FALSE(client.is_connected());
}

TEST_F(ModbusClientTest, ConnectFailures) {
  // A port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname then reads back. The socket
  // is closed without ever listening, so a connect there is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  ModbusClient refused("127.0.0.1", ntohs(addr.sin_port));
  auto r = run_sync(ctx, refused.connect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Modbus error: Failed to connect to Modbus server: Connection refused (os error 111)");

  // The client wants a literal address; a host name is reported as an invalid one.
  ModbusClient named("charger.local", 502);
  auto n = run_sync(ctx, named.connect());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), AppError::Kind::Modbus);
  EXPECT_TRUE(n.error().message().starts_with("Invalid socket address: ")) << n.error().message();
}

TEST_F(ModbusClientTest, TimeLimitsOfConnectAndRead) {
  // One fake clock fills both clock parameters, so the time limits expire when the test moves it,
  // with no real waiting.
  auto clock = std::make_shared<corvane::testing::FakeClock>();
  // A listener whose backlog is full drops further connection attempts.
  tcp::acceptor full(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  // Each socket sits behind a pointer so that it keeps its address while its connect is pending,
  // even when the vector grows. Nothing accepts them, so they go on filling the queue.
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(ctx));
    fillers.back()->async_connect(full.local_endpoint(), [](boost::system::error_code) {});
  }
  corvane::testing::settle(ctx);
  ModbusClient dropped("127.0.0.1", full.local_endpoint().port(), clock, clock);
  auto pending = corvane::testing::start(ctx, dropped.connect());
  corvane::testing::settle(ctx);
  // Still pending here, so it is the five-second step that ends the connect.
  ASSERT_FALSE(pending->done());
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return pending->done(); }));
  EXPECT_EQ(pending->value->error().to_string(), "Timeout error: Connection timeout");

  AlfenSimulator sim;
  sim.fail_next(SimFault::Silent);
  ModbusClient silent("127.0.0.1", sim.port(), clock, clock);
  ASSERT_TRUE(run_sync(ctx, silent.connect()));
  auto read = corvane::testing::start(ctx, silent.read_holding_registers(1, 306, 6));
  // The request must have arrived before time moves: by then the client has sent it and lacks only
  // the answer, and the two-second step ends that wait.
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return sim.requests().size() == 1; }));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(corvane::testing::run_until(ctx, [&] { return read->done(); }));
  EXPECT_EQ(read->value->error().to_string(), "Timeout error: Read operation timeout");
  EXPECT_EQ(log.count({"ERROR", "Read operation timeout"}), 1u);
}

TEST_F(ModbusClientTest, ReachesAnIpv6Peer) {
  // Held by pointer so that construction can fail inside the try block while the simulator
  // outlives it.
  std::unique_ptr<AlfenSimulator> sim;
  try {
    sim = std::make_unique<AlfenSimulator>(AlfenSimulator::Options{"::1"});
  } catch (const std::exception&) {
    CORVANE_CANNOT_RUN_HERE("no IPv6 loopback");
  }
  ModbusClient client("::1", sim->port());
  ASSERT_TRUE(run_sync(ctx, client.connect()));
  EXPECT_TRUE(run_sync(ctx, client.read_holding_registers(1, 1215, 1)));
  // The client was given a bare ::1, yet the logged address has brackets before the port.
  EXPECT_EQ(log.count({fmt::format("Connecting to Modbus server at [::1]:{}", sim->port())}), 1u);
}

}  // namespace
}  // namespace corvane::modbus
