/*
 * Carries out the charging commands of the JSON API and words their answers. A handler passes the
 * request through a chain of stages, and the first stage that fails supplies the answer: a
 * malformed body is reported before the driver is waited for, a value out of range only after the
 * readiness guard has passed. The held driver then stays in the coroutine frame while the
 * operation runs, so the guard's verdict and the command belong to one hold. What was asked and
 * what took effect come back side by side, with a separate status for a change that is stored but
 * not yet at the charger.
 */
#include "web/control/control.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/io/record.hpp"
#include "driver/access.hpp"
#include "web/http/json_record.hpp"
#include "web/http/json_response.hpp"
#include "web/response/json_fields.hpp"
#include "web/usecases/control_commands.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::control {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using nlohmann::json;

// --- request bodies

struct ModeBody {
  // Any eight-bit number can sit here; set_mode narrows it to 0 to 2.
  std::uint8_t mode = 0;
};

// StartStopBody and AutoStartBody.
struct SwitchBody {
  // Optional, so that an absent member differs from 0 or false. Neither member is required by the
  // spec: a body may carry one, both or none, and resolve_switch decides what that means.
  std::optional<std::uint8_t> value;
  std::optional<bool> enabled;
};

struct SetCurrentBody {
  double amps = 0.0;  // narrowed only once checked
};

struct SetPhasesBody {
  std::uint8_t phases = 0;
};

// The spec is built on the first call and shared by later requests. Initialisation of a
// function-local static is thread-safe, so handlers can use the reference without a lock.
const config::RecordSpec<ModeBody>& mode_body() {
  static const auto spec = [] {
    config::RecordSpec<ModeBody> s;
    s.name = "ModeBody";
    // Required, because a missing member would otherwise be indistinguishable from the default 0,
    // which selects manual mode.
    s.fields = {config::field("mode", &ModeBody::mode).require()};
    return s;
  }();
  return spec;
}

// Both switch commands accept the same two members and differ only in the record's name. Callers
// keep the returned spec in a static of their own.
config::RecordSpec<SwitchBody> switch_body(std::string name) {
  config::RecordSpec<SwitchBody> s;
  s.name = std::move(name);
  s.fields = {config::field("value", &SwitchBody::value), config::field("enabled", &SwitchBody::enabled)};
  return s;
}

const config::RecordSpec<SwitchBody>& start_stop_body() {
  static const auto spec = switch_body("StartStopBody");
  return spec;
}

const config::RecordSpec<SwitchBody>& auto_start_body() {
  static const auto spec = switch_body("AutoStartBody");
  return spec;
}

const config::RecordSpec<SetCurrentBody>& set_current_body() {
  static const auto spec = [] {
    config::RecordSpec<SetCurrentBody> s;
    s.name = "SetCurrentBody";
    // Required for the same reason as the mode: the default 0.0 is a valid current, so an omitted
    // member must not pass for a request of 0 A.
    s.fields = {config::field("amps", &SetCurrentBody::amps).require()};
    return s;
  }();
  return spec;
}

const config::RecordSpec<SetPhasesBody>& set_phases_body() {
  static const auto spec = [] {
    config::RecordSpec<SetPhasesBody> s;
    s.name = "SetPhasesBody";
    s.fields = {config::field("phases", &SetPhasesBody::phases).require()};
    return s;
  }();
  return spec;
}

// --- values

// `value` 0 or 1 wins; without it `enabled`; anything else is unusable.
std::optional<bool> resolve_switch(const SwitchBody& body) {
  if (body.value) {
    // An unusable value does not fall back to the other member: {"value":2,"enabled":true} gives
    // none, while {"value":0,"enabled":true} gives false.
    if (*body.value > 1) return std::nullopt;
    return *body.value == 1;
  }
  // Passes absence on as well. A body with neither member gives none, which the handlers answer
  // with 400.
  return body.enabled;
}

// The requested current as a 32-bit float: none when negative, not a number
// or infinite as a 32-bit value; negative zero becomes 0.
std::optional<float> requested_amps(double amps) {
  // Halfway past the largest float: from here on the nearest float is an
  // infinity.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;
  // NaN needs its own test because it compares false with both bounds and would slip through.
  // Negative zero is not below 0.0, so it goes on to the last line.
  if (std::isnan(amps) || amps < 0.0 || amps >= kRoundsToInfinity) return std::nullopt;
  // Doubles between the largest float and the halfway point round down to the largest float.
  // Returning it here keeps the cast below inside the range a float can hold.
  if (amps > static_cast<double>(FLT_MAX)) return FLT_MAX;
  const auto narrowed = static_cast<float>(amps);
  // Besides negative zero this covers positive values too small for a float: 1e-60 narrows to 0
  // and is accepted as 0 A.
  return narrowed == 0.0f ? 0.0f : narrowed;
}

