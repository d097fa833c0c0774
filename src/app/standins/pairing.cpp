/*
 * Remembers the identity it is given and reports no pairing for it; load_pairing_file hands over
 * the path without opening the file.
 */
#include "app/standins/pairing.hpp"

namespace corvane::app::standins {

std::optional<config::PairedBroker> PairingService::current(std::string, std::string) {
  return std::nullopt;
}

void PairingService::set_identity(std::string broker_host, std::string device_id) {
  // Host and device id change under one lock, so they stay a pair.
  std::lock_guard lk(mu_);
  host_ = std::move(broker_host);
  device_id_ = std::move(device_id);
}

std::shared_ptr<PairingService> load_pairing_file(const std::filesystem::path& path,
                                                  std::shared_ptr<const ports::Clock>,
                                                  std::shared_ptr<ports::Timer>) {
  return std::make_shared<PairingService>(path);
}

}  // namespace corvane::app::standins
