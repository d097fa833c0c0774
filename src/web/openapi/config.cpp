// Configuration read, save, download, upload, reset and recovery, and the
// connection probes.
#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

// Tags for the operations below. They are returned as views, so they must outlive the functions
// that use them.
constexpr std::string_view kConfig = "crate::web::config";
constexpr std::string_view kProbe = "crate::web::config_probe";

// The probes share one shape: a required JSON body and four bare answers, 200, 400, 429 and 502.
// `body` is the name of a component, not a schema, so ConfigConnectionTestBody becomes a reference
// to #/components/schemas/ConfigConnectionTestBody. `tag` is kept as a view in the result and
// needs static lifetime.
BuiltOperation probe(std::string_view id, std::string_view summary, std::string_view body,
                     std::string_view tag) {
  Operation op(id);
  op.summary(summary).json_body(ref(body)).respond({200, 400, 429, 502});
  return {op.json(), {tag}};
}

}  // namespace

BuiltOperation get_config() {
  Operation op("get_config");
  op.summary("The settings in force.");
  // Starts the 200 answer with its first header; the second is merged in below, as response_header
  // makes a response with a single header.
  Json ok = response_header("x-corvane-schedule-revision", string_schema(),
                            "Revision of the stored schedule, for `PUT /api/config`'s precondition");
  // Builds a second response just to take its header out and put it beside the first. Assigning
  // the whole response to `ok` would lose the schedule revision. The header name occurs three
  // times and must be the same in each place, since indexing with another name would create an
  // empty entry instead of finding the header.
  ok["headers"]["x-corvane-config-revision"] = response_header(
      "x-corvane-config-revision", string_schema(),
      "Revision of the settings this answer shows (every setting; secrets do not count), for `PUT "
      "/api/config`'s precondition")["headers"]["x-corvane-config-revision"];
  // The 500 answer is bare: an empty description and no content.
  op.respond(200, std::move(ok)).respond(500, response());
  return {op.json(), {kConfig}};
}

// Describes a save guarded by two independent preconditions, the schedule revision and the
// settings revision that get_config hands out in its headers. Both may be absent or null. The body
// schema is empty, so the document itself puts no limits on the settings sent; what is refused is
// told in the text of the 400 answer. The 409 answer covers both preconditions and a restart, and
// its `reason` tells the first two apart.
BuiltOperation put_config() {
  Operation op("put_config");
  op.summary("Save the settings.")
      .parameter(header_parameter("x-corvane-expected-schedule-revision", nullable(string_schema()), false,
                                  "Schedule revision from `GET /api/config`; the save is refused when the "
                                  "stored schedule changed since"))
      .parameter(header_parameter("x-corvane-expected-config-revision", nullable(string_schema()), false,
                                  "Settings revision from `GET /api/config`; the save is refused when any "
                                  "setting changed since (elsewhere: another page, the GX, a charging "
                                  "control). Without it the document is saved whatever changed since."))
      .json_body(any_schema())
      .respond(200, json_response(ref("ConfigSaveResponse")))
      .respond(400,
               response("A setting refused: `field` names it by its place (charger_integration.password, "
                        "web.port), `error` is the place and why. A document the reader refused "
                        "(`error` \"Invalid configuration payload at {field}: ...\") also carries "
                        "`section` and `message`, the words for under the setting's field (a port: "
                        "\"Must be a port from 1 to 65535\"; a choice: the labels Settings shows)."))
      .respond(409, response("`reason` `schedule_changed`: the stored schedule no longer has the expected "
                             "revision; `reason` `config_changed`: the settings no longer have the expected "
                             "revision; nothing was saved (`error` says so). Also returned while Corvane "
                             "restarts."));
  return {op.json(), {kConfig}};
}

// The 200 answer names no content type, as the bare form of respond gives just an empty
// description.
BuiltOperation config_download() {
  Operation op("config_download");
  op.summary("Download the settings file.").respond({200, 500});
  return {op.json(), {kConfig}};
}

