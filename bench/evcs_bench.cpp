// The EVCS Modbus server beside a plain libmodbus server in the same run:
// requests per second and the 99th-percentile latency of a read of 50
// holding registers (5000-5049) from 1 and from 8 concurrent clients over
// loopback. The EVCS server runs on the service's runtime with four workers,
// the libmodbus server is the usual single-threaded select() loop.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>

#include "modbus_load/modbus_load.hpp"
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
    modbus_server::ModbusListeners listeners{std::move(*bound), std::nullopt};
    task_ = runtime::spawn(rt_->executor(), modbus_server::run_modbus_evcs_server(
                                                std::move(listeners), settings, ctx, std::move(ports)));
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

// N clients, each sending kRequestsPerClient reads one after the other.
void run_clients(benchmark::State& state, std::uint16_t port, int clients) {
  for (auto _ : state) {
    tools::ReadLoad load;
    load.port = port;
    load.clients = clients;
    load.requests_per_client = kRequestsPerClient;
    const auto r = tools::run_read_load(load);
    state.counters["req_per_s"] = r.requests_per_second;
    state.counters["p99_us"] = r.p99_us;
    state.counters["failures"] = r.failures;
    state.SetIterationTime(r.seconds);
  }
}

void BM_EvcsRead50(benchmark::State& state) {
  EvcsServer server;
  run_clients(state, server.port(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_EvcsRead50)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LibmodbusRead50(benchmark::State& state) {
  tools::LibmodbusServer server;
  run_clients(state, server.port(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_LibmodbusRead50)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
