/*
 * Holds the tables from which the API description can be put together: which builder documents
 * each path and method, and which builder makes each named schema. The tables store function
 * pointers in constant data, so no JSON is built until a caller invokes one. A caller can walk the
 * operations and the list of component names, then look a name up to get its builder and, where
 * set, the step that lists the schemas it refers to. The tables do not change while the program
 * runs, so the spans and pointers handed out stay valid.
 */
#include "web/openapi/registry.hpp"

#include <array>

#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

// A path with several methods takes one row per method, as /api/gx/pairing does for get, post and
// delete, and nothing here rejects a repeated pair. The array takes its length from the rows, so
// adding an operation needs only a row and a declared builder.
constexpr std::array kPaths = {
    PathOperation{"/api/health", "get", health},
    PathOperation{"/api/ready", "get", ready},
    PathOperation{"/api/status", "get", status},
    PathOperation{"/api/mode", "post", set_mode},
    PathOperation{"/api/startstop", "post", set_startstop},
    PathOperation{"/api/set_current", "post", set_current},
    PathOperation{"/api/autostart", "get", get_autostart},
    PathOperation{"/api/autostart", "post", set_autostart},
    PathOperation{"/api/phases", "post", set_phases},
    PathOperation{"/api/config", "get", get_config},
    PathOperation{"/api/config", "put", put_config},
    PathOperation{"/api/config/schema", "get", get_config_schema},
    PathOperation{"/api/config/download", "get", config_download},
    PathOperation{"/api/config/upload", "post", config_upload},
    PathOperation{"/api/config/reset", "post", config_reset},
    PathOperation{"/api/config/recovery", "get", config_recovery},
    PathOperation{"/api/config/recovery/file", "get", config_recovery_file},
    PathOperation{"/api/config/test_connection", "post", config_test_connection},
    PathOperation{"/api/config/test_alfen_control", "post", config_test_alfen_control},
    PathOperation{"/api/config/test_integration", "post", test_integration},
    PathOperation{"/api/logs/tail", "get", logs_tail},
    PathOperation{"/api/logs/head", "get", logs_head},
    PathOperation{"/api/logs/download", "get", logs_download},
    PathOperation{"/api/logs/support-bundle", "get", support_bundle},
    PathOperation{"/api/logs/stream", "get", logs_stream},
    PathOperation{"/api/logs/web_level", "post", set_web_log_level},
    PathOperation{"/api/logs/web_level", "get", get_web_log_level},
    PathOperation{"/api/login", "post", login},
    PathOperation{"/api/logout", "post", logout},
    PathOperation{"/api/setup/status", "get", setup_status},
    PathOperation{"/api/setup/complete", "post", setup_complete},
    PathOperation{"/api/setup/test-gx", "post", setup_test_gx},
    PathOperation{"/api/setup/configuration", "put", edit_configuration},
    PathOperation{"/api/setup/configuration/test-gx", "post", edit_test_gx},
    PathOperation{"/api/dummy/state", "get", demo_state},
    PathOperation{"/api/dummy/state", "put", demo_set_state},
    PathOperation{"/api/dbus", "get", dbus_dump},
    PathOperation{"/api/update/status", "get", update_status},
    PathOperation{"/api/update/check", "post", update_check},
    PathOperation{"/api/update/apply", "post", update_apply},
    PathOperation{"/api/update/rollback/dismiss", "post", update_rollback_dismiss},
    PathOperation{"/api/update/releases", "get", update_releases},
    PathOperation{"/api/update/upload", "post", update_upload},
    PathOperation{"/api/events", "get", events},
    PathOperation{"/api/metrics", "get", metrics},
    PathOperation{"/api/pricing/vrm", "get", vrm_pricing_status},
    PathOperation{"/api/pricing/vrm/connect", "post", vrm_connect},
    PathOperation{"/api/pricing/vrm/disconnect", "post", vrm_disconnect},
    PathOperation{"/api/schedule/preview", "get", schedule_preview},
    PathOperation{"/api/sessions", "get", sessions_list},
    PathOperation{"/api/gx/pairing", "get", gx_pairing_status},
    PathOperation{"/api/gx/pairing", "post", gx_pair},
    PathOperation{"/api/gx/pairing", "delete", gx_forget},
    PathOperation{"/api/history", "get", chart_history},
};

