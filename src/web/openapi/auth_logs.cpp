// Sign-in, sign-out and log access.
#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

// Tags are kept in BuiltOperation as string_view, so they have to refer to text with static
// lifetime, as these literals do.
constexpr std::string_view kAuth = "crate::web::auth";
constexpr std::string_view kLogs = "crate::web::logs";

// For log calls without parameters. The 200 answer is bare, so it is rendered as an empty
// description without content.
BuiltOperation bare_log_get(std::string_view id, std::string_view summary) {
  Operation op(id);
  op.summary(summary).respond({200});
  return {op.json(), {kLogs}};
}

// The two log readers take the members of TailParams as query parameters.
BuiltOperation log_reader(std::string_view id, std::string_view summary) {
  // Both parameters may be left out (required false) and may also be null, so `lines` is rendered
  // with the type list integer and null, and minimum 0.
  Operation op(id);
  op.summary(summary)
      .parameter(query_parameter("lines", nullable(count_schema()), false))
      .parameter(query_parameter("level", nullable(string_schema()), false))
      .respond({200});
  return {op.json(), {kLogs}};
}

}  // namespace

BuiltOperation login() {
  Operation op("login");
  op.summary("Sign in with the web account.").json_body(ref("LoginBody")).respond({200, 401, 409, 429, 500});
  return {op.json(), {kAuth}};
}

BuiltOperation logout() {
  Operation op("logout");
  op.summary("Sign out.").respond({200});
  return {op.json(), {kAuth}};
}

BuiltOperation logs_tail() {
  return log_reader("logs_tail", "The newest lines of the log.");
}
BuiltOperation logs_head() {
  return log_reader("logs_head", "The oldest lines of the log.");
}
BuiltOperation logs_download() {
  return bare_log_get("logs_download", "Download the log.");
}
BuiltOperation logs_stream() {
  Operation op("logs_stream");
  // The shared text is a string_view, which cannot be appended to a string with +, hence the
  // std::string copy. Operation stores its own copy, so the temporary may go.
  op.summary("The live log, as events.")
      .description("A `log` event for each line at the live log's level.\n\n" +
                   std::string(kStreamEndDescription))
      .respond({200});
  return {op.json(), {kLogs}};
}
BuiltOperation get_web_log_level() {
  return bare_log_get("get_web_log_level", "The level of the live log.");
}

// Carries a tag of its own instead of kLogs.
BuiltOperation support_bundle() {
  Operation op("support_bundle");
  op.summary("Download the support bundle.").respond({200, 500});
  return {op.json(), {"crate::web::logs::support_bundle"}};
}

// Unlike in the log readers, `level` must be given here and cannot be null.
BuiltOperation set_web_log_level() {
  Operation op("set_web_log_level");
  op.summary("Set the level of the live log.")
      .parameter(query_parameter("level", string_schema(), true))
      .respond({200});
  return {op.json(), {kLogs}};
}

// The required list keeps field order (username, password), while the properties are sorted:
// password, remember_me, username.
Json login_body() {
  return object_schema({{"username", string_schema(), true},
                        {"password", string_schema(), true},
                        {"remember_me", boolean_schema()}});
}

// Repeats the names and schemas that log_reader writes as query parameters, so a change to one
// belongs in the other. With no required field, the required list is left out.
Json tail_params() {
  return object_schema({{"lines", nullable(count_schema())}, {"level", nullable(string_schema())}});
}

}  // namespace corvane::web::openapi
