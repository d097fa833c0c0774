// Stands in for the GX instance action (run_instance_action with the embedded instance-management script) of
// the GX integration services: the script is not part of this build, so every action fails.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane::app::standins {

struct InstanceActionOutcome {
  bool success = false;    // the script exited with success
  std::string output;      // its standard output
  bool timed_out = false;  // the limit passed; the script was stopped
};

// The embedded USB recovery transaction script's text.
std::string usb_recovery_transaction_source();

boost::asio::awaitable<InstanceActionOutcome> run_instance_action(nlohmann::json request,
                                                                  std::chrono::seconds limit);

}  // namespace corvane::app::standins
