// A real nginx for the route tests, running under a temporary prefix with its
// own pid file, error log, sites directory and lock file, started through a
// wrapper script that the transaction uses as its nginx binary. The wrapper
// records every call and can be told to fail "-t" once, to hang on the next
// reload, or to make nginx announce another listener port after a reload.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gx_management/nginx/route.hpp"
#include "gx_management/plan.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

std::uint16_t free_loopback_port();

class NginxPrefix {
 public:
  NginxPrefix();
  ~NginxPrefix();
  NginxPrefix(const NginxPrefix&) = delete;
  NginxPrefix& operator=(const NginxPrefix&) = delete;

  // Whether nginx came up (false: the machine has no usable nginx).
  bool running() const { return running_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path sites_dir() const { return dir_ / "sites-enabled"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  // The paths a transaction gets, with `timer` (the system clock when null).
  gx_management::nginx::GxRoutePaths paths(std::shared_ptr<ports::Timer> timer = nullptr) const;
  // A plan for the data directory with the given listener port.
  gx_management::ControlPanelPlan plan(std::uint16_t listener_port) const;

  // The wrapper's calls since the last clear, one argument text each.
  std::vector<std::string> calls() const;
  void clear_calls() const;
  // "fail-t", "hang-reload" or "skew".
  void flag(const std::string& name) const;
  // Rewrites nginx.conf with `http_extra` inside http {} and, unless
  // `include_sites` is false, the sites include line.
  void write_conf(const std::string& http_extra, bool include_sites) const;

  std::uint16_t http_port() const { return http_port_; }

 private:
  TempDir dir_;
  std::uint16_t http_port_;
  bool running_ = false;
};

}  // namespace corvane::testing
