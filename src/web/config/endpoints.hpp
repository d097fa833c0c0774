// The whole-configuration endpoints: GET and PUT /api/config, the upload,
// the download, the recovery report and the reset. Every write ends in
// save_config_change; every answer and download has the secrets blanked.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/io/read_error.hpp"
#include "config/model.hpp"
#include "core/error.hpp"
#include "web/state/app_state.hpp"
#include "web/config/save.hpp"
#include "web/http/message.hpp"

namespace corvane::web::config_api {

// The largest configuration file an upload takes.
inline constexpr std::size_t kUploadLimit = 2'097'152;

boost::asio::awaitable<http::Response> get_config(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> put_config(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> config_upload(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> config_download(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> config_recovery(AppState state, const http::Request& req);
boost::asio::awaitable<http::Response> config_reset(AppState state, const http::Request& req);
// GET /api/config/recovery/file: in settings recovery, the file that failed
// to load as it is on disk, its secrets blanked (config/startup/kept_file.hpp);
// 404 otherwise; 500 for a file larger than kKeptFileLimit (1 MiB), which
// is not read, and for one that is no UTF-8 or UTF-16 text.
boost::asio::awaitable<http::Response> config_recovery_file(AppState state, const http::Request& req);

// 400 {"error": "{field}: {message}", "field": field} for a validation
// error, {"error": display text, "field": null} for any other.
http::Response config_field_error_response(const AppError& error);

// The section of a payload location: the part after leading "." characters
// up to the first "." or "["; empty for the document itself.
std::string payload_section(std::string_view location);

// 400 {"error": "Invalid configuration payload at {path}: {message}",
// "field": path, "section": section (left out when empty)}. The message is
// the reader's failure in an owner's words (the setting, the value found and
// what the setting takes), with the deeper place first where the reader saw
// one below the path (inside a charger's settings).
http::Response payload_error_response(const config::ReadError& error);

// 400 {"error": "invalid configuration: {text}", "field": place, "value":
// the value found}: an uploaded file that the reader refused, in an owner's
// words; "field" and "value" are left out where the reader names neither.
http::Response upload_read_error_response(const config::ReadError& error);

// The charging-limit check of a replaced configuration against the one in
// force: the station limit counts when it or the charging limit changed
// (bit for bit); the integration's maximum (`integration_max`, none when it
// reports none) only when the charging limit or the integration type
// changed.
AppResult<void> check_charging_limit(const config::Config& next, const config::Config& in_force,
                                     std::optional<float> integration_max);

// The upload's step under the save's lock: the sign-in in force (whether it
// is on, the user name and the password).
void keep_sign_in_force(config::Config& next, const config::Config& in_force);

// The reset's step under the save's lock: the sign-in in force, and the
// secrets in force that the new configuration leaves unset.
void keep_login_in_force(config::Config& next, const config::Config& in_force);

}  // namespace corvane::web::config_api
