// The automatic update cycle: every interval it checks the configured release
// source and, when automatic updates are on, installs the newest suitable
// release unless an update is running or pending, or the watchdog rolled
// that release back on this device before.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "ports/clock.hpp"
#include "updater/git_impl.hpp"
#include "updater/repo.hpp"

namespace corvane::updater {

// What the cycle reaches outside the updater.
struct AutoUpdatePorts {
  // A copy of the `updates` section, taken under the driver's lock.
  std::function<boost::asio::awaitable<config::UpdaterConfig>()> settings;
  // The driver's Timer, taken under the driver's lock.
  std::function<boost::asio::awaitable<std::shared_ptr<ports::Timer>>()> timer;
  // The check and the apply; empty: check_for_update and apply_update.
  std::function<boost::asio::awaitable<UpdateStatus>(const GitUpdater&, bool include_prereleases)> check;
  std::function<boost::asio::awaitable<AppResult<void>>(const GitUpdater&, std::optional<std::string> version,
                                                        bool include_prereleases)>
      apply;
};

// The task body: the first cycle at once, then one per interval, for ever.
boost::asio::awaitable<void> run_auto_update_cycle(std::shared_ptr<const UpdaterEnv> env,
                                                   AutoUpdatePorts ports);

// One cycle without its wait.
boost::asio::awaitable<void> run_auto_update_once(const std::shared_ptr<const UpdaterEnv>& env,
                                                  const AutoUpdatePorts& ports,
                                                  const config::UpdaterConfig& settings);

// The wait after a cycle: check_interval_hours x 3600 s, 0 counting as 1.
std::chrono::seconds auto_update_interval(std::uint32_t check_interval_hours);

// "Auto update check: current=…, latest=None|Some(\"tag\"), available=…".
std::string auto_update_check_line(const UpdateStatus& status);

// The member of "update-rollback.json" (its text) that names `latest`:
// "failed_release", then "failed_version"; none without a match.
std::optional<std::string> rollback_match(std::string_view rollback_json, std::string_view latest);

}  // namespace corvane::updater
