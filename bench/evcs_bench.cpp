// The EVCS Modbus server beside a plain libmodbus server in the same run:
// requests per second and the 99th-percentile latency of a read of 50
// holding registers (5000-5049) from 1 and from 8 concurrent clients over
// loopback. The EVCS server runs on the service's runtime with four workers,
// the libmodbus server is the usual single-threaded select() loop.
#include <modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "modbus_server/server.hpp"
#include "runtime/listen.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace corvane;

constexpr int kRequestsPerClient = 5000;

// The EVCS server over a fixed snapshot, on its own runtime.
class EvcsServer {
 public:
  EvcsServer() {
    rt_ = std::move(*runtime::Runtime::build(4));
    auto [tx, rx] = runtime::mpsc::unbounded_channel<driver::DriverCommand>();
    rx_.emplace(std::move(rx));
    driver::DriverSnapshot s;
    s.driver_state = "Running";
    s.set_current = 16.0f;
    s.l1_power = 3680.0;
    s.total_energy_kwh = 1234.5;
    snapshots_.emplace(std::move(s));
    config::ModbusServerConfig settings;
    auto ctx = modbus_server::make_evcs_service_context(settings, driver::CommandSender::queue(tx),
                                                        snapshots_->subscribe());
    auto bound = runtime::bind_listener(rt_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = bound->local_endpoint().port();
    modbus_server::EvcsServerPorts ports;
    ports.announce = false;
    task_ = runtime::spawn(rt_->executor(),
                                 modbus_server::run_modbus_evcs_server(
                                     modbus_server::ModbusListeners{std::move(*bound), std::nullopt}, settings, ctx,
                                     std::move(ports)));
  }
  ~EvcsServer() {
    task_.abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    task_ = {};
    rt_.reset();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<runtime::mpsc::UnboundedReceiver<driver::DriverCommand>> rx_;
  std::optional<runtime::watch::Sender<driver::DriverSnapshot>> snapshots_;
  runtime::JoinHandle<void> task_;
  std::uint16_t port_ = 0;
};

// A plain libmodbus server answering the same read from 200 holding
// registers at 5000, many clients through select().
class LibmodbusServer {
 public:
  LibmodbusServer() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new_start_address(0, 0, 0, 0, 5000, 200, 0, 0);
    for (int i = 0; i < 200; ++i) map_->tab_registers[i] = static_cast<std::uint16_t>(i);
    listen_ = modbus_tcp_listen(ctx_, 16);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LibmodbusServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listen_, &all);
    int max_fd = listen_;
    std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    while (!stop_) {
      fd_set ready = all;
      timeval tv{0, 100'000};
      if (::select(max_fd + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= max_fd; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listen_) {
          const int c = ::accept(listen_, nullptr, nullptr);
          if (c >= 0) {
            FD_SET(c, &all);
            max_fd = std::max(max_fd, c);
          }
          continue;
        }
        modbus_set_socket(ctx_, fd);
        const int n = modbus_receive(ctx_, query.data());
        if (n > 0) {
          modbus_reply(ctx_, query.data(), n, map_);
        } else if (n == -1) {
          ::close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// N clients, each sending kRequestsPerClient reads one after the other.
void run_clients(benchmark::State& state, std::uint16_t port, int clients) {
  const std::vector<std::uint8_t> request = {0, 1, 0, 0, 0, 6, 1, 0x03, 0x13, 0x88, 0, 50};
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        s.set_option(tcp::no_delay(true), ec);
        std::vector<std::uint8_t> answer(7 + 2 + 100);
        auto& out = latencies[c];
        out.reserve(kRequestsPerClient);
        for (int i = 0; i < kRequestsPerClient && !ec; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          asio::write(s, asio::buffer(request), ec);
          if (!ec) asio::read(s, asio::buffer(answer), ec);
          if (ec || answer[7] != 0x03) {
            ++failures;
            break;
          }
          out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p99_us"] = all.empty() ? 0.0 : all[all.size() * 99 / 100];
    state.counters["failures"] = failures.load();
    state.SetIterationTime(seconds);
  }
}

void BM_EvcsRead50(benchmark::State& state) {
  EvcsServer server;
  run_clients(state, server.port(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_EvcsRead50)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LibmodbusRead50(benchmark::State& state) {
  LibmodbusServer server;
  run_clients(state, server.port(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_LibmodbusRead50)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
