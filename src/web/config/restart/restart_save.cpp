#include "web/config/restart/restart_save.hpp"

#include <utility>

#include "config/effective.hpp"
#include "config/instance.hpp"
#include "driver/access.hpp"
#include "product_metrics/product_metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "web/auth/auth_state.hpp"

namespace corvane::web::config_api {

boost::asio::awaitable<SaveResult> restart_save(const AppState& state, driver::HeldDriver& rt,
                                                config::Config next, const config::Config& previous,
                                                bool recovery) {
  next.apply_runtime_overrides(state.startup->runtime_overrides());
  if (auto valid = next.validate(); !valid) {
    SaveRefusal refusal = internal_error_response(valid.error().to_string());
    refusal.status = 400;
    co_return Err(std::move(refusal));
  }
  next.normalize();

  if (auto refreshed = co_await state.auth->refresh_credentials(next.web); !refreshed) {
    co_return Err(internal_error_response(refreshed.error().to_string()));
  }
  // GX-written settings go to the file first, so that the restart finds
  // nothing left to flush over the new file.
  rt.save_gx_settings();

  const auto& path = *state.config_path;
  auto data_dir = config_data_dir(path);
  if (!data_dir) {
    (void)co_await state.auth->refresh_credentials(previous.web);
    co_return Err(internal_error_response(data_dir.error().to_string()));
  }
  if (auto written = co_await rt.write_config(next, path); !written) {
    (void)co_await state.auth->refresh_credentials(previous.web);
    co_return Err(internal_error_response(written.error().to_string()));
  }
  auto clear_job = [dir = *data_dir] { return config::Instance::clear_demo_flag(dir); };
  if (auto cleared = co_await runtime::spawn_blocking(std::move(clear_job)); !cleared) {
    (void)co_await rt.write_config(previous, path);
    (void)co_await state.auth->refresh_credentials(previous.web);
    co_return Err(internal_error_response(cleared.error().to_string()));
  }

  // The charger that the new settings no longer name is let go of before
  // the driver stops: its session ends and it is left to its own control.
  co_await rt.let_go_of_replaced_charger(next);
  co_await rt.prepare_restart();
  state.startup->migration_report->clear(path);
  if (state.product_metrics) state.product_metrics->apply_settings(next);
  config::forward_mqtt_identity(state.startup->mqtt_identity.get(), next);

  auto answer =
      ConfigSaveResponse::saved_config({recovery ? "config_recovery" : "charger_integration"}, next);
  answer.restart_pending = true;
  co_return answer;
}

}  // namespace corvane::web::config_api
