// Fixed-shape answers of the settings and setup endpoints: the field error
// response and the configuration save response.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "web/http/message.hpp"

namespace corvane::web {

// A setting that failed validation and why.
struct FieldError {
  std::string field;
  std::string message;
};

// 400, "application/json", {"error": message, "field": name, "ok": false}.
http::Response field_error_response(const FieldError& error);

// A charger that the save let go of: whether its running session ended
// (and is in the history), whether it was handed back to its own control,
// its name with where it is reached, and what became of it: "handed_back",
// "refused" (it answered and kept a state of Corvane's making; `refusal`
// says why), "not_reached" (no answer now), "never_reached" (it never
// answered since it was set up).
struct ChargerReleased {
  bool session_ended = false;
  bool handed_back = false;
  std::string charger;
  std::string outcome = "handed_back";
  std::optional<std::string> refusal;

  // {"session_ended", "handed_back", "charger", "outcome"} and "refusal"
  // when there is one: the "charger_released" member of every answer of a
  // save that let go of the charger.
  nlohmann::ordered_json to_json() const;
};

struct ConfigSaveResponse {
  bool ok = true;
  bool saved = true;
  bool restart_required = false;
  std::vector<std::string> restart_required_fields;
  bool restart_pending = false;
  std::string boot_id;
  std::string schedule_revision;
  // Only after a save that let go of the charger in force.
  std::optional<ChargerReleased> charger_released;

  // ok and saved true, restart_pending false, restart_required set from the
  // list, the boot identifier, and the revision of the configuration's
  // schedule items.
  static ConfigSaveResponse saved_config(std::vector<std::string> restart_fields,
                                         const config::Config& config);

  // The members in declaration order; "charger_released" only when set.
  nlohmann::ordered_json to_json() const;
  // 200, "application/json".
  http::Response response() const;
};

}  // namespace corvane::web
