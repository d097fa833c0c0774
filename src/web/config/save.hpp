// The one configuration save that every whole-configuration write of the web
// API ends in (replace, upload, reset, setup): it refuses while a restart is
// pending or when the schedule changed elsewhere, checks the configured file
// paths, then either applies the change to the running service and writes
// "config.yaml" (rolling the service back when a later step fails), or
// writes the file and prepares a restart when the demo charger is switched
// to or from a real one, or when the service runs in settings recovery.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/effective.hpp"
#include "config/model.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "web/state/app_state.hpp"
#include "web/http/message.hpp"
#include "web/response/setup_answers.hpp"

namespace corvane::driver {
class HeldDriver;
}

namespace corvane::web::config_api {

inline constexpr std::string_view kRestartingText =
    "Corvane is restarting; wait before changing configuration";
inline constexpr std::string_view kScheduleChangedText =
    "The schedule was changed elsewhere, so this change was not saved. Review the current schedule and make "
    "the change again.";

// A save refused or failed: the status and the JSON body to answer, or
// the answer itself (the refusal of a sign-in that has ended).
struct SaveRefusal {
  unsigned status = 500;
  nlohmann::json body;
  std::optional<http::Response> answer;

  http::Response response() const;
};

using SaveResult = Result<ConfigSaveResponse, SaveRefusal>;

// A step the save runs under its lock on the new configuration and the one
// in force, before anything is checked: where the new configuration keeps
// the stored password, it is taken there from the account in force (a
// password taken before that lock would put back one changed meanwhile).
using SaveStep = std::function<void(config::Config& next, const config::Config& in_force)>;

// Saves `next` (complete, already read and checked by the caller) for
// `req`. Holds the driver lock from its first step to its answer, taken as
// every web request that acts takes it (usecases::hold_driver): the sign-in
// of `req` is decided again under it, so that a save whose sign-in ended (a
// sign-out, a new password saved meanwhile) is refused with the answer a
// new request of it would get, and `under_lock` takes the account as it
// stands then. Refusals: 409 restarting,
// 409 with "reason" "schedule_changed" when `expected_revision` is given and
// differs, 409 with "reason" "config_changed" when `expected_config_revision`
// is given and differs, 400 for a file path outside the data directory;
// failures 500 with the service, the login and "config.yaml" as before the
// save. Both revisions are those of settings_shown.
boost::asio::awaitable<SaveResult> save_config_change(
    const AppState& state, const http::Request& req, config::Config next,
    std::optional<std::string> expected_revision, SaveStep under_lock = {},
    std::optional<std::string> expected_config_revision = {});

// The settings revision that a page read with GET /api/config and sends
// back with its save (header "x-corvane-expected-config-revision"), read
// as every save of whole settings reads it: none when the header is absent.
std::optional<std::string> expected_config_revision(const http::Request& req);

// The settings that the configuration read shows and a save of the settings
// page starts from: in settings recovery the settings kept from the file
// that failed to load, where some could be read; otherwise those in force.
const config::Config& settings_shown(const AppState& state, const config::Config& in_force);
// The same, read from the driver: what the settings download, the charger
// set-up's defaults and its save start from.
boost::asio::awaitable<config::Config> settings_shown_now(const AppState& state);

// Whether saving `next` over `in_force` restarts the service at once instead
// of applying it at run time: the demo charger switched to or from a real
// one, or a save in settings recovery.
bool restarts_at_once(const AppState& state, const config::Config& next, const config::Config& in_force);

// (500, {"error": text}).
SaveRefusal internal_error_response(std::string text);

// The parent directory of the configuration path, or AppError::Web "Config
// path has no parent data directory".
AppResult<std::filesystem::path> config_data_dir(const std::filesystem::path& config_path);

// Replaces the allowed origins under their write lock.
void update_cors_origins(AllowedOrigins& list, const std::vector<std::string>& origins);

// Applies the previous configuration again and re-derives the login from it
// (from `saved` when the rollback failed); whether the rollback worked.
boost::asio::awaitable<bool> rollback_runtime_config(const AppState& state, driver::HeldDriver& driver,
                                                     const config::Config& previous,
                                                     const config::Config& saved);

}  // namespace corvane::web::config_api
