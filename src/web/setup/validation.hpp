// Turns a setup body into a complete new configuration: a copy of the one in
// force with the body's members applied in a fixed order, stopping at the
// first member that cannot be applied. Nothing is saved here.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/result.hpp"
#include "web/state/app_state.hpp"
#include "web/response/setup_answers.hpp"
#include "web/setup/body.hpp"

namespace corvane::web::setup {

// The dotted name of the input at fault and the operator message; answered
// with field_error_response.
using SetupFieldError = FieldError;

inline constexpr std::string_view kCredentialsForbidden =
    "Change credentials in Settings; this form only changes charger setup";

// The steps, each on the copy.
Result<void, SetupFieldError> apply_setup_modbus(config::Config& cfg,
                                                 const std::optional<SetupModbus>& modbus);
Result<void, SetupFieldError> apply_setup_charger_profile(config::Config& cfg,
                                                          const std::optional<std::string>& profile_id);
Result<void, SetupFieldError> apply_setup_gx_control(config::Config& cfg,
                                                     const std::optional<SetupAutoMode>& auto_mode,
                                                     const std::optional<SetupGxControl>& gx_control);
Result<void, SetupFieldError> apply_setup_victron_gx(config::Config& cfg,
                                                     const std::optional<SetupVictronGx>& victron_gx);
Result<void, SetupFieldError> apply_setup_timezone(config::Config& cfg,
                                                   const std::optional<std::string>& timezone);

// The whole order on `copy` (the configuration in force): the web account
// (required or forbidden), the charger integration with its phase check,
// the steps above, usage sharing.
Result<config::Config, SetupFieldError> apply_setup_body(config::Config copy, SetupCompleteBody body,
                                                         bool account_required);

// Copies the configuration in force under the driver lock, releases it,
// then apply_setup_body.
boost::asio::awaitable<Result<config::Config, SetupFieldError>> validate_setup_body(SetupCompleteBody body,
                                                                                    bool account_required,
                                                                                    const AppState& state);

}  // namespace corvane::web::setup
