// corvane_evcs_harness: the real charging driver with the demo charger and
// the real EVCS Modbus server, for black-box tests and benchmarks of the
// server. Listens on 127.0.0.1 (or --host) on a free port (or --port),
// prints "listening <port>" once it accepts connections, logs to standard
// error at DEBUG, and runs until standard input closes or reads "quit".
//
//   --port N            the port (0: a free one)
//   --host ADDRESS      the listening address (default 127.0.0.1)
//   --model NAME        evcs32a_v2, ac22, ac22e, ac22ns, evcs32a_ns_v2
//   --unit-id N         the unit id in the listening line
//   --control-panel     report the Control Panel firmware version
//   --mdns              announce the station by mDNS (only inside a private
//                       network namespace)
//   --hostname NAME     the host name source of the announcement
//   --mdns-restart-ms N the pause before a responder that stopped on an
//                       error is started again (default 10000)
//   --data-dir DIR      where the demo charger keeps its state (default: a
//                       new temporary directory)
//   --poll-ms N         the driver's poll interval (default 200)
//   --quiet             log at INFO instead of DEBUG
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "config/model.hpp"
#include "driver/construction.hpp"
#include "driver/main_loop.hpp"
#include "logging/subscriber.hpp"
#include "modbus_server/server.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  config::EvcsModel model = config::EvcsModel::Evcs32aNsV2;
  std::uint8_t unit_id = 1;
  bool control_panel = false;
  bool mdns = false;
  std::optional<std::string> hostname;
  std::optional<std::uint64_t> mdns_restart_ms;
  std::optional<std::filesystem::path> data_dir;
  std::uint64_t poll_ms = 200;
  bool quiet = false;
};

class Factory final : public driver::AdapterFactoryPort {
 public:
  explicit Factory(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ports::ChargerCapabilities capabilities_for(const config::Config& config) const override {
    return factory_.capabilities_for(config);
  }
  AppResult<ports::SharedChargerPort> build(const config::Config& config,
                                            std::shared_ptr<const ports::Clock> clock) override {
    return charger_adapters::create_charger_adapter(factory_, config, std::move(clock), dir_);
  }

 private:
  charger_adapters::ChargerAdapterFactory factory_;
  std::filesystem::path dir_;
};

class StderrSink final : public logging::LineSink {
 public:
  void write_line(std::string_view line) override { std::cerr << line << std::flush; }
};

std::optional<config::EvcsModel> model_named(std::string_view name) {
  const auto names = config::evcs_model_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<config::EvcsModel>(i);
  }
  return std::nullopt;
}

// GCC 12 pairs the frame's class operator new (Asio's recycling allocator,
// not inlined) with the std::free it inlines from the matching operator
// delete and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<int> run(Options o) {
  const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
  auto clock = ports::SystemClock::shared();

  std::filesystem::path dir;
  if (o.data_dir) {
    dir = *o.data_dir;
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-evcs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::cerr << "cannot create a data directory\n";
      co_return 1;
    }
    dir = tmpl;
  }

  config::Config cfg = config::Config::default_config();
  cfg.charger_integration = config::integration::Dummy{};
  cfg.poll_interval_ms = o.poll_ms;
  cfg.persistence_path = (dir / "state.json").string();
  cfg.modbus_server.enabled = true;
  cfg.modbus_server.host = o.host;
  cfg.modbus_server.port = o.port;
  cfg.modbus_server.unit_id = o.unit_id;
  cfg.modbus_server.evcs_model = o.model;
  if (o.control_panel) cfg.modbus_server.control_panel_address = config::Ipv4Octets{127, 77, 0, 1};

  driver::DriverPorts dp;
  dp.clock = clock;
  dp.timer = clock;
  dp.adapter_factory = std::make_shared<Factory>(dir);
  auto built = driver::make_driver(cfg, driver::DriverSeed{}, std::move(dp));

  auto listeners = co_await modbus_server::bind_modbus_listeners(o.host, o.port);
  if (!listeners) {
    std::cerr << "cannot bind: " << listeners.error() << "\n";
    co_return 1;
  }
  boost::system::error_code ec;
  const auto port = listeners->first.local_endpoint(ec).port();

  auto [stop_tx, stop_rx] = runtime::mpsc::unbounded_channel<int>();
  auto driver_task = runtime::spawn(ex, driver::run_driver(built.handle));

  auto ctx = modbus_server::make_evcs_service_context(cfg.modbus_server,
                                                      driver::CommandSender::queue(built.endpoints.commands),
                                                      built.endpoints.snapshots, clock);
  modbus_server::EvcsServerPorts sp;
  sp.announce = o.mdns;
  sp.hostname = o.hostname;
  if (o.mdns_restart_ms) sp.mdns_restart_pause = std::chrono::milliseconds(*o.mdns_restart_ms);
  auto server = runtime::spawn(ex, modbus_server::run_modbus_evcs_server(
                                       std::move(*listeners), cfg.modbus_server, ctx, std::move(sp)));
  std::cout << "listening " << port << std::endl;

  // Standard input is read on a thread of its own.
  std::thread reader([tx = stop_tx] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line == "identity") tx.send(1);
    }
    tx.send(0);
  });
  reader.detach();
  for (;;) {
    auto cmd = co_await stop_rx.recv();
    if (!cmd || *cmd == 0) break;
    if (auto id = modbus_server::modbus_identity_reader(ctx)) {
      std::cout << "identity " << std::hex << id->product_id << std::dec << " " << id->serial << " " << std::hex
                << id->firmware << std::dec << " " << id->name << std::endl;
    } else {
      std::cout << "identity none" << std::endl;
    }
  }
  server.abort();
  (void)co_await server.join();
  built.endpoints.shutdown.send(driver::ShutdownNotice{});
  (void)co_await driver_task.join();
  co_return 0;
}
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << flag << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (flag == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (flag == "--host") {
      o.host = value();
    } else if (flag == "--model") {
      auto m = model_named(value());
      if (!m) {
        std::cerr << "unknown model\n";
        return 2;
      }
      o.model = *m;
    } else if (flag == "--unit-id") {
      o.unit_id = static_cast<std::uint8_t>(std::stoul(value()));
    } else if (flag == "--control-panel") {
      o.control_panel = true;
    } else if (flag == "--mdns") {
      o.mdns = true;
    } else if (flag == "--hostname") {
      o.hostname = value();
    } else if (flag == "--mdns-restart-ms") {
      o.mdns_restart_ms = std::stoull(value());
    } else if (flag == "--data-dir") {
      o.data_dir = value();
    } else if (flag == "--poll-ms") {
      o.poll_ms = std::stoull(value());
    } else if (flag == "--quiet") {
      o.quiet = true;
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }

  logging::SubscriberSpec spec;
  const auto level = o.quiet ? logging::Level::Info : logging::Level::Debug;
  spec.outputs.push_back(logging::LogOutput{logging::LogOutput::Filter::Fixed, level, std::make_shared<StderrSink>()});
  spec.clock = ports::SystemClock::shared();
  spec.filter = logging::LogFilter::for_level(level);
  logging::install_subscriber(std::move(spec));

  auto rt = runtime::Runtime::build(4);
  if (!rt) {
    std::cerr << rt.error() << "\n";
    return 1;
  }
  const int code = (*rt)->block_on(run(std::move(o)));
  logging::uninstall_subscriber();
  return code;
}
