// Health, readiness, status, events, metrics, the settings schema, the
// updater and the D-Bus dump.
#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

// For operations documented by a status code alone: a 200 with no schema and an empty tag list.
// dbus_dump and update_releases use it; an operation that needs a body, a description or another
// status builds its own Operation.
BuiltOperation untagged(std::string_view id, std::string_view summary) {
  Operation op(id);
  op.summary(summary).respond({200});
  return {op.json(), {}};
}

}  // namespace

BuiltOperation health() {
  Operation op("health");
  op.summary("The service's health.").respond(200, response("Service is healthy"));
  return {op.json(), {}};
}

BuiltOperation ready() {
  Operation op("ready");
  op.summary("Whether the service is ready.")
      .respond(200, response("Service is ready"))
      .respond(503, response("Service is not ready"));
  return {op.json(), {}};
}

// The 200 answer has a text but no schema, so the members named in the description are documented
// by that text alone and have to be kept in step with the status document by hand. The line breaks
// and indents belong to the string: in Markdown, the two spaces keep a continued line inside its
// list item.
BuiltOperation status() {
  Operation op("status");
  op.summary("The charging status and readings.")
      .description(
          "Besides the readings, three members follow the settings in force.\n"
          "- `charger_key`: null while no charger is set up; otherwise 32 hexadecimal digits that name the\n"
          "  charger set up without its address, account or secret. It changes exactly when a save or a\n"
          "  restart sets up another charger (another family, address, port, serial, account, Modbus\n"
          "  socket or station) and stays through saves and restarts that keep it; readings kept from a\n"
          "  document with another `charger_key` are another charger's.\n"
          "- `demo_charger`: the demo charger is the charger in force (a save that switches to or from it\n"
          "  takes effect with the restart that it causes).\n"
          "- `restart_required`: null, or the settings saved since the service started that take effect\n"
          "  only when it next starts: `fields` (\"persistence_path\", \"web.host\", \"web.port\", as the\n"
          "  save answers name them), `on_gx`, and the saved `web_host` and `web_port`. It stays until\n"
          "  the service restarts, whichever browser saved them.")
      .respond(200, response("Driver status"));
  return {op.json(), {}};
}

// The answer has no schema here, so the optional `deployment` object is known only from the text.
// The empty line before the first dash sets the Markdown list apart from the paragraph.
BuiltOperation get_config_schema() {
  Operation op("get_config_schema");
  op.summary("The Settings schema.")
      .description(
          "On a GX or a named deployment it also carries a\n"
          "`deployment` object with the settings Settings shows as fixed, with their\n"
          "reason, instead of as a choice: those every save sets anyway, and on a\n"
          "named deployment the settings of the EVCS Modbus server, which stays off.\n"
          "\n"
          "- `on_gx`: Corvane runs on the GX, whose settings it applies at every start;\n"
          "  Settings offers no \"No GX connection\" there.\n"
          "- `gx_connection`: `\"mqtt\"` on a named deployment, whose instance keeps\n"
          "  MQTT on and the EVCS Modbus server off.\n"
          "- `fixed`: each fixed setting's path with the reason to show.\n"
          "\n"
          "The running driver decides, as it is the one that applies the overrides.\n"
          "Other installations get the plain schema.")
      .respond({200});
  return {op.json(), {"crate::web::config"}};
}

