// The operation and schema builders of each API area, which the document
// builder (api_doc.cpp) puts together.
#pragma once

#include "web/openapi/builder.hpp"

namespace corvane::web::openapi {

// How the two live streams (GET /api/events, GET /api/logs/stream) end.
inline constexpr std::string_view kStreamEndDescription =
    "The stream ends when the sign-in it was opened with ends. Its last event is then\n"
    "`signed_out`, with the data `{\"reason\":\"...\"}`: `logout` (signed out with that\n"
    "session's cookie), `replaced` (the session ended to make room for a new sign-in),\n"
    "`password_changed` (the user name, password or sign-in switch changed: every session\n"
    "ends, and so does every stream opened with the password itself) or `expired` (the\n"
    "session's lifetime ran out). Requests with that cookie are refused afterwards with\n"
    "401 `{\"error\":\"unauthorized\",\"login\":\"/login.html\",\"reason\":\"...\"}`, the\n"
    "same reason, while the service remembers it. A stream opened while signing in is\n"
    "off ends with `password_changed` once it is switched on.";

// Charging control (control.cpp).
BuiltOperation set_mode();
BuiltOperation set_startstop();
BuiltOperation set_current();
BuiltOperation get_autostart();
BuiltOperation set_autostart();
BuiltOperation set_phases();
Json mode_body();
Json start_stop_body();  // also registered as AutoStartBody
Json set_current_body();
Json set_phases_body();

// Configuration and probes (config.cpp).
BuiltOperation get_config();
BuiltOperation put_config();
BuiltOperation config_download();
BuiltOperation config_upload();
BuiltOperation config_reset();
BuiltOperation config_recovery();
BuiltOperation config_recovery_file();
BuiltOperation config_test_connection();
BuiltOperation config_test_alfen_control();
BuiltOperation test_integration();
Json config_save_response();
// The "charger_released" member of the answers of saves (inline, not a component).
Json charger_released_schema();
Json config_recovery_response();
Json config_connection_test_body();
Json config_alfen_control_test_body();

// The charger integration (charger_integration.cpp).
Json charger_integration();
void charger_integration_nested(NamedSchemas& out);
Json easee_model();

// Setup wizard and demo charger (setup.cpp).
BuiltOperation setup_status();
BuiltOperation setup_complete();
BuiltOperation setup_test_gx();
BuiltOperation edit_configuration();
BuiltOperation edit_test_gx();
BuiltOperation demo_state();
BuiltOperation demo_set_state();
Json setup_status_response();
void setup_status_response_nested(NamedSchemas& out);
Json setup_gx_default();
Json setup_gx_control_default();
Json setup_complete_body();
void setup_complete_body_nested(NamedSchemas& out);
Json setup_modbus();
Json setup_victron_gx();
Json setup_auto_mode();
Json setup_gx_control();
Json test_gx_body();
Json test_gx_response();
Json demo_state_schema();

// History, sessions and schedule (history.cpp).
BuiltOperation chart_history();
BuiltOperation sessions_list();
BuiltOperation schedule_preview();
Json chart_point();
Json history_response();
void history_response_nested(NamedSchemas& out);
Json sessions_response();
void sessions_response_nested(NamedSchemas& out);
Json completed_session_record();
Json session_totals();

// Sign-in and logs (auth_logs.cpp).
BuiltOperation login();
BuiltOperation logout();
BuiltOperation logs_tail();
BuiltOperation logs_head();
BuiltOperation logs_download();
BuiltOperation support_bundle();
BuiltOperation logs_stream();
BuiltOperation set_web_log_level();
BuiltOperation get_web_log_level();
Json login_body();
Json tail_params();

// Status, health, metrics, events, settings schema, updates (status_updates.cpp).
BuiltOperation health();
BuiltOperation ready();
BuiltOperation status();
BuiltOperation get_config_schema();
BuiltOperation dbus_dump();
BuiltOperation update_status();
BuiltOperation update_check();
BuiltOperation update_apply();
BuiltOperation update_rollback_dismiss();
BuiltOperation update_releases();
BuiltOperation update_upload();
BuiltOperation events();
BuiltOperation metrics();
Json apply_body();
Json dismiss_body();
Json rate_limit_error_response();

// GX pairing and VRM pricing (gx_pricing.cpp).
BuiltOperation vrm_pricing_status();
BuiltOperation vrm_connect();
BuiltOperation vrm_disconnect();
BuiltOperation gx_pairing_status();
BuiltOperation gx_pair();
BuiltOperation gx_forget();
Json connect_body();

}  // namespace corvane::web::openapi
