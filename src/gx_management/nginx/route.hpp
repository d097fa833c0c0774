// The Control Panel route in the GX's nginx, put in and taken out as one
// guarded transaction: the nginx layout and the route's files are checked,
// the site text is written, nginx validates and reloads, nginx itself must
// then answer the route probe (or stop answering it), and any failure puts
// the previous files and configuration back.
//
//   auto routes = nginx::make_route_manager(nginx::GxRoutePaths::defaults());
//   auto done = co_await routes->install(plan);   // or remove(plan)
//   if (!done) ... done.error().to_string()
//
// One transaction at a time per GX, across processes: the lock file is taken
// without waiting, so a second caller fails at once with Conflict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gx_management/nginx/error.hpp"
#include "gx_management/plan.hpp"
#include "ports/clock.hpp"

namespace corvane::gx_management::nginx {

struct GxRoutePaths {
  std::filesystem::path sites_dir;
  std::filesystem::path nginx_binary;
  std::filesystem::path lock_file;
  std::shared_ptr<ports::Timer> timer;
  std::uint16_t http_port = 80;

  // The GX's own locations, the program's timer and port 80.
  static GxRoutePaths defaults();
};

// The 86-character explanation nginx answers for "/firmware.bin".
inline constexpr std::string_view kFirmwareText =
    "Corvane is not a Victron EV Charging Station and cannot install Victron EVCS firmware.";
// The path nginx answers itself with the route's identity.
inline constexpr std::string_view kProbePath = "/.corvane-gx-route";

class GxRouteManager {
 public:
  virtual ~GxRouteManager() = default;
  virtual boost::asio::awaitable<GxResult<>> install(const ControlPanelPlan& plan) = 0;
  virtual boost::asio::awaitable<GxResult<>> remove(const ControlPanelPlan& plan) = 0;
};

std::shared_ptr<GxRouteManager> make_route_manager(GxRoutePaths paths);

// The site file: the ownership header and the nginx server block for the
// plan's address, http_port and listener.
std::string render_site_text(const ControlPanelPlan& plan, std::uint16_t http_port);

// Runs nginx with `args` (never through a shell), at most 10 s on the timer;
// its standard output, or Command(label).
boost::asio::awaitable<GxResult<std::string>> run_nginx_command(const GxRoutePaths& paths,
                                                                std::vector<std::string> args,
                                                                std::string_view label);
// "-t" then "-s reload", stopping at the first failure.
boost::asio::awaitable<GxResult<>> validate_and_reload(const GxRoutePaths& paths);

enum class ProbeMode { Exact, Prefix };
// Whether nginx answers the route probe on the plan's address with
// "<digest>:<listener port>" (Exact) or "<digest>:" followed by anything
// (Prefix); 1 s at most.
boost::asio::awaitable<bool> probe_management_route(const GxRoutePaths& paths, const ControlPanelPlan& plan,
                                                    ProbeMode mode);

// The whole transaction; `remove` takes the route out.
boost::asio::awaitable<GxResult<>> apply_nginx_route(const GxRoutePaths& paths, const ControlPanelPlan& plan,
                                                     bool remove);

}  // namespace corvane::gx_management::nginx
