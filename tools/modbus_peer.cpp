// Modbus TCP peers for the side-by-side comparison (bench/compare), all on
// 127.0.0.1:
//
//   corvane_modbus_peer libmodbus-server [PORT]
//       a plain libmodbus server (registers 0..5199); prints "port N" and
//       serves until SIGTERM or SIGINT
//   corvane_modbus_peer read-load PORT CLIENTS REQUESTS [ADDRESS COUNT]
//       CLIENTS concurrent clients, each REQUESTS reads of COUNT holding
//       registers at ADDRESS (default 5000, 50) of unit 1; prints
//       "req_per_s R p50_us A p99_us B failures F"
//   corvane_modbus_peer client-rate PORT REQUESTS
//       the service's own Modbus client reading holding registers 1201..1205
//       of unit 1 REQUESTS times one after the other; prints
//       "round_trips_per_s R"
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "modbus/connection.hpp"
#include "modbus_load/modbus_load.hpp"

namespace {

namespace asio = boost::asio;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

int usage() {
  std::fputs(
      "usage: corvane_modbus_peer libmodbus-server [PORT]\n"
      "       corvane_modbus_peer read-load PORT CLIENTS REQUESTS [ADDRESS COUNT]\n"
      "       corvane_modbus_peer client-rate PORT REQUESTS\n",
      stderr);
  return 2;
}

int serve_libmodbus(std::uint16_t port) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  corvane::tools::LibmodbusServer server(port);
  if (server.port() == 0) {
    std::fputs("cannot listen\n", stderr);
    return 1;
  }
  std::printf("port %u\n", server.port());
  std::fflush(stdout);
  sigset_t none;
  sigemptyset(&none);
  while (!g_stop) ::sigsuspend(&none);
  return 0;
}

int client_rate(std::uint16_t port, int requests) {
  asio::io_context ctx;
  bool failed = false;
  double rate = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(ctx);
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        if (auto ec = co_await corvane::modbus::connect_cloexec(socket, endpoint); ec) {
          failed = true;
          co_return;
        }
        socket.set_option(asio::ip::tcp::no_delay(true));
        corvane::modbus::Connection conn(std::move(socket), 1);
        for (int i = 0; i < 50; ++i) {  // warm-up
          if (auto read = co_await conn.read_holding_registers(1201, 5); !read) failed = true;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < requests && !failed; ++i) {
          if (auto read = co_await conn.read_holding_registers(1201, 5); !read) failed = true;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rate = requests / seconds;
      },
      asio::detached);
  ctx.run();
  if (failed) {
    std::fputs("a request failed\n", stderr);
    return 1;
  }
  std::printf("round_trips_per_s %.1f\n", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  const auto num = [&](int i) { return std::atoi(argv[i]); };
  if (mode == "libmodbus-server" && argc <= 3) {
    return serve_libmodbus(static_cast<std::uint16_t>(argc == 3 ? num(2) : 0));
  }
  if (mode == "read-load" && (argc == 5 || argc == 7)) {
    corvane::tools::ReadLoad load;
    load.port = static_cast<std::uint16_t>(num(2));
    load.clients = num(3);
    load.requests_per_client = num(4);
    if (argc == 7) {
      load.address = static_cast<std::uint16_t>(num(5));
      load.count = static_cast<std::uint16_t>(num(6));
    }
    if (load.clients < 1 || load.requests_per_client < 1 || load.count < 1 || load.count > 125)
      return usage();
    const auto r = corvane::tools::run_read_load(load);
    std::printf("req_per_s %.1f p50_us %.1f p99_us %.1f failures %d\n", r.requests_per_second, r.p50_us,
                r.p99_us, r.failures);
    return r.failures == 0 ? 0 : 1;
  }
  if (mode == "client-rate" && argc == 4 && num(3) > 0) {
    return client_rate(static_cast<std::uint16_t>(num(2)), num(3));
  }
  return usage();
}
