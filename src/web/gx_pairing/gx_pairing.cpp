/*
 * Reports, creates and removes the broker pairing for the broker that the configuration in force
 * names. Each handler first resolves the pairing service and the target; a change then runs as a
 * separate task, which compares the pairing before and after and re-applies the configuration when
 * needed. The target is copied out of the configuration before the task starts, so the task works
 * on the address that was in force when the request was accepted. Failures are passed along as
 * ready HTTP responses.
 */
#include "web/gx_pairing/gx_pairing.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/unicode_space.hpp"
#include "driver/access.hpp"
#include "gx_broker/pairing.hpp"
#include "runtime/task.hpp"
#include "web/http/json_response.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::gx_pairing {

namespace {

using boost::asio::awaitable;
using gx_broker::PairingIdentity;
using gx_broker::PairingService;

constexpr std::string_view kUnavailable = "GX pairing is unavailable in this process.";
constexpr std::string_view kStopped = "The pairing change stopped unexpectedly. Try again.";

// Holds its own copy of the identity and a share of the service, so it remains usable after the
// driver lock is released.
struct Target {
  std::shared_ptr<PairingService> service;
  PairingIdentity identity;
};

http::Response error_text(unsigned status, std::string text) {
  nlohmann::ordered_json body;
  body["error"] = std::move(text);
  return http::json_status_response(status, body);
}

PairingIdentity identity_of(const config::Config& in_force) {
  const auto& mqtt = in_force.victron_mqtt;
  // The host is compared and paired without surrounding white space: " venus.local " becomes
  // "venus.local". The result owns its strings and does not refer to the configuration.
  return PairingIdentity{std::string(core::trim_unicode_space(mqtt.broker_host)), mqtt.device_id};
}

// The pairing service and the broker the configuration in force names. A
// request that acts on them (`acting`) reads it under the driver lock as
// every request that acts takes it, its sign-in decided again there: a
// pairing asked for just before a password change is not made after it.
awaitable<Result<Target, http::Response>> read_target(const AppState& state,
                                                      const http::Request* acting = nullptr) {
  if (!state.has_driver()) co_return Err(error_text(503, std::string(kUnavailable)));
  // The cast yields null both when no identity object is set and when it is of another type;
  // either way the answer is 503.
  auto service = std::dynamic_pointer_cast<PairingService>(state.startup->mqtt_identity);
  if (!service) co_return Err(error_text(503, std::string(kUnavailable)));
  if (acting) {
    // The hold is local to this block, so it is gone before the caller starts the pairing job.
    auto held = co_await usecases::hold_driver(state.driver, *acting);
    if (!held) co_return Err(std::move(held).error());
    co_return Target{std::move(service), identity_of(held->config())};
  }
  // Filled inside the callback, while the configuration can be read; the local lives in the
  // coroutine frame and so survives the wait.
  PairingIdentity identity;
  co_await driver::read_config(
      state.driver, [&identity](const config::Config& in_force) { identity = identity_of(in_force); });
  co_return Target{std::move(service), std::move(identity)};
}

http::Response status_response(const gx_broker::PairingStatus& status) {
  return http::json_text_response(200, status_json(status));
}

// Makes the running services take up the changed pairing: the configuration
// in force applied again, under the runtime lock.
awaitable<std::optional<http::Response>> apply_pairing_change(const AppState& state,
                                                              std::string_view reason) {
  const auto& applier = state.startup->settings_applier;
  // An empty result means there is nothing to report: either no applier is set or applying
  // succeeded. A response means failure.
  if (!applier) co_return std::nullopt;
  auto applied = co_await driver::apply_config_in_force(state.driver, *applier);
  if (applied) co_return std::nullopt;
  co_return error_text(500, std::string(reason) + ", but could not apply it: " + applied.error().to_string());
}

// Takes its state, service and target by value, because the task can outlive the request that
// created it.
awaitable<http::Response> run_pair_job(AppState state, std::shared_ptr<PairingService> service,
                                       PairingIdentity target) {
  const bool was_paired = service->current(target).has_value();
  auto result = co_await service->pair(target);
  const bool is_paired = service->current(target).has_value();
  // A success is applied even if a pairing existed before, since true on both sides can hide a
  // replaced one. An error is applied only if the pairing appeared or vanished during the attempt:
  // paired before and unpaired after still needs it.
  if (result || was_paired != is_paired) {
    auto failed = co_await apply_pairing_change(state, "Changed the pairing");
    if (failed) co_return std::move(*failed);
  }
  // The pairing error is reported after the re-application; if that fails too, its 500 is the
  // answer instead.
  if (!result) co_return error_response(result.error());
  const auto status = service->status(target);
  // The service can report success while the target has no pairing; that is answered as a changed
  // address, not as a success showing "paired": false.
  if (!status.paired)
    co_return error_response(gx_broker::PairingError(gx_broker::PairingError::Kind::AddressChanged));
  co_return status_response(status);
}

awaitable<http::Response> run_forget_job(AppState state, std::shared_ptr<PairingService> service,
                                         PairingIdentity target) {
  const bool was_paired = service->current(target).has_value();
  // forget() takes no target, whereas the checks around it ask about this one. If the target was
  // unpaired before and after, nothing is re-applied.
  auto result = service->forget();
  const bool is_paired = service->current(target).has_value();
  if (was_paired != is_paired) {
    auto failed = co_await apply_pairing_change(state, "Removed the pairing");
    if (failed) co_return std::move(*failed);
  }
  if (!result) co_return error_response(result.error());
  co_return status_response(service->status(target));
}

// Runs the job as a task of its own on the worker pool and waits for it; a
// wait that is abandoned leaves the task running to its end. What the job
// starts (the applied settings' producers) lives there too, not on the
// connection's thread.
awaitable<http::Response> run_change(const AppState& state, awaitable<http::Response> job) {
  auto ex = state.workers_or(runtime::base_executor(co_await boost::asio::this_coro::executor));
  auto handle = runtime::spawn(ex, std::move(job));
  // Detaches when the frame is destroyed, be it after the join or in the middle of the wait.
  // let_run is declared after handle and so destroyed first, which keeps its reference valid.
  struct LetRun {
    runtime::JoinHandle<http::Response>& h;
    ~LetRun() { h.detach(); }
  } let_run{handle};
  auto done = co_await handle.join();
  // An empty join result means the task ended without a response to pass on.
  if (!done) co_return error_text(500, std::string(kStopped));
  co_return std::move(*done);
}

}  // namespace

