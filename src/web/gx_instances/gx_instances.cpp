/*
 * Serves the charger list, starts charger operations and reports on the last one. The handlers
 * share one Management, whose null runner means that management is not possible here and whose
 * locked slot holds the current job. A start request marks the slot Running, spawns a detached
 * task and answers 202; the task stores its outcome in the slot, where the list and the job status
 * read it. Removing or restarting the charger "default" takes its own path and leaves the slot as
 * it was.
 */
#include "web/gx_instances/gx_instances.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "config/gx_display_name.hpp"
#include "core/version.hpp"
#include "driver/access.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "web/auth/auth_state.hpp"
#include "web/auth/require_auth.hpp"
#include "web/gx_instances/action_body.hpp"
#include "web/http/json_response.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::gx_instances {

namespace {

using boost::asio::awaitable;
using corvane::gx_instances::InstanceAction;
using Kind = InstanceAction::Kind;

constexpr std::string_view kSetupFirst = "Complete setup with an administrator account first";
constexpr std::string_view kAdminRequired = "GX administrator access is required";
constexpr std::string_view kSameOrigin = "Authenticated same-origin management is required";
constexpr std::string_view kOpenDefault = "Open the default Corvane Control Panel to manage chargers";
constexpr std::string_view kUseGet = "Use GET to list chargers";
constexpr std::string_view kBusy = "A charger operation is already running";
constexpr std::string_view kManagementHeader = "x-corvane-management";

http::Response error_body(unsigned status, std::string_view text) {
  return http::json_status_response(status, nlohmann::json{{"error", std::string(text)}});
}

// Runs the operation and records its end in the slot; detached from the
// request that started it.
awaitable<void> run_charger_job(std::shared_ptr<InstanceRunner> runner, InstanceAction action,
                                std::shared_ptr<Management> management) {
  // The slot is not locked during the run, so the list and job status can still read the Running
  // record.
  auto answer = co_await runner->run(std::move(action));
  ChargerJob finished;
  if (answer) {
    finished.state = ChargerJob::State::Complete;
    finished.result = std::move(*answer);
  } else {
    finished.state = ChargerJob::State::Failed;
    finished.error = std::move(answer).error();
  }
  // No other job can have taken the slot meanwhile, because a start is refused while it says
  // Running; what is replaced here is this job's own record.
  auto slot = co_await management->job.lock();
  *slot = std::move(finished);
}

}  // namespace

nlohmann::json ChargerJob::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  // Both members are present in every state: a running job gives null for error and for result.
  out["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  out["result"] = result ? *result : nlohmann::json(nullptr);
  switch (state) {
    case State::Running:
      out["state"] = "running";
      break;
    case State::Complete:
      out["state"] = "complete";
      break;
    case State::Failed:
      out["state"] = "failed";
      break;
  }
  return out;
}

nlohmann::json job_json(const std::optional<ChargerJob>& job) {
  return job ? job->to_json() : nlohmann::json(nullptr);
}

std::shared_ptr<Management> make_management(const std::optional<std::filesystem::path>& program,
                                            std::shared_ptr<ports::Timer> timer) {
  std::shared_ptr<InstanceRunner> runner;
  // Without a program the runner stays null, which is what the handlers test for.
  if (program) {
    runner = corvane::gx_instances::make_manager_runner(
        {.root = "/data", .executable = *program, .timer = std::move(timer)});
  }
  return std::make_shared<Management>(std::move(runner));
}

awaitable<bool> has_gx_admin_access(const AppState& state) {
  if (!state.auth) co_return false;
  const bool enabled = co_await state.auth->is_enabled();
  // Authentication that is on while setup is still pending does not count as access.
  co_return enabled && !auth::setup_required(state);
}

awaitable<http::Response> list_chargers(AppState state, std::shared_ptr<Management> management) {
  // Answered before the access check, so the caller learns that management is unavailable even
  // where access would be refused with 403.
  if (!management->runner()) co_return http::json_response(nlohmann::json{{"available", false}});
  const bool admin = co_await has_gx_admin_access(state);
  if (!admin) co_return error_body(403, kSetupFirst);
  auto answer = co_await management->runner()->run(InstanceAction::list());
  if (!answer) co_return error_body(409, answer.error());
  nlohmann::json list = std::move(*answer);
  // A null answer from the runner counts as an empty object. Any other value that is not an object
  // could not take the "job" and "version" members added below, so it ends in 409.
  if (list.is_null()) list = nlohmann::json::object();
  if (!list.is_object()) co_return error_body(409, corvane::gx_instances::kOperationFailed);
  {
    // The block limits the lock to copying the job into the answer.
    auto slot = co_await management->job.lock();
    list["job"] = job_json(*slot);
  }
  list["version"] = std::string(corvane::version());
  co_return http::json_response(list);
}

