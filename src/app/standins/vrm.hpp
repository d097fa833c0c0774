// Stands in for the VRM pricing service (StoredConnection, VrmService, run_vrm_refresh) of the GX integration
// services: it reads the stored connection but fetches no prices.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace corvane::app::standins {

struct VrmService {
  std::filesystem::path path;                       // "vrm/connection.json"
  std::optional<nlohmann::json> stored_connection;  // none: not connected
};

// Makes "vrm/connection.json" private when it is a regular file, reads it
// (missing: no connection) and builds the service. An unreadable file or
// one that is not a JSON object is an error.
AppResult<std::shared_ptr<VrmService>> prepare_vrm_service(const std::filesystem::path& data_dir);

// The refresh task; with no price client in this build it ends at once.
boost::asio::awaitable<void> run_vrm_refresh(std::shared_ptr<VrmService> service);

}  // namespace corvane::app::standins
