// Charging control: mode, start/stop, auto-start, current and phases.
#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

constexpr std::string_view kTag = "crate::web::control";
constexpr std::string_view kNotReady = "Setup, configuration recovery or restart required";
constexpr std::string_view kNotReadyOrOverload =
    "Setup, configuration recovery or restart required, or overload protection holds charging";

// Builds the shape that the five posts share: a JSON body referring to the component named by
// `body`, a plain 200, and a 409 described by `refusal`. Nothing here checks `body`, so it has to
// match a name in the component registry exactly, as "ModeBody" does.
BuiltOperation control_post(std::string_view id, std::string_view summary, std::string_view body,
                            std::string_view refusal) {
  Operation op(id);
  op.summary(summary).json_body(ref(body)).respond(200, response()).respond(409, response(refusal));
  return {op.json(), {kTag}};
}

}  // namespace

BuiltOperation set_mode() {
  return control_post("set_mode", "Set the charging mode.", "ModeBody", kNotReady);
}
BuiltOperation set_startstop() {
  return control_post("set_startstop", "Start or stop charging.", "StartStopBody", kNotReadyOrOverload);
}
BuiltOperation set_current() {
  return control_post("set_current", "Set the charging current.", "SetCurrentBody", kNotReady);
}
// AutoStartBody has no builder of its own: the registry maps it to start_stop_body, so a change to
// that schema alters both requests.
BuiltOperation set_autostart() {
  return control_post("set_autostart", "Switch auto-start on or off.", "AutoStartBody", kNotReady);
}
BuiltOperation set_phases() {
  return control_post("set_phases", "Charge on one phase or three.", "SetPhasesBody", kNotReady);
}

BuiltOperation get_autostart() {
  Operation op("get_autostart");
  op.summary("Whether auto-start is on.").respond({200});
  return {op.json(), {kTag}};
}

Json mode_body() {
  return object_schema({{"mode", int32_schema(), true}});
}

// Neither field is marked required and both accept null, so the schema admits an empty object. It
// does not say which field wins when both are sent.
Json start_stop_body() {
  return object_schema({{"value", nullable(int32_schema())}, {"enabled", nullable(boolean_schema())}});
}

Json set_current_body() {
  return object_schema({{"amps", float_schema(), true}});
}

Json set_phases_body() {
  return object_schema({{"phases", int32_schema(), true}});
}

}  // namespace corvane::web::openapi
