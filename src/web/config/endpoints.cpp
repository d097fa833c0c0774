#include "web/config/endpoints.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/factory/integration_capabilities.hpp"
#include "config/address_checks.hpp"
#include "config/io/revisions.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/legacy_settings.hpp"
#include "config/migration_report.hpp"
#include "config/payload.hpp"
#include "config/startup/kept_file.hpp"
#include "config/startup/outcome.hpp"
#include "config/startup/recovery.hpp"
#include "config/validate.hpp"
#include "core/text.hpp"
#include "driver/access.hpp"
#include "runtime/blocking_pool.hpp"
#include "web/config/web_address.hpp"
#include "web/http/json_body.hpp"
#include "web/http/json_response.hpp"
#include "web/http/multipart.hpp"
#include "web/http/query.hpp"
#include "web/usecases/hold_driver.hpp"
#include "web_schema/setting_ranges.hpp"
#include "web_schema/setting_words.hpp"

namespace corvane::web::config_api {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// What a configuration that these endpoints save takes where nobody gave a
// value: the built-in settings without a charger address, so that a reset or
// a document that leaves the charger's address out sets no charger up
// instead of one at an address nobody entered.
constexpr auto kSavedDefaults = config::Config::Defaults::WithoutChargerAddress;

Response error_answer(unsigned status, std::string text) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(text);
  return http::json_status_response(status, body);
}

// The legacy refusals and the key migrations that every submitted document
// passes; a refusal is the answer.
std::optional<Response> legacy_rules(config::DocValue& document) {
  if (auto r = config::reject_legacy_tibber_settings(document); !r)
    return config_field_error_response(r.error());
  if (auto r = config::reject_legacy_register_mappings(document); !r)
    return config_field_error_response(r.error());
  config::migrate_legacy_gx_control_flag(document);
  config::migrate_legacy_evcs_soc_settings(document);
  config::migrate_legacy_phase_switch_settings(document);
  return std::nullopt;
}

// The integration's highest settable current, when it reports one.
std::optional<float> integration_max_of(const driver::HeldDriver& driver, const config::Config& next) {
  auto caps = driver.capabilities_for(next);
  if (!caps.current_range) return std::nullopt;
  return caps.current_range->max_a;
}

// Under the driver lock: the stored secrets kept and the charging limit
// checked against the configuration in force; also whether the service
// runs on the GX.
struct Prepared {
  AppResult<void> limit;
  bool on_gx = false;
  bool restarts_at_once = false;  // saving it now would restart the service at once
  bool same_charger = false;      // the charger of the settings shown is the one `next` names
  config::ChargerIntegration shown_integration;
  // Set: the sign-in of the request ended while it waited for the lock, and
  // this answers it.
  std::optional<Response> refusal;
};

// `step`, when given, runs first on the new configuration and the one in
// force (an upload keeps the sign-in in force there).
awaitable<Prepared> prepare_against_in_force(const AppState& state, const Request& req, config::Config& next,
                                             const SaveStep* step = nullptr) {
  auto held = co_await usecases::hold_driver(state.driver, req);
  if (!held) co_return Prepared{.refusal = std::move(held).error()};
  const driver::HeldDriver& rt = *held;
  if (step && *step) (*step)(next, rt.config());
  // In settings recovery the secrets kept from the file stay as the page
  // showed them: blanked there, kept here.
  const config::Config& shown = settings_shown(state, rt.config());
  charger_adapters::retain_stored_secrets(next, shown);
  Prepared out{check_charging_limit(next, rt.config(), integration_max_of(rt, next)), state.startup->on_gx,
               restarts_at_once(state, next, rt.config()), charger_adapters::same_charger(next, shown),
               shown.charger_integration};
  co_return out;
}

// A refusal of Config::validate in the words an owner reads under its
// field: a charger password left empty that no saved one filled says that
// it must be typed again.
Response validation_refusal(const AppState& state, const AppError& error, const config::Config& next,
                            const Prepared& prepared) {
  return config_field_error_response(config::password_refusal_in_words(
      error, next.charger_integration, prepared.shown_integration, state.startup->config_recovery.has_value()));
}

