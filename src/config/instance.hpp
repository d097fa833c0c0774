// The named-instance record kept in "instance.json": what the configuration
// needs of it. The instance file itself is read and written elsewhere.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::config {

struct Instance {
  std::uint16_t web_port = 0;
  std::string mqtt_id;  // the instance's stable MQTT identity

  friend bool operator==(const Instance&, const Instance&) = default;
};

}  // namespace corvane::config
