// The router's connections to handlers and layers that other modules
// provide. Each is one function here, so that switching a provider in or
// out touches this file and router_seams.cpp alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "web/state/app_state.hpp"
#include "web/http/message.hpp"

namespace corvane::web {

// A route's handler: its own copy of the application state and the request.
// A handler gets the router's own state, which lives as long as the router:
// one that keeps the state beyond its answer (a task it starts) copies it.
// The request is the connection's, alive until the answer is back.
using RouteHandler = std::function<boost::asio::awaitable<http::Response>(const AppState&, http::Request&)>;

namespace seams {

// POST /api/login and POST /api/logout.
RouteHandler login();
RouteHandler logout();

// The inner security-header layer.
std::shared_ptr<const http::Filter> inner_security_headers();


}  // namespace seams

// GX charger-instance management: possible only on a GX ("/etc/venus/machine"
// can be examined) with the configuration at "/data/corvane/config.yaml" and
// the program at "/data/corvane/corvane". Gives the program path then.
struct InstanceManagementPlaces {
  std::filesystem::path machine_file = "/etc/venus/machine";
  std::filesystem::path config_file = "/data/corvane/config.yaml";
  std::filesystem::path program = "/data/corvane/corvane";
};
std::optional<std::filesystem::path> detect_instance_management(const std::filesystem::path& config_path,
                                                                const std::optional<std::filesystem::path>& running_program,
                                                                const InstanceManagementPlaces& places = {});
// The path of the running program, when the system tells it.
std::optional<std::filesystem::path> running_program_path();

}  // namespace corvane::web