awaitable<http::Response> job_status(AppState state, std::shared_ptr<Management> management) {
  if (!management->runner()) co_return error_body(403, kAdminRequired);
  const bool admin = co_await has_gx_admin_access(state);
  if (!admin) co_return error_body(403, kAdminRequired);
  auto slot = co_await management->job.lock();
  co_return http::json_response(nlohmann::json{{"job", job_json(*slot)}});
}

awaitable<http::Response> start_charger_action(AppState state, const http::Request& req,
                                               std::shared_ptr<Management> management) {
  // The checks run in a fixed order: body, runner, management header, access, then the kind of
  // action. A malformed body is therefore reported as such even where there is no runner.
  auto action = read_instance_action(req);
  if (!action) co_return action.error().response();
  if (!management->runner()) co_return error_body(404, kOpenDefault);
  auto header = req.headers.get(kManagementHeader);
  // A browser sends a custom header to another origin only after a CORS preflight has allowed it,
  // so a plain cross-site form cannot supply this one.
  if (!header || *header != "1") co_return error_body(403, kSameOrigin);
  const bool admin = co_await has_gx_admin_access(state);
  if (!admin) co_return error_body(403, kSameOrigin);
  // The decoder accepts "list" as a valid tag, so it has to be turned away here.
  if (action->kind == Kind::List) co_return error_body(400, kUseGet);
  // A restart of "default" goes through the held driver instead of the runner; a refused hold is
  // answered as it stands, before anything is prepared.
  if (action->kind == Kind::Restart && action->id == "default") {
    if (state.driver) {
      auto held = co_await usecases::hold_driver(state.driver, req);
      if (!held) co_return std::move(held).error();
      co_await held->prepare_restart();
    }
    co_return http::json_response(nlohmann::json{{"restarting", true}});
  }

  // The test for a running job and the write of the new record happen under one lock, so of two
  // simultaneous requests just one starts and the other gets 409.
  auto slot = co_await management->job.lock();
  if (*slot && (*slot)->state == ChargerJob::State::Running) co_return error_body(409, kBusy);
  if (action->kind == Kind::Remove && action->id == "default") {
    // This removal is awaited within the request and its result is the answer. The slot is
    // released first, so that job queries do not wait for the runner.
    slot.unlock();
    auto answer = co_await management->runner()->run(std::move(*action));
    if (!answer) co_return error_body(409, answer.error());
    co_return http::json_response(*answer);
  }
  *slot = ChargerJob{};
  // The record already says Running before the task is spawned, so a status request sent right
  // after the 202 finds the job.
  slot.unlock();
  // The job outlives the request: on the worker pool, not the connection's thread.
  auto ex = state.workers_or(runtime::base_executor(co_await boost::asio::this_coro::executor));
  // Nobody joins the task. It gets its own shared pointers to the runner and the management
  // record, which keep both alive after the request is gone.
  runtime::spawn(ex, run_charger_job(management->runner(), std::move(*action), management)).detach();
  co_return http::json_status_response(202, nlohmann::json{{"accepted", true}});
}

awaitable<http::Response> label(AppState state) {
  std::optional<std::string> name;
  // The directory of the configuration file; a root or empty path has none.
  if (state.config_path && !state.config_path->empty() &&
      *state.config_path != state.config_path->root_path()) {
    // The directory is copied into the closure because the read happens on another thread; the
    // blocking pool keeps file access off the connection's thread. For /data/config.toml the
    // directory is /data.
    auto read = [dir = state.config_path->parent_path()] { return config::read_gx_display_name(dir); };
    name = co_await runtime::spawn_blocking(runtime::BlockingPool::shared(), std::move(read));
  }
  co_return http::json_response(
      nlohmann::json{{"name", name ? nlohmann::json(*name) : nlohmann::json(nullptr)}});
}

}  // namespace corvane::web::gx_instances
