/*
 * Lets a client read and change the simulated vehicle state, and holds back tests of physical
 * chargers while the simulation is in use. Setting the state and guarding a probe ask the driver
 * the same two questions, whether the dummy integration is configured and whether a restart is
 * pending, with opposite aims: one needs the demo charger running, the other needs it absent. The
 * state itself lives in the data directory, not in the driver.
 */
#include "web/demo/demo.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "charger_adapters/demo/demo_state.hpp"
#include "config/io/doc_reader.hpp"
#include "driver/access.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/usecases/hold_driver.hpp"

namespace corvane::web::demo {

namespace {

using boost::asio::awaitable;
using charger_adapters::DemoState;

constexpr std::string_view kProbePrefix = "/api/config/test_";

bool is_demo(const config::Config& config) {
  return std::holds_alternative<config::integration::Dummy>(config.charger_integration.as_variant());
}

nlohmann::json error_only(std::string text) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(text);
  return body;
}

// The body as a state: a JSON string naming it, or an object whose one
// member is the name with a null value.
Result<DemoState, http::InputRejection> read_state_body(const http::Request& req) {
  auto doc = http::read_json_document(req);
  if (!doc) return Err(std::move(doc).error());
  config::DocReader reader(/*track_paths=*/true);
  // Refers into doc, which therefore has to stay alive for the rest of the function.
  const config::DocValue& v = doc.value();
  std::string name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_map() && v.as_map().size() == 1 && v.as_map().front().value.is_null()) {
    name = v.as_map().front().key;
  } else if (v.is_map() && v.as_map().size() == 1) {
    // Kept apart from the last branch so that the error concerns the member's value: {"ready":1}
    // is rejected for the 1. An array, an empty object or one with two members is rejected as a
    // whole below.
    return Err(http::shape_rejection(reader.invalid_type(v.as_map().front().value, "unit variant")));
  } else {
    return Err(http::shape_rejection(reader.invalid_type(v, "enum DemoState")));
  }
  // The shape is right by now, but the name may still be unknown; that is reported as the same
  // kind of rejection.
  auto state = charger_adapters::demo_state_from_name(name);
  if (!state) return Err(http::shape_rejection(reader.error(state.error())));
  return *state;
}

}  // namespace

awaitable<http::Response> state(AppState state, const http::Request&) {
  const bool enabled = (co_await driver::demo_charger(state.driver)).configured;
  // The ordered variant keeps insertion order, so enabled comes before state; the default json
  // type sorts its keys.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["enabled"] = enabled;
  if (enabled) {
    // The saved state is loaded only when the demo charger is configured; otherwise the client
    // gets null whatever was saved earlier.
    body["state"] = std::string(to_string(charger_adapters::load_demo_state(state.startup->data_dir)));
  } else {
    body["state"] = nullptr;
  }
  co_return http::json_status_response(200, body);
}

awaitable<http::Response> set_state(AppState state, const http::Request& req) {
  auto wanted = read_state_body(req);
  if (!wanted) co_return wanted.error().response();
  auto rt = co_await usecases::hold_driver(state.driver, req);
  if (!rt) co_return std::move(rt).error();
  // Either condition alone refuses the change, and the shared text names both.
  if (!is_demo(rt->config()) || rt->restart_pending())
    co_return http::json_status_response(409, error_only(std::string(kNotDummyText)));
  // Saved while the driver is still held, so the check above remains true during the write. A
  // failed save ends in 500 and never reports ok.
  if (auto saved = charger_adapters::save_demo_state(state.startup->data_dir, *wanted); !saved) {
    co_return http::json_status_response(500, error_only(saved.error().to_string()));
  }
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  body["state"] = std::string(to_string(*wanted));
  co_return http::json_status_response(200, body);
}

awaitable<std::optional<http::Response>> probe_refusal(const driver::DriverHandle& driver,
                                                       const http::Request& req) {
  // Filled inside the block and used after it: the braces end the hold on the driver before the
  // answer is built. The view points at constants, so it stays valid.
  std::string_view message;
  {
    auto rt = co_await usecases::hold_driver(driver, req);
    if (!rt) co_return std::move(rt).error();
    // Tested first, so a pending restart gives its own message even while the demo charger is
    // configured.
    if (rt->restart_pending()) {
      message = kRestartingMessage;
    } else if (is_demo(rt->config())) {
      message = kDemoModeMessage;
    }
  }
  // No message means neither condition held, and the probe may run.
  if (message.empty()) co_return std::nullopt;
  nlohmann::json body = nlohmann::json::object();
  // Both refusals share this code; only the message tells them apart.
  body["error"] = "demo_mode";
  body["message"] = message;
  co_return http::json_status_response(409, body);
}

bool is_guarded_probe_path(std::string_view path) {
  // The prefix ends in an underscore: "/api/config/test_x" matches, "/api/config/test" does not.
  return path.size() >= kProbePrefix.size() && path.starts_with(kProbePrefix);
}

}  // namespace corvane::web::demo