// --- answers

Response refusal(std::string_view code, std::string_view message) {
  // Status 409 is for a well-formed command that the present state of the system rules out; a bad
  // value gets the 400 of control_error_response instead.
  return http::json_status_response(409, json{{"error", code}, {"message", message}, {"ok", false}});
}

// The command outcome of the four control POSTs. When the 0 A write that
// ended GX control failed, the change is stored but waits for the charger.
json command_outcome(std::string_view value_key, std::string_view prefix, const json& requested,
                     const json& effective, bool release_write_failed) {
  json doc = json::object();
  put(doc, "ok", true);
  put(doc, "accepted", true);
  if (release_write_failed) {
    // Null stands for "not yet". Since ok and accepted stay true for a stored change, a client has
    // to look at applied or command_status to notice that the charger has not taken it.
    doc["applied"] = nullptr;
    put(doc, "command_status", "deferred");
    put(doc, "message", kReleaseWriteFailedMessage);
  } else {
    put(doc, "applied", true);
    put(doc, "command_status", "applied");
  }
  // The plain key repeats the effective value, not the requested one. If 20 A were asked and 16 A
  // stored, the answer would hold amps 16, requested_amps 20 and effective_amps 16.
  doc[std::string(value_key)] = effective;
  doc["requested_" + std::string(prefix)] = requested;
  doc["effective_" + std::string(prefix)] = effective;
  return doc;
}

// Three-way result: Applied gives applied true, Refused gives false and also turns ok and accepted
// false, and any other result gives null with the command still accepted. A refusal is told by
// these members, since set_phases sends all three through the same response call.
json phase_outcome(const driver::PhaseCommandOutcome& o) {
  using driver::PhaseCommandResult;
  const bool failed = o.outcome == PhaseCommandResult::Refused;
  json doc = json::object();
  put(doc, "accepted", !failed);
  doc["applied"] =
      o.outcome == PhaseCommandResult::Applied ? json(true) : (failed ? json(false) : json(nullptr));
  put(doc, "command_status", to_text(o.outcome));
  put(doc, "effective_phases", o.effective_phases);
  put(doc, "message", o.message);
  put(doc, "ok", !failed);
  put(doc, "phases", o.effective_phases);
  put(doc, "requested_phases", o.requested_phases);
  return doc;
}

// Switch answers use the number form whichever member the client sent, so {"enabled":true} is
// answered with value 1.
json switch_number(bool on) {
  return json(static_cast<std::uint8_t>(on ? 1 : 0));
}

}  // namespace

// On success the caller owns the hold and must keep it until its operation is done. On a refusal
// after the wait, the held driver is destroyed along with this coroutine's locals.
awaitable<Result<driver::HeldDriver, Response>> hold_for_control(const AppState& state, const Request& req) {
  using usecases::ControlReadiness;
  // Tested before the wait, as there is no driver to hold. The client sees the same answer as for
  // RestartRequired below.
  if (!state.has_driver()) co_return Err(refusal("runtime_restart_required", kRestartRequiredMessage));
  auto held = co_await usecases::hold_driver(state.driver, req);
  if (!held) co_return Err(std::move(held).error());
  // Judged on the held driver, and that same hold is returned, so no other holder of the driver
  // lock can come between this check and the command.
  switch (usecases::control_readiness(*held, state.startup->started_without_control)) {
    case ControlReadiness::SetupRequired:
      co_return Err(refusal("setup_required", kSetupRequiredMessage));
    case ControlReadiness::ConfigRecovery:
      co_return Err(refusal("config_recovery_active", kConfigRecoveryMessage));
    case ControlReadiness::RestartRequired:
      co_return Err(refusal("runtime_restart_required", kRestartRequiredMessage));
    case ControlReadiness::Ready:
      break;
  }
  co_return std::move(*held);
}

// The field is not necessarily a body member: the two switch commands pass "startstop" and
// "autostart", as their value may come from either of two members.
Response control_error_response(std::string_view field, std::string_view message) {
  return http::json_status_response(
      400, json{{"error", "invalid_control_request"}, {"field", field}, {"message", message}, {"ok", false}});
}

