/*
 * Builds the JSON answers to a rejected setting and to a saved configuration. For a save,
 * saved_config fills the record, a caller may then add charger_released, and response turns the
 * whole into a 200 through to_json.
 */
#include "web/response/setup_answers.hpp"

#include "config/io/revisions.hpp"
#include "web/http/json_response.hpp"
#include "web/response/boot_id.hpp"

namespace corvane::web {

http::Response field_error_response(const FieldError& error) {
  // Plain json sorts its keys; the other answers here use ordered_json to keep the order of
  // insertion.
  nlohmann::json body = nlohmann::json::object();
  body["error"] = error.message;
  body["field"] = error.field;
  body["ok"] = false;
  return http::json_status_response(400, body);
}

ConfigSaveResponse ConfigSaveResponse::saved_config(std::vector<std::string> restart_fields,
                                                    const config::Config& config) {
  init_boot_id();
  ConfigSaveResponse r;
  // Must come before the next line, which moves the list away: one field in it gives true, an
  // empty list false.
  r.restart_required = !restart_fields.empty();
  r.restart_required_fields = std::move(restart_fields);
  r.boot_id = web::boot_id();
  r.schedule_revision = config::schedule_revision(config.schedule.items);
  return r;
}

nlohmann::ordered_json ConfigSaveResponse::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = ok;
  out["saved"] = saved;
  out["restart_required"] = restart_required;
  out["restart_required_fields"] = restart_required_fields;
  out["restart_pending"] = restart_pending;
  out["boot_id"] = boot_id;
  out["schedule_revision"] = schedule_revision;
  // Left out rather than null, so clients can test for the key.
  if (charger_released) out["charger_released"] = charger_released->to_json();
  return out;
}

nlohmann::ordered_json ChargerReleased::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session_ended"] = session_ended;
  out["handed_back"] = handed_back;
  out["charger"] = charger;
  out["outcome"] = outcome;
  if (refusal) out["refusal"] = *refusal;
  return out;
}

http::Response ConfigSaveResponse::response() const { return http::json_status_response(200, to_json()); }

}  // namespace corvane::web
