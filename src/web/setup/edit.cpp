#include "web/setup/edit.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "driver/access.hpp"
#include "web/config/endpoints.hpp"
#include "web/config/save.hpp"
#include "web/http/json_response.hpp"
#include "web/response/boot_id.hpp"
#include "web/setup/body.hpp"
#include "web/setup/status.hpp"
#include "web/setup/validation.hpp"

namespace corvane::web::setup {

boost::asio::awaitable<http::Response> edit_configuration(AppState state, const http::Request& req) {
  auto body = read_setup_complete_body(req);
  if (!body) co_return body.error().response();

  auto setup_guard = co_await state.setup_lock->lock();
  const auto refused = [] {
    return http::json_status_response(409, nlohmann::json{{"error", kEditRefused}});
  };
  if (is_setup_required(state)) co_return refused();
  const bool restarting = co_await driver::restart_pending(state.driver);
  if (restarting) co_return refused();

  auto next = co_await validate_setup_body(std::move(body).value(), /*account_required=*/false, state);
  if (!next) co_return field_error_response(next.error());

  // A tab that read other settings than these would put back what was
  // changed since (in Settings, say): refused as a save of Settings is. The
  // edit changes no account: the one in force is taken under the save's
  // lock, as the settings copied above may hold a password changed since.
  config_api::SaveStep keep_account = config_api::keep_sign_in_force;
  auto saved = co_await config_api::save_config_change(state, req, std::move(next).value(), std::nullopt,
                                                       std::move(keep_account),
                                                       config_api::expected_config_revision(req));
  if (!saved) co_return saved.error().response();

  // Every edit restarts, whatever the save said about restart-required
  // settings.
  co_await driver::restart_driver(state.driver);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["boot_id"] = boot_id();
  answer["ok"] = true;
  answer["redirect"] = "/";
  answer["restart_pending"] = true;
  // What became of the charger that the edit replaced, as a save of
  // Settings says it.
  if (saved->charger_released) answer["charger_released"] = saved->charger_released->to_json();
  co_return http::json_status_response(200, answer);
}

}  // namespace corvane::web::setup