// The form part of an upload that carries the charger's password typed
// beside the file.
constexpr std::string_view kTypedPasswordPart = "charger_password";

// POST /api/config/upload?check=true: every check of the upload, nothing
// saved.
struct UploadQuery {
  bool check = false;
  static Result<UploadQuery, std::string> from_query(http::QueryFields& q) {
    auto check = q.optional<bool>("check");
    if (!check) return Err(std::move(check).error());
    return UploadQuery{check->value_or(false)};
  }
};

// What a checked upload would do to the web address: where the service
// answers after the save takes effect, whether that differs from where it
// listens now, and whether the save restarts it at once.
Response upload_check_answer(const AppState& state, const config::Config& next, const Prepared& prepared) {
  const std::uint16_t port = effective_web_port(state, next);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["ok"] = true;
  body["saved"] = false;
  body["restarts_at_once"] = prepared.restarts_at_once;
  // Whether the file names the charger the settings name now (the charger
  // families' verdict, the one a save lets go of a charger by).
  body["same_charger"] = prepared.same_charger;
  body["web"] = {{"host", next.web.host}, {"port", port}};
  body["web_address_changes"] = next.web.host != state.host || port != state.port;
  return http::json_status_response(200, body);
}

// What a replaced or uploaded configuration passes beyond Config::validate:
// the ranges the settings schema states and the address settings. Start-up
// does not run these, so a file edited by hand still loads.
AppResult<void> check_submitted(const config::Config& next) {
  if (auto r = web_schema::check_setting_ranges(next); !r) return r;
  return config::check_address_settings(next);
}

Response save_answer(SaveResult saved) {
  if (!saved) return saved.error().response();
  return saved->response();
}

}  // namespace

http::Response config_field_error_response(const AppError& error) {
  nlohmann::json body = nlohmann::json::object();
  if (error.kind() == AppError::Kind::Validation) {
    body["error"] = error.field() + ": " + error.message();
    body["field"] = error.field();
  } else {
    body["error"] = error.to_string();
    body["field"] = nullptr;
  }
  return http::json_status_response(400, body);
}

std::string payload_section(std::string_view location) {
  while (!location.empty() && location.front() == '.') location.remove_prefix(1);
  return std::string(location.substr(0, location.find_first_of(".[")));
}

http::Response payload_error_response(const config::ReadError& error) {
  const web_schema::ReadRefusal refusal = web_schema::describe_read_error(error);
  // The deepest place the reader saw (inside a charger's settings, where
  // the path stops at the section): the field the words go under.
  const std::string field = refusal.field.empty() ? error.path.to_string() : refusal.field;
  std::string message = refusal.text;
  if (message.starts_with(field + ": ")) message.erase(0, field.size() + 2);
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "Invalid configuration payload at " + field + ": " + message;
  body["field"] = field;
  body["message"] = refusal.words;
  if (auto section = payload_section(field); !section.empty()) body["section"] = std::move(section);
  return http::json_status_response(400, body);
}

http::Response upload_read_error_response(const config::ReadError& error) {
  const web_schema::ReadRefusal refusal = web_schema::describe_read_error(error);
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "invalid configuration: " + refusal.text;
  if (!refusal.field.empty()) body["field"] = refusal.field;
  if (!refusal.value.empty()) body["value"] = refusal.value;
  return http::json_status_response(400, body);
}

AppResult<void> check_charging_limit(const config::Config& next, const config::Config& in_force,
                                     std::optional<float> integration_max) {
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const bool limit_changed = bits(next.controls.max_set_current) != bits(in_force.controls.max_set_current);
  const bool changed =
      limit_changed || bits(next.defaults.station_max_current) != bits(in_force.defaults.station_max_current);
  const bool consulted =
      limit_changed || next.charger_integration.kind() != in_force.charger_integration.kind();
  const bool integration_known = consulted && integration_max.has_value();
  return charger_adapters::check_max_set_current(changed, integration_known, next.controls.max_set_current,
                                                 next.defaults.station_max_current,
                                                 integration_max.value_or(0.0f));
}