std::string status_json(const gx_broker::PairingStatus& s) {
  // An ordered_json keeps insertion order, so the order of the assignments below is the order on
  // the wire.
  nlohmann::ordered_json j;
  // The return type is spelled out because the two returns, nullptr and a value, would not deduce
  // to one type.
  auto optional = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  j["local_broker"] = s.local_broker;
  j["broker_host"] = s.broker_host;
  j["paired"] = s.paired;
  j["token_name"] = optional(s.token_name);
  j["tls_port"] = optional(s.tls_port);
  j["certificate_sha256"] = optional(s.certificate_sha256);
  j["paired_at"] = optional(s.paired_at);
  j["connection_error"] = optional(s.connection_error);
  return http::compact_json(j);
}

http::Response error_response(const gx_broker::PairingError& error) {
  nlohmann::ordered_json body;
  body["code"] = std::string(error.code());
  body["error"] = error.message();
  return http::json_status_response(error.http_status(), body);
}

awaitable<http::Response> status(AppState state, const http::Request&) {
  auto target = co_await read_target(state);
  if (!target) co_return std::move(target).error();
  co_return status_response(target->service->status(target->identity));
}

awaitable<http::Response> pair(AppState state, const http::Request& req) {
  // Passing the request makes read_target decide the sign-in again under the driver lock before
  // any job exists.
  auto target = co_await read_target(state, &req);
  if (!target) co_return std::move(target).error();
  co_return co_await run_change(state,
                                run_pair_job(state, std::move(target->service), std::move(target->identity)));
}

awaitable<http::Response> forget(AppState state, const http::Request& req) {
  auto target = co_await read_target(state, &req);
  if (!target) co_return std::move(target).error();
  co_return co_await run_change(
      state, run_forget_job(state, std::move(target->service), std::move(target->identity)));
}

}  // namespace corvane::web::gx_pairing
