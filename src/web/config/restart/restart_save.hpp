// The restart road of the configuration save: the new configuration is
// written and the service prepares its restart; nothing is applied at run
// time.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "web/config/save.hpp"

namespace corvane::web::config_api {

// Called by save_config_change with the driver held (`rt`). The data
// directory is found before anything is written, so a failure never
// follows a written file.
boost::asio::awaitable<SaveResult> restart_save(const AppState& state, driver::HeldDriver& rt,
                                                config::Config next, const config::Config& previous,
                                                bool recovery);

}  // namespace corvane::web::config_api
