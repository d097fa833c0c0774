/*
 * Runs no script: each action is answered at once as failed, not timed out, with an empty JSON
 * object.
 */
#include "app/standins/instance_action.hpp"

namespace corvane::app::standins {

std::string usb_recovery_transaction_source() {
  return {};
}

boost::asio::awaitable<InstanceActionOutcome> run_instance_action(nlohmann::json, std::chrono::seconds) {
  co_return InstanceActionOutcome{false, "{}", false};
}

}  // namespace corvane::app::standins
