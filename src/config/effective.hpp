// From a submitted configuration to the settings the service really uses:
// what the running service imposes on it, and what the GX broker pairing
// needs to know of it. Tidying (Config::normalize) and keeping stored
// secrets (Config::retain_stored_secrets) are members of Config.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/instance.hpp"
#include "config/model.hpp"

namespace corvane::config {

// Empties the secrets that no answer shows: the web password, the update
// access token and the charger integration's password or token.
void blank_secrets(Config& config);

// The GX broker pairing as the configuration sees it; the pairing service
// of the GX integration implements it and guards its own state.
class MqttPairingPort {
 public:
  virtual ~MqttPairingPort() = default;
  // The stored pairing for this broker host and device id, or none.
  virtual std::optional<PairedBroker> current(std::string broker_host, std::string device_id) = 0;
  // Records the broker host and device id in use.
  virtual void set_identity(std::string broker_host, std::string device_id) = 0;
};

// What the running service contributes to Config::apply_runtime_overrides.
struct RuntimeOverrides {
  bool on_gx = false;  // "/etc/venus/machine" existed at start-up
  struct NamedInstance {
    Instance instance;
    std::filesystem::path dir;
  };
  std::optional<NamedInstance> named_instance;
  MqttPairingPort* pairing = nullptr;  // none without a pairing service
};

// Tells the pairing service the MQTT identity in use (the trimmed broker
// host and the device id); nothing without a pairing service.
void forward_mqtt_identity(MqttPairingPort* pairing, const Config& config);

}  // namespace corvane::config
