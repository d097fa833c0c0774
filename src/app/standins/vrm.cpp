/*
 * Loads the stored VRM connection in a fixed order, status, file mode, content, and returns the
 * first failure as an error.
 */
#include "app/standins/vrm.hpp"

#include <fstream>
#include <sstream>

#include "core/private_file.hpp"

namespace corvane::app::standins {

AppResult<std::shared_ptr<VrmService>> prepare_vrm_service(const std::filesystem::path& data_dir) {
  auto service = std::make_shared<VrmService>();
  service->path = data_dir / "vrm" / "connection.json";
  std::error_code ec;
  auto st = std::filesystem::status(service->path, ec);
  if (!ec && std::filesystem::is_regular_file(st)) {
    // The mode is tightened before the content is read, and a failure here ends the load.
    if (auto priv = set_private_mode(service->path); !priv) return Err(std::move(priv).error());
  }
  // A missing file can show up in ec as well, so that one code passes and the exists test below
  // returns the empty service.
  if (ec && ec != std::errc::no_such_file_or_directory) return Err(io_error_to_app_error(ec));
  if (!std::filesystem::exists(st)) return service;
  std::ifstream in(service->path, std::ios::binary);
  if (!in) return Err(last_os_error());
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Err(AppError::serialization("vrm/connection.json is not a stored VRM connection"));
  }
  service->stored_connection = std::move(doc);
  return service;
}

boost::asio::awaitable<void> run_vrm_refresh(std::shared_ptr<VrmService>) {
  co_return;
}

}  // namespace corvane::app::standins