// Each name in kComponentList needs a row here. Names must be unique, because find_component stops
// at the first match. A row without a third value has a null `nested`, so callers must test it
// before calling. AutoStartBody and StartStopBody share one builder and so have the same shape.
constexpr std::array kComponents = {
    Component{"ApplyBody", apply_body},
    Component{"DismissBody", dismiss_body},
    Component{"AutoStartBody", start_stop_body},
    Component{"ChargerIntegration", charger_integration, charger_integration_nested},
    Component{"ChartPoint", chart_point},
    Component{"CompletedSessionRecord", completed_session_record},
    Component{"ConfigAlfenControlTestBody", config_alfen_control_test_body},
    Component{"ConfigConnectionTestBody", config_connection_test_body},
    Component{"ConfigRecoveryResponse", config_recovery_response},
    Component{"ConfigSaveResponse", config_save_response},
    Component{"ConnectBody", connect_body},
    Component{"DemoState", demo_state_schema},
    Component{"EaseeModel", easee_model},
    Component{"HistoryResponse", history_response, history_response_nested},
    Component{"LoginBody", login_body},
    Component{"ModeBody", mode_body},
    Component{"RateLimitErrorResponse", rate_limit_error_response},
    Component{"SessionTotals", session_totals},
    Component{"SessionsResponse", sessions_response, sessions_response_nested},
    Component{"SetCurrentBody", set_current_body},
    Component{"SetPhasesBody", set_phases_body},
    Component{"SetupAutoMode", setup_auto_mode},
    Component{"SetupCompleteBody", setup_complete_body, setup_complete_body_nested},
    Component{"SetupGxControl", setup_gx_control},
    Component{"SetupGxControlDefault", setup_gx_control_default},
    Component{"SetupGxDefault", setup_gx_default},
    Component{"SetupModbus", setup_modbus},
    Component{"SetupStatusResponse", setup_status_response, setup_status_response_nested},
    Component{"SetupVictronGx", setup_victron_gx},
    Component{"StartStopBody", start_stop_body},
    Component{"TailParams", tail_params},
    Component{"TestGxBody", test_gx_body},
    Component{"TestGxResponse", test_gx_response},
};

// The length is written out, unlike in the tables above: one name too many fails to compile, but
// removing one without lowering 23 leaves an empty name at the end, for which find_component
// returns null. Ten components of the table above are absent here, such as ApplyBody, which
// update_apply refers to. ChartPoint is both listed here and added by history_response_nested, so
// one name can turn up twice.
constexpr std::array<std::string_view, 23> kComponentList = {
    "ModeBody",
    "StartStopBody",
    "SetCurrentBody",
    "AutoStartBody",
    "SetPhasesBody",
    "LoginBody",
    "TailParams",
    "ConfigSaveResponse",
    "ConfigRecoveryResponse",
    "ConfigConnectionTestBody",
    "ChargerIntegration",
    "ConfigAlfenControlTestBody",
    "SetupStatusResponse",
    "SetupCompleteBody",
    "TestGxBody",
    "TestGxResponse",
    "DemoState",
    "RateLimitErrorResponse",
    "ChartPoint",
    "HistoryResponse",
    "SessionsResponse",
    "CompletedSessionRecord",
    "SessionTotals",
};

}  // namespace

std::span<const PathOperation> path_registry() {
  return kPaths;
}

std::span<const std::string_view> component_list() {
  return kComponentList;
}

// Compares whole names, case included, row by row: `modebody` does not find ModeBody. The result
// points into the constant table, so callers must not free it.
const Component* find_component(std::string_view name) {
  // Binds by reference because the row's address is returned; the address of a copy would dangle
  // after the return.
  for (const auto& c : kComponents) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace corvane::web::openapi