void keep_sign_in_force(config::Config& next, const config::Config& in_force) {
  next.web.auth_enabled = in_force.web.auth_enabled;
  next.web.username = in_force.web.username;
  next.web.password = in_force.web.password;
}

void keep_login_in_force(config::Config& next, const config::Config& in_force) {
  // The reset's own token comes back first, so that a change landed since an
  // earlier run of this step is taken up.
  next.updates.access_token = config::Config::default_config().updates.access_token;
  keep_sign_in_force(next, in_force);
  charger_adapters::retain_stored_secrets(next, in_force);
}

awaitable<Response> get_config(AppState state, const Request&) {
  const config::Config in_force = co_await driver::config_in_force(state.driver);
  config::Config copy = settings_shown(state, in_force);
  const std::string revision = config::schedule_revision(copy.schedule.items);
  const std::string config_revision = config::config_revision(copy);
  config::blank_secrets(copy);
  auto json = copy.to_json_value();
  if (!json) co_return error_answer(500, "serialization");
  auto res = http::json_status_response(200, *json);
  res.headers.set(config::kScheduleRevisionHeader, revision);
  res.headers.set(config::kConfigRevisionHeader, config_revision);
  co_return res;
}

awaitable<Response> put_config(AppState state, const Request& req) {
  auto document = http::read_json_document(req);
  if (!document) co_return document.error().response();
  auto expected = config::expected_revision(req.headers.get(config::kExpectedScheduleRevisionHeader));
  auto expected_config = expected_config_revision(req);
  config::DocValue value = std::move(document).value();
  if (auto refused = legacy_rules(value)) co_return std::move(*refused);
  // A document without a `modbus` section names no charger address: the
  // built-in one is no owner's charger.
  auto parsed = config::parse_config_with_path(std::move(value), kSavedDefaults);
  if (!parsed) co_return payload_error_response(parsed.error());
  config::Config next = std::move(parsed).value();

  // The stored password that a blank one keeps is taken again under the
  // save's lock, from the account in force then.
  SaveStep keep_password = [&state, submitted = next.web.password](config::Config& saving,
                                                                   const config::Config& in_force) {
    saving.web.password = submitted;
    charger_adapters::retain_stored_secrets(saving, settings_shown(state, in_force));
  };
  auto prepared = co_await prepare_against_in_force(state, req, next);
  if (prepared.refusal) co_return std::move(*prepared.refusal);
  if (auto valid = next.validate(); !valid) co_return validation_refusal(state, valid.error(), next, prepared);
  if (auto checked = check_submitted(next); !checked) co_return config_field_error_response(checked.error());
  if (auto port = config::check_modbus_server_port(next.modbus_server.port, prepared.on_gx); !port)
    co_return config_field_error_response(port.error());
  if (!prepared.limit) co_return config_field_error_response(prepared.limit.error());
  co_return save_answer(co_await save_config_change(state, req, std::move(next), std::move(expected),
                                                    std::move(keep_password), std::move(expected_config)));
}

