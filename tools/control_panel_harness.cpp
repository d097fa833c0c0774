// Runs the GX Control Panel task (run_control_panel) for a data directory
// (that of a running corvane, whose "tls/certificate.der" it trusts) and a
// web port, with the nginx locations given on the command line, for
// black-box tests and benchmarks. Prints one JSON line with the plan's
// address and digest, then runs until killed.
//
//   corvane_control_panel_harness --data-dir DIR --web-port PORT --sites-dir DIR
//       --nginx BINARY --lock-file FILE --http-port PORT [--log-level LEVEL]

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "config/model.hpp"
#include "gx_management/nginx/route.hpp"
#include "gx_management/plan.hpp"
#include "gx_management/task.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"

using namespace corvane;

int main(int argc, char** argv) {
  std::string data_dir, sites_dir, nginx_binary, lock_file;
  std::string level = "INFO";
  int web_port = -1, http_port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--data-dir")
      data_dir = next();
    else if (a == "--web-port")
      web_port = std::stoi(next());
    else if (a == "--sites-dir")
      sites_dir = next();
    else if (a == "--nginx")
      nginx_binary = next();
    else if (a == "--lock-file")
      lock_file = next();
    else if (a == "--http-port")
      http_port = std::stoi(next());
    else if (a == "--log-level")
      level = next();
    else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  if (data_dir.empty() || sites_dir.empty() || nginx_binary.empty() || lock_file.empty() || web_port < 0 ||
      web_port > 65535 || http_port <= 0 || http_port > 65535) {
    std::fprintf(stderr,
                 "usage: corvane_control_panel_harness --data-dir DIR --web-port PORT --sites-dir DIR "
                 "--nginx BINARY --lock-file FILE --http-port PORT\n");
    return 2;
  }
  ::setenv("CORVANE_DISABLE_FILE_LOG", "1", 1);
  logging::LogSettings logging_config;
  logging_config.level = level;
  logging::run_logging_init(logging_config);

  // The Modbus identity of the data directory.
  auto cfg = config::Config::default_config();
  cfg.web.host = "127.0.0.1";
  cfg.web.port = static_cast<std::uint16_t>(web_port);
  cfg.modbus_server.enabled = true;
  cfg.modbus_server.host = "127.0.0.1";
  cfg.victron_mqtt.enabled = false;
  auto plan = gx_management::ControlPanelPlan::for_backend(data_dir, cfg, true, false);
  if (!plan) {
    std::fprintf(stderr, "no Control Panel plan for %s\n", data_dir.c_str());
    return 1;
  }
  std::printf("%s\n", fmt::format(R"({{"address":"{}","digest":"{}"}})", gx_management::dotted_address(*plan),
                                  plan->digest)
                          .c_str());
  std::fflush(stdout);

  auto clock = ports::SystemClock::shared();
  gx_management::nginx::GxRoutePaths paths{.sites_dir = sites_dir,
                                           .nginx_binary = nginx_binary,
                                           .lock_file = lock_file,
                                           .timer = clock,
                                           .http_port = static_cast<std::uint16_t>(http_port)};
  auto rt = runtime::Runtime::build(2);
  if (!rt) return 1;
  (*rt)->block_on(
      gx_management::run_control_panel(*plan, gx_management::nginx::make_route_manager(paths), clock, clock));
  return 1;
}
