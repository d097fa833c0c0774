// Stands in for the GX broker pairing service (load_pairing_file, PairingService) of the GX integration
// services: no pairing is ever stored.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/effective.hpp"
#include "ports/clock.hpp"

namespace corvane::app::standins {

class PairingService final : public config::MqttPairingPort {
 public:
  explicit PairingService(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<config::PairedBroker> current(std::string broker_host, std::string device_id) override;
  void set_identity(std::string broker_host, std::string device_id) override;

 private:
  std::filesystem::path path_;
  std::mutex mu_;
  std::string host_;
  std::string device_id_;
};

// Never fails; problems with the file stay inside the service.
std::shared_ptr<PairingService> load_pairing_file(const std::filesystem::path& path,
                                                  std::shared_ptr<const ports::Clock> clock,
                                                  std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::app::standins