awaitable<Response> config_upload(AppState state, const Request& req) {
  auto query = http::read_query<UploadQuery>(req);
  if (!query) co_return query.error().response();
  // A body above the route's limit is refused by the listener before the
  // handler runs; this covers a caller that hands a longer body.
  if (auto too_large = http::check_body_limit(req)) {
    co_return error_answer(400, "failed to read upload: length limit exceeded");
  }
  auto part = http::read_multipart_part(req.headers.get("content-type").value_or(""), req.body, "file");
  if (!part) {
    const auto& e = part.error();
    if (e.kind == http::MultipartError::Kind::NotMultipart) co_return http::text_response(400, e.text);
    co_return error_answer(400, "invalid multipart upload: " + e.text);
  }
  if (!*part || (*part)->empty()) co_return error_answer(400, "missing file field");
  if ((*part)->size() > kUploadLimit) co_return error_answer(413, "config upload too large");

  auto document = config::parse_yaml_document(**part);
  if (!document) {
    co_return error_answer(400,
                           "invalid YAML: " + web_schema::describe_yaml_error(document.error().message()));
  }
  config::DocValue value = std::move(document).value();
  if (auto refused = legacy_rules(value)) co_return std::move(*refused);
  // Read with the places of a failure, so that a refusal names its setting.
  auto parsed = config::parse_config_with_path(std::move(value), kSavedDefaults);
  if (!parsed) co_return upload_read_error_response(parsed.error());
  config::Config next = std::move(parsed).value();
  // The charger's password typed on the page beside the file, for a file
  // that leaves it empty (every file Corvane hands out does): the owner's
  // file never has to hold it.
  auto typed = http::read_multipart_part(req.headers.get("content-type").value_or(""), req.body,
                                         kTypedPasswordPart);
  if (!typed) co_return error_answer(400, "invalid multipart upload: " + typed.error().text);
  if (*typed) next.charger_integration.take_typed_password(**typed);

  // The sign-in in force stays, as on a reset: a file that leaves the web
  // section out (or names another user) must not lock the owner out of
  // the service. It is taken again under the save's lock.
  SaveStep keep_sign_in = keep_sign_in_force;
  auto prepared = co_await prepare_against_in_force(state, req, next, &keep_sign_in);
  if (prepared.refusal) co_return std::move(*prepared.refusal);
  if (auto valid = next.validate(); !valid) co_return validation_refusal(state, valid.error(), next, prepared);
  if (auto checked = check_submitted(next); !checked) co_return config_field_error_response(checked.error());
  // The same charging-limit check as a replaced configuration: an upload
  // must not raise the limit past what the station or charger accepts.
  if (!prepared.limit) co_return config_field_error_response(prepared.limit.error());
  if (query->check) {
    // The save itself tries the web address again.
    const auto executor = co_await boost::asio::this_coro::executor;
    if (auto listener = check_web_address(executor, state, next); !listener)
      co_return config_field_error_response(listener.error());
    co_return upload_check_answer(state, next, prepared);
  }
  co_return save_answer(
      co_await save_config_change(state, req, std::move(next), std::nullopt, std::move(keep_sign_in)));
}

awaitable<Response> config_download(AppState state, const Request&) {
  config::Config copy = co_await settings_shown_now(state);
  config::blank_secrets(copy);
  std::string text;
  text.reserve(128);
  text += copy.to_yaml_text(/*with_schema_version=*/false);
  if (!is_valid_utf8(text)) co_return error_answer(500, "the configuration text is not valid UTF-8");
  Response res;
  res.status = 200;
  res.headers.set("content-type", "text/yaml");
  res.headers.set("content-disposition", "attachment; filename=\"corvane_config.yaml\"");
  res.body = std::move(text);
  co_return res;
}

awaitable<Response> config_recovery(AppState state, const Request&) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  {
    const auto& recovery = state.startup->config_recovery;
    body["active"] = recovery.has_value();
    if (recovery) {
      body["path"] = recovery->path;
      body["stage"] = recovery->stage;
      body["error"] = recovery->reason;  // the operator message, never the raw error
      // A setting that could not be read: named with its value (never a
      // secret's) and what it takes.
      if (recovery->fault && recovery->fault->kind != config::ReadFault::Kind::Unknown) {
        const web_schema::ReadRefusal refusal = web_schema::describe_read_error(config::ReadError{
            .message = recovery->reason, .path = {}, .position = {}, .fault = *recovery->fault});
        body["error"] = refusal.text;
        if (!refusal.field.empty()) body["field"] = refusal.field;
        if (!refusal.value.empty()) body["value"] = refusal.value;
      }
      // Where the YAML reader found the fault, when it says: the place
      // only, as the raw message may quote the file.
      if (recovery->stage == config::startup::kStageParse) {
        if (const auto at = config::yaml_position(recovery->error)) {
          body["line"] = at->line;
          body["column"] = at->column;
        }
      }
      // What the settings form holds: the file's own settings, with those
      // that could not be used at their defaults; or, when nothing of the
      // file could be read, the built-in settings.
      body["kept_settings"] = recovery->kept.has_value();
      body["kept_file"] = recovery->kept_file;
      body["defaulted"] = recovery->defaulted;
      // Where the service answers, and which of the file's settings it could
      // not answer at.
      body["listener_defaulted"] = recovery->listener_defaulted;
      body["web"] = {{"host", state.host}, {"port", state.port}};
    }
    const config::MigrationReport report = state.startup->migration_report->current(*state.config_path);
    body["notices"] = report.notices;
    if (report.backup) {
      body["backup"] = *report.backup;
    } else {
      body["backup"] = nullptr;
    }
  }
  co_return http::json_status_response(200, body);
}