BuiltOperation dbus_dump() {
  return untagged("dbus_dump", "The GX values Corvane reads over D-Bus.");
}
// The status answer of the updater, from GET /api/update/status and
// POST /api/update/check alike; each operation says what it does first.
BuiltOperation update_status_operation(std::string_view id, std::string_view summary, std::string_view lead) {
  // `lead` comes first and has to end in a blank line, as both callers' texts do, or the list
  // would follow directly on its last sentence. It is turned into a std::string because `+` does
  // not join a string_view to a literal.
  Operation op(id);
  op.summary(summary)
      .description(std::string(lead) +
                   "- `built_in_feed`: true when this build names a release feed, which an empty\n"
                   "  `updates.repository` stands for; false when updates come only from a\n"
                   "  repository named in the settings.\n"
                   "- `source`: the release source in use (`kind` \"feed\", \"github\" or \"gitlab\",\n"
                   "  and its `name`); null when none is configured.\n"
                   "- `rollback`: the update that did not start and was rolled back (versions,\n"
                   "  reason, `time`, `nonce`), until the owner dismisses it or another version\n"
                   "  runs; else null.\n"
                   "- `download`: the package download under way (`received_bytes`, `total_bytes`,\n"
                   "  `idle_seconds`, `stall_limit_seconds`, `stalled`, and `min_bytes`, the least\n"
                   "  that must arrive in each `min_bytes_window_seconds`); else null.")
      .respond({200});
  return {op.json(), {}};
}
BuiltOperation update_status() {
  return update_status_operation("update_status", "The update status.",
                                 "The update status, and whether this build carries a release feed.\n\n");
}
// Documented as a POST in the registry although it answers like update_status, since it first asks
// the release source. Both descriptions come from one helper, so the member list cannot differ
// between the two.
BuiltOperation update_check() {
  return update_status_operation("update_check", "Check for a newer release now.",
                                 "Asks the release source for a newer release now, then answers the update "
                                 "status and whether this build carries a release feed.\n\n");
}
BuiltOperation update_releases() {
  return untagged("update_releases", "The releases that can be installed.");
}
// kStreamEndDescription is wrapped in std::string so that `+` can join it to the literal. By the
// text, the first event comes at once with the status document, so a client needs no separate read
// to begin.
BuiltOperation events() {
  Operation op("events");
  op.summary("The live status, as events.")
      .description("A `status` event with the status document at once and at each change.\n\n" +
                   std::string(kStreamEndDescription))
      .respond({200});
  return {op.json(), {}};
}

BuiltOperation update_apply() {
  Operation op("update_apply");
  op.summary("Install a release.").json_body(ref("ApplyBody")).respond({200});
  return {op.json(), {}};
}

// The client sends back the `nonce` it read under `rollback` in the update status. If the rollback
// on record is another one, the answer is 409, so a newer notice is not dismissed by an old page.
BuiltOperation update_rollback_dismiss() {
  Operation op("update_rollback_dismiss");
  op.summary("Dismiss the notice of a rolled-back update.")
      .description(
          "The owner has read the notice of the update that was rolled back (`rollback` of the status).")
      .json_body(ref("DismissBody"))
      .respond(200, response("The notice is no longer shown"))
      .respond(409, response("The rollback named is not the one on record"));
  return {op.json(), {}};
}

// A bundle that is older or cannot be compared is refused with 409 unless `allow_downgrade` is
// set, so a client can ask the owner and send it again with the flag. The other 409, for an update
// still being verified, is not described as lifted by the flag; clients should look for
// `downgrade_confirmation_required` before offering to repeat the upload.
BuiltOperation update_upload() {
  Operation op("update_upload");
  op.summary("Install an update bundle from a file.")
      .parameter(query_parameter("allow_downgrade", boolean_schema(), false,
                                 "Install the bundle even when its release is older than the running\n"
                                 "version or its version cannot be compared."))
      .respond(200, response("Bundle installed; Corvane restarts"))
      .respond(400, response("Missing, unsigned or invalid bundle"))
      .respond(409,
               response("`downgrade_confirmation_required`: the bundle is older than the running version or "
                        "its version cannot be compared; nothing was installed. Also returned while a "
                        "previous update is still being verified."))
      .respond({413, 429, 500});
  return {op.json(), {"update_upload"}};
}

BuiltOperation metrics() {
  Operation op("metrics");
  op.summary("The service's metrics.").respond({200});
  return {op.json(), {"metrics"}};
}

// An empty object passes, as `version` may be missing or null. The schema does not say which
// release is installed then.
Json apply_body() {
  return object_schema({{"version", nullable(string_schema())}});
}

// `nonce` is required, so a dismissal always names the rollback it is about.
Json dismiss_body() {
  return object_schema({{"nonce", string_schema(), true}});
}

// kComponentList names this component, so its place in the description does not depend on a ref()
// from an operation. Both fields are required, and the wait is a whole number of seconds.
Json rate_limit_error_response() {
  return object_schema({{"error", string_schema(), true}, {"retry_after_secs", int64_schema(), true}});
}

}  // namespace corvane::web::openapi