// The state is taken by value, so the coroutine frame owns a copy across the awaits. The request
// is only referenced and must outlive the coroutine; the same holds for the other handlers.
awaitable<Response> set_mode(AppState state, const Request& req) {
  auto body = http::read_json_record(req, mode_body());
  if (!body) co_return body.error().response();
  auto held = co_await hold_for_control(state, req);
  if (!held) co_return std::move(held).error();
  const std::uint8_t mode = body->mode;
  if (mode > 2)
    co_return control_error_response("mode", "Mode must be 0 (manual), 1 (auto), or 2 (scheduled)");
  // False does not mean the mode was rejected. It is passed on inverted as release_write_failed,
  // and the client gets an accepted answer marked deferred.
  const bool written = co_await held->change_mode(mode);
  co_return http::json_response(command_outcome("mode", "mode", json(mode), json(mode), !written));
}

awaitable<Response> set_startstop(AppState state, const Request& req) {
  auto body = http::read_json_record(req, start_stop_body());
  if (!body) co_return body.error().response();
  auto held = co_await hold_for_control(state, req);
  if (!held) co_return std::move(held).error();
  const auto start = resolve_switch(*body);
  if (!start) {
    co_return control_error_response("startstop",
                                     "Start/stop requires value 0 or 1, or enabled true or false");
  }
  // Overload protection turns the command down with 409, a failed release write is reported as
  // deferred, and any other result counts as applied.
  const auto result = co_await held->change_start_stop(*start);
  if (result == driver::StartStopResult::RefusedByOverload)
    co_return refusal("overload_protection", kOverloadMessage);
  const json value = switch_number(*start);
  co_return http::json_response(
      command_outcome("value", "value", value, value, result == driver::StartStopResult::ReleaseWriteFailed));
}

awaitable<Response> get_autostart(AppState state, const Request&) {
  // A missing driver gives a bare 503 without a JSON body, unlike the 409 of the commands.
  if (!state.has_driver()) co_return Response{.status = 503};
  const bool on = co_await driver::autostart_enabled(state.driver);
  co_return http::json_response(json{{"value", switch_number(on)}});
}

awaitable<Response> set_autostart(AppState state, const Request& req) {
  auto body = http::read_json_record(req, auto_start_body());
  if (!body) co_return body.error().response();
  auto held = co_await hold_for_control(state, req);
  if (!held) co_return std::move(held).error();
  const auto on = resolve_switch(*body);
  if (!on) {
    co_return control_error_response("autostart",
                                     "Autostart requires value 0 or 1, or enabled true or false");
  }
  // Not awaited and without a result to look at, so the outcome below passes false for the failed
  // write and reports the change as applied.
  held->change_autostart(*on);
  const json value = switch_number(*on);
  co_return http::json_response(command_outcome("value", "value", value, value, false));
}

awaitable<Response> set_current(AppState state, const Request& req) {
  auto body = http::read_json_record(req, set_current_body());
  if (!body) co_return body.error().response();
  auto held = co_await hold_for_control(state, req);
  if (!held) co_return std::move(held).error();
  const auto amps = requested_amps(body->amps);
  if (!amps)
    co_return control_error_response("amps", "Current must be a finite value greater than or equal to 0");
  // The returned value goes out as the effective current beside the requested one, so a client can
  // see when the two differ.
  const float stored = held->change_current(*amps);
  co_return http::json_response(
      command_outcome("amps", "amps", json_value(*amps), json_value(stored), false));
}

awaitable<Response> set_phases(AppState state, const Request& req) {
  auto body = http::read_json_record(req, set_phases_body());
  if (!body) co_return body.error().response();
  auto held = co_await hold_for_control(state, req);
  if (!held) co_return std::move(held).error();
  const std::uint8_t phases = body->phases;
  // A count of 2 is refused like 0 or 4; only single-phase and three-phase are accepted.
  if (phases != 1 && phases != 3) co_return control_error_response("phases", driver::kPhasesOneOrThree);
  const auto outcome = co_await held->change_phases(phases);
  // The driver is given up before the answer is built, which needs only the outcome. After this
  // move the held driver must not be used.
  co_await driver::let_go(std::move(*held));
  co_return http::json_response(phase_outcome(outcome));
}

}  // namespace corvane::web::control