BuiltOperation config_upload() {
  Operation op("config_upload");
  // The form is described in words alone: json_body is not called, so the operation has no
  // requestBody member.
  op.summary("Upload a settings file.")
      .description(
          "A multipart form: the settings file in the part `file`; optionally, in the part "
          "`charger_password`,\n"
          "the charger's password, taken where the file leaves it empty (every file Corvane hands out "
          "does),\n"
          "so that a file never has to hold it.");
  // With `check` left out the call is an ordinary upload, since the parameter is not required. The
  // description lists members that the answer to a check carries, while the 200 answer refers to
  // the same ConfigSaveResponse as a save.
  op.parameter(query_parameter("check", boolean_schema(), false,
                               "Check the file only: every check of the upload runs and nothing is saved;\n"
                               "the answer says where Corvane answers once the file is in force\n"
                               "(`web`: `host`, `port`), whether that is another address than now\n"
                               "(`web_address_changes`), whether the save would restart Corvane at\n"
                               "once (`restarts_at_once`) and whether the file names the charger that\n"
                               "the settings name now (`same_charger`: the one a save keeps instead of\n"
                               "letting it go)."))
      .respond(200, json_response(ref("ConfigSaveResponse")))
      .respond({400, 413, 429, 500});
  return {op.json(), {kConfig}};
}

// Takes the settings revision under the same header name as put_config, but no schedule revision.
// A 409 with a `reason` means the settings changed; one without means a restart is under way, so a
// client has to allow for the member being absent.
BuiltOperation config_reset() {
  Operation op("config_reset");
  op.summary("Reset the settings to their defaults.")
      .parameter(header_parameter("x-corvane-expected-config-revision", nullable(string_schema()), false,
                                  "Settings revision from `GET /api/config`, as a save sends it; the reset "
                                  "is refused when any setting changed since. Without it the settings held "
                                  "are reset whatever changed since."))
      .respond(200, json_response(ref("ConfigSaveResponse")))
      .respond(409, response("`reason` `config_changed`: the settings no longer have the expected revision; "
                             "nothing was reset (`error` says so). Also returned while Corvane restarts "
                             "(no `reason`)."));
  return {op.json(), {kConfig}};
}

// Has a single answer, 200, also when no recovery is going on: `active` in the response tells the
// two cases apart.
BuiltOperation config_recovery() {
  Operation op("config_recovery");
  op.summary("Settings recovery: why the settings file could not be used.")
      .respond(200, json_response(ref("ConfigRecoveryResponse")));
  return {op.json(), {kConfig}};
}

// The 200 answer is built with response() and not json_response(), because the body is a file and
// not JSON. A file that is gone gives 404, while one that is there but cannot be offered gives
// 500.
BuiltOperation config_recovery_file() {
  Operation op("config_recovery_file");
  op.summary("Download the settings file that could not be used.")
      .respond(200,
               response("In settings recovery: the settings file that failed to load, as it is on disk "
                        "(UTF-16 text turned into UTF-8), with the value of every key that names a secret (a "
                        "password, token or secret) and the user part of every URL blanked; where the file "
                        "does not parse, every line that may hold a secret is left out (`text/yaml`)."))
      .respond(404, response("Corvane is not in settings recovery, or the file is gone."))
      .respond(500, response("The file could not be read, or it is larger than 1 MiB or no UTF-8 or UTF-16 "
                             "text, and is not offered."));
  return {op.json(), {kConfig}};
}

// The body holds just an address and a port, both required.
BuiltOperation config_test_connection() {
  return probe("config_test_connection", "Test a Modbus TCP connection to the charger.",
               "ConfigConnectionTestBody", kProbe);
}

BuiltOperation config_test_alfen_control() {
  return probe("config_test_alfen_control", "Run the Alfen control test.", "ConfigAlfenControlTestBody",
               kProbe);
}

// Takes the same ChargerIntegration component that describes a configured charger, so a candidate
// is tested in the form it would be saved in. It has a tag of its own instead of kProbe.
BuiltOperation test_integration() {
  return probe("test_integration", "Test a charger's settings before they are saved.", "ChargerIntegration",
               "crate::web::integration_probe");
}

// The shape that save, upload and reset refer to as ConfigSaveResponse. `charger_released` is the
// one member that is not required: clients must expect it to be missing, and its schema is placed
// inline instead of by reference. The required list keeps the order written here, while the
// properties are sorted, starting with boot_id and charger_released.
Json config_save_response() {
  return object_schema({
      {"ok", boolean_schema(), true},
      {"saved", boolean_schema(), true},
      {"restart_required", boolean_schema(), true},
      {"restart_required_fields", array_of(string_schema()), true},
      {"restart_pending", boolean_schema(), true},
      {"boot_id", string_schema(), true},
      {"schedule_revision",
       described(string_schema(), "The saved schedule's revision, as `GET /api/config` names it."), true},
      {"charger_released", charger_released_schema()},
  });
}

