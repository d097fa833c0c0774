// The GX charger-instance endpoints of the default installation: list the
// chargers of the GX, start one charger operation at a time as a background
// job, report that job, and tell this installation's display name.
//
//   GET  /api/gx/chargers      list_chargers
//   POST /api/gx/chargers      start_charger_action
//   GET  /api/gx/chargers/job  job_status
//   GET  /api/gx/label         label
//
// Only the default deployment on a GX has a runner; elsewhere the list says
// {"available": false} and the operations are refused. Every JSON object
// these handlers answer with has its members in alphabetical order.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gx_instances/runner.hpp"
#include "runtime/mutex.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web::gx_instances {

using corvane::gx_instances::InstanceRunner;

// One charger operation started by POST /api/gx/chargers.
struct ChargerJob {
  enum class State : std::uint8_t { Running, Complete, Failed };
  State state = State::Running;
  std::optional<nlohmann::json> result;  // Complete only
  std::optional<std::string> error;      // Failed only

  // {"error": text|null, "result": value|null, "state": "running"|"complete"|"failed"}
  nlohmann::json to_json() const;
};

// Shared by every request of the four routes for the life of the web server.
class Management {
 public:
  explicit Management(std::shared_ptr<InstanceRunner> runner) : runner_(std::move(runner)) {}

  const std::shared_ptr<InstanceRunner>& runner() const { return runner_; }

  // The current or last job: empty until the first operation starts. Held
  // only to read or replace the slot, never while the runner works.
  runtime::Mutex<std::optional<ChargerJob>> job;

 private:
  std::shared_ptr<InstanceRunner> runner_;
};

// The record the router creates once: with a runner over "/data" and
// `program` when management is possible here (the default deployment on a
// GX runs `program`), without one otherwise.
std::shared_ptr<Management> make_management(const std::optional<std::filesystem::path>& program,
                                            std::shared_ptr<ports::Timer> timer);

// The JSON form of the slot: null when empty.
nlohmann::json job_json(const std::optional<ChargerJob>& job);

// Whether web authentication is on and first-run setup is not pending.
boost::asio::awaitable<bool> has_gx_admin_access(const AppState& state);

boost::asio::awaitable<http::Response> list_chargers(AppState state, std::shared_ptr<Management> management);
boost::asio::awaitable<http::Response> start_charger_action(AppState state, const http::Request& req,
                                                            std::shared_ptr<Management> management);
boost::asio::awaitable<http::Response> job_status(AppState state, std::shared_ptr<Management> management);
boost::asio::awaitable<http::Response> label(AppState state);

}  // namespace corvane::web::gx_instances