// A kept file that an upload could not take back is not offered.
static_assert(config::startup::kKeptFileLimit <= kUploadLimit);

awaitable<Response> config_recovery_file(AppState state, const Request& req) {
  if (!state.startup->config_recovery || !state.config_path)
    co_return error_answer(404, "Not in settings recovery");
  using config::startup::KeptFile;
  const auto too_large = [] {
    return error_answer(
        500,
        "The kept settings file is larger than 1 MiB and is not offered for download; copy it "
        "from the device instead");
  };
  auto measure = [path = *state.config_path] { return config::startup::kept_file_size(path); };
  auto size = co_await runtime::spawn_blocking(std::move(measure));
  if (!size) co_return error_answer(500, size.error().to_string());
  if (!*size) co_return error_answer(404, "The settings file is gone");
  if (**size > config::startup::kKeptFileLimit) co_return too_large();
  // The file and its blanked copy are held while the answer is made.
  co_await http::claim_answer_room(req, config::startup::kept_file_room(**size));
  auto read = [path = *state.config_path] { return config::startup::read_kept_file(path); };
  auto kept = co_await runtime::spawn_blocking(std::move(read));
  if (!kept) co_return error_answer(500, kept.error().to_string());
  if (kept->state == KeptFile::State::Gone) co_return error_answer(404, "The settings file is gone");
  if (kept->state == KeptFile::State::TooLarge) co_return too_large();
  if (kept->state == KeptFile::State::NotText) {
    co_return error_answer(500,
                           "The kept settings file is not UTF-8 text and is not offered for download; copy it "
                           "from the device instead");
  }
  Response res;
  res.status = 200;
  res.headers.set("content-type", "text/yaml");
  res.headers.set("content-disposition", "attachment; filename=\"corvane_config_kept.yaml\"");
  res.body = std::move(kept->text);
  co_return res;
}

awaitable<Response> config_reset(AppState state, const Request& req) {
  // The reset leaves no charger set up: the built-in address is no owner's.
  config::Config next = config::Config::default_config(kSavedDefaults);
  if (const auto& instance = state.startup->instance) next.apply_instance(instance->instance, instance->dir);
  const config::Config in_force = co_await driver::config_in_force(state.driver);
  keep_login_in_force(next, in_force);
  // The refusal keeps its error and why ("reason" "config_changed": the
  // page reset from settings that are no longer the ones held).
  const auto refused = [](unsigned status, const nlohmann::json* error, const nlohmann::json* reason) {
    nlohmann::json body = nlohmann::json::object();
    if (error) body["error"] = *error;
    body["ok"] = false;
    if (reason) body["reason"] = *reason;
    return http::json_status_response(status, body);
  };
  if (auto valid = next.validate(); !valid) {
    const nlohmann::json text = valid.error().to_string();
    co_return refused(500, &text, nullptr);
  }
  // The login is taken again under the save's lock, so that a password
  // change made meanwhile is kept. A page that read other settings than
  // those held (the charger it names in its question gone) is refused, as
  // its save would be; a caller without the revision resets whatever is
  // held, as a save without it saves.
  auto saved = co_await save_config_change(state, req, std::move(next), std::nullopt, keep_login_in_force,
                                           expected_config_revision(req));
  if (saved) co_return saved->response();
  if (saved.error().answer) co_return *saved.error().answer;
  const auto& body = saved.error().body;
  const nlohmann::json* error = nullptr;
  const nlohmann::json* reason = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end()) error = &*it;
    if (auto it = body.find("reason"); it != body.end()) reason = &*it;
  }
  co_return refused(saved.error().status, error, reason);
}

}  // namespace corvane::web::config_api
