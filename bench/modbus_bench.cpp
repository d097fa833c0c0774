// Modbus TCP round trips per second on loopback against the Alfen simulator:
// the service's own client, and pymodbus's client against the same
// simulator in the same run for comparison.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "alfen_sim/alfen_simulator.hpp"
#include "modbus/connection.hpp"

namespace {

namespace asio = boost::asio;

// Built on the first call and kept until the program exits, so both benchmarks talk to one
// instance on one port.
corvane::tools::AlfenSimulator& simulator() {
  static corvane::tools::AlfenSimulator sim;
  return sim;
}

void BM_ModbusRoundTripCorvane(benchmark::State& state) {
  auto& sim = simulator();
  asio::io_context ctx;
  std::unique_ptr<corvane::modbus::Connection> conn;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(ctx);
        auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), sim.port());
        // A failed connect leaves conn null, which is how the code after ctx.run() learns of it.
        if (auto ec = co_await corvane::modbus::connect_cloexec(socket, endpoint); ec) co_return;
        // Small requests go out at once instead of waiting for earlier data to be acknowledged.
        socket.set_option(asio::ip::tcp::no_delay(true));
        conn = std::make_unique<corvane::modbus::Connection>(std::move(socket), 1);
      },
      asio::detached);
  ctx.run();
  if (!conn) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  bool failed = false;
  for (auto _ : state) {
    // The previous run() ended by running out of work, which leaves the context stopped; without
    // restart() the next run() would return at once and no request would be made.
    ctx.restart();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto r = co_await conn->read_holding_registers(1201, 5);
          if (!r) failed = true;
        },
        asio::detached);
    // Blocks until the one request has finished, so round trips never overlap and failed is
    // settled when it is checked.
    ctx.run();
    if (failed) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is used because a round trip is partly spent waiting on the socket, which CPU time
// would leave out and so inflate the rate.
BENCHMARK(BM_ModbusRoundTripCorvane)->MinTime(2.0)->UseRealTime();

// pymodbus's synchronous client, run as a child process against the same
// simulator; its own timing excludes the interpreter's start.
void BM_ModbusRoundTripPymodbus(benchmark::State& state) {
  auto& sim = simulator();
  double rate = 0;
  for (auto _ : state) {
    std::string cmd = std::string("/usr/bin/python3 ") + CORVANE_BENCH_DIR "/modbus_pymodbus_client.py " +
                      std::to_string(sim.port()) + " 5000 2>/dev/null";
    // pclose runs as the deleter on each way out, the early return included, and waits for the
    // child to end.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    char line[128] = {};
    // A missing interpreter or a failing script shows up here as no line or one that doesn't
    // match, since its error output is discarded.
    if (!pipe || !std::fgets(line, sizeof line, pipe.get()) ||
        std::sscanf(line, "round_trips_per_s %lf", &rate) != 1) {
      state.SkipWithError("pymodbus client did not run (python3-pymodbus missing?)");
      return;
    }
  }
  // A plain value, already a rate as the child printed it, so the time measured around the loop
  // doesn't enter into it.
  state.counters["round_trips_per_s"] = rate;
}
// One iteration is one whole child process, so the reported time includes starting the
// interpreter; compare the counter instead.
BENCHMARK(BM_ModbusRoundTripPymodbus)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