// `outcome` carries the detail and `handed_back` repeats its success case as a boolean: with
// outcome refused, handed_back is false and `refusal` gives the reason. Just `refusal` is
// optional, as it belongs to that one outcome. The enum of `outcome` gets its text through
// described(), so "description" follows "enum" there. The last argument describes the object as a
// whole.
Json charger_released_schema() {
  return object_schema(
      {
          {"session_ended",
           described(boolean_schema(),
                     "A charging session was running; it ended and is in `GET /api/sessions`."),
           true},
          {"handed_back",
           described(boolean_schema(),
                     "The charger was handed back to its own control (`outcome` `handed_back`); false "
                     "otherwise, when it may keep what Corvane last set until it is changed on the charger."),
           true},
          {"charger",
           described(string_schema(),
                     "The charger let go of and where it is reached "
                     "(\"go-e local HTTP at http://192.168.1.20\")."),
           true},
          {"outcome",
           described(string_enum({"handed_back", "refused", "not_reached", "never_reached"}),
                     "What became of the charger's own control: `handed_back`; `refused`, it answered and "
                     "kept a state of Corvane's making (`refusal` says why); `not_reached`, it gave no "
                     "answer now, though it had answered before; `never_reached`, it never answered since "
                     "it was set up or Corvane started, so Corvane set nothing there."),
           true},
          {"refusal", described(string_schema(),
                                "With `outcome` `refused`: why the charger kept that state, in "
                                "words for the owner.")},
      },
      "Only after a save that removed or replaced the charger in force (a reset, an upload, a replace, "
      "Change charger): what letting go of it did.");
}

// Just `active` and `notices` are required, giving required [active, notices]. The other members
// show absence in two ways: path, stage, error and backup may be null, whereas field, value, line,
// column and the rest have plain types, so they must be left out when there is nothing to say.
// `web` is an inline object with a required list of its own: when it is present, both host and
// port must be there.
Json config_recovery_response() {
  return object_schema({
      {"active", boolean_schema(), true},
      {"path", nullable(string_schema())},
      {"stage", nullable(string_schema())},
      {"error", nullable(string_schema())},
      {"field", described(string_schema(),
                          "The setting that could not be read, where that is why "
                          "(`web.port`, `charger_integration.type`).")},
      {"value",
       described(string_schema(), "The value found for that setting, as written (never a secret's).")},
      {"line", described(int64_schema(), "The line of `config.yaml` where reading its YAML failed, from 1.")},
      {"column", described(int64_schema(), "The column of that fault, from 1.")},
      {"kept_settings", described(boolean_schema(),
                                  "In recovery: whether `GET /api/config` shows the file's own settings "
                                  "(each that could be read; those in `defaulted` at their defaults) "
                                  "rather than the built-in ones, when nothing of the file could be read.")},
      {"kept_file", described(boolean_schema(),
                              "In recovery: whether `GET /api/config/recovery/file` offers the file: false "
                              "when the start could not read it (gone, unreadable, larger than 1 MiB, "
                              "no UTF-8 or UTF-16 text).")},
      {"defaulted", described(array_of(string_schema()),
                              "In recovery: the settings of the file that could not be used and show their "
                              "defaults (`web.port`, `evcs.start_soc_percent`).")},
      {"listener_defaulted",
       described(array_of(string_schema()),
                 "In recovery: the web address settings of the file that Corvane could not listen at "
                 "(`web.host`, `web.port`); it answers instead at 127.0.0.1 for a host that is no address, "
                 "as a normal start does, and at its default port, given in `web`.")},
      {"web", object_schema({{"host", string_schema(), true}, {"port", int32_schema(), true}},
                            "In recovery: the bind address and port Corvane answers at.")},
      {"notices", array_of(string_schema()), true},
      {"backup", nullable(string_schema())},
  });
}

// Leaves Members at its default, open, so the schema does not rule out extra members.
Json config_connection_test_body() {
  return object_schema({{"ip", string_schema(), true}, {"port", int32_schema(), true}});
}

// Closed, unlike the connection test body: additionalProperties is false, so a body with ip, port,
// socket_id and one more member does not match. The empty braces stand for the description, which
// has to be passed to reach the last argument and is left out of the result.
Json config_alfen_control_test_body() {
  return object_schema(
      {{"ip", string_schema(), true}, {"port", int32_schema(), true}, {"socket_id", int32_schema(), true}},
      {}, Members::closed);
}

}  // namespace corvane::web::openapi
