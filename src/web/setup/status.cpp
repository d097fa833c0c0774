/*
 * Answers what the setup wizard needs to know first: the handler awaits setup_status_of, which
 * fills a plain struct, and to_json turns that into the body of a 200. The setup check comes first
 * because the rest hangs on it: it decides which user name is offered and whether the driver is
 * asked about a pending restart. The offered defaults are read from one copy of the settings shown
 * to the owner, so they agree with each other.
 */
#include "web/setup/status.hpp"

#include <utility>

#include "driver/access.hpp"
#include "gx_broker/endpoint.hpp"
#include "product_metrics/product_metrics.hpp"
#include "web/auth/auth_state.hpp"
#include "web/auth/require_auth.hpp"
#include "web/config/save.hpp"
#include "web/http/json_response.hpp"

namespace corvane::web::setup {

// ordered_json writes members in the order they are assigned, so moving an assignment moves the
// member in the answer.
nlohmann::ordered_json SetupStatusResponse::to_json() const {
  nlohmann::ordered_json gx = nlohmann::ordered_json::object();
  gx["enabled"] = victron_gx_default.enabled;
  gx["ip"] = victron_gx_default.ip;
  gx["port"] = victron_gx_default.port;
  gx["via_mqtt"] = victron_gx_default.via_mqtt;
  nlohmann::ordered_json control = nlohmann::ordered_json::object();
  control["host"] = gx_control_default.host;
  control["port"] = gx_control_default.port;
  control["on_gx"] = gx_control_default.on_gx;
  control["paired"] = gx_control_default.paired;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["required"] = required;
  doc["editable"] = editable;
  doc["dummy_selected"] = dummy_selected;
  doc["single_phase_only_default"] = single_phase_only_default;
  doc["claim_required"] = claim_required;
  doc["username_default"] = username_default;
  doc["victron_gx_default"] = std::move(gx);
  doc["gx_control_default"] = std::move(control);
  doc["product_metrics_upload_address_configured"] = product_metrics_upload_address_configured;
  return doc;
}

bool is_setup_required(const AppState& state) {
  return auth::setup_required(state);
}

boost::asio::awaitable<SetupStatusResponse> setup_status_of(const AppState& state) {
  SetupStatusResponse out;
  out.required = is_setup_required(state);
  // While setup is required the stored account is the built-in one; its
  // name is not shown.
  if (out.required) {
    out.username_default = "admin";
  } else {
    out.username_default = co_await state.auth->username();
  }
  {
    const config::Config cfg = co_await config_api::settings_shown_now(state);
    // Filled by position: enabled, ip, port and via_mqtt must keep the order in which
    // SetupGxDefault declares them. The last one comes from the MQTT section, not from victron_gx.
    out.victron_gx_default = {cfg.victron_gx.enabled, cfg.victron_gx.ip, cfg.victron_gx.port,
                              cfg.victron_mqtt.enabled};
    out.gx_control_default.host = cfg.victron_mqtt.broker_host;
    out.gx_control_default.port = cfg.victron_mqtt.broker_port;
    out.gx_control_default.on_gx = state.startup->on_gx;
    // A stored pairing counts only for a broker on another host: with a loopback broker host this
    // is false even when paired_broker is set.
    out.gx_control_default.paired = cfg.victron_mqtt.paired_broker.has_value() &&
                                    !gx_broker::is_loopback_host(cfg.victron_mqtt.broker_host);
    out.single_phase_only_default = cfg.controls.single_phase_only;
    out.dummy_selected =
        std::holds_alternative<config::integration::Dummy>(cfg.charger_integration.as_variant());
  }
  if (out.required) {
    out.editable = false;
  } else {
    // Asked only once setup is done; a pending restart makes the form read-only.
    out.editable = !co_await driver::restart_pending(state.driver);  // the restart-pending mark
  }
  out.claim_required = false;
  if (state.product_metrics) {
    out.product_metrics_upload_address_configured = state.product_metrics->upload_address_configured();
  }
  co_return out;
}

boost::asio::awaitable<http::Response> setup_status(AppState state, const http::Request&) {
  const SetupStatusResponse status = co_await setup_status_of(state);
  co_return http::json_status_response(200, status.to_json());
}

}  // namespace corvane::web::setup
