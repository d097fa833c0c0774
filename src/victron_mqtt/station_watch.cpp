#include "victron_mqtt/station_watch.hpp"

namespace corvane::victron_mqtt {

bool StationWatch::seen(std::string_view device_id) {
  std::lock_guard lk(mu_);
  if (shared_ && *shared_ == device_id) return false;
  shared_ = std::string(device_id);
  return true;
}

std::optional<std::string> StationWatch::shared_device_id() const {
  std::lock_guard lk(mu_);
  return shared_;
}

void StationWatch::clear() {
  std::lock_guard lk(mu_);
  shared_.reset();
}

StationWatch& station_watch() {
  static StationWatch watch;
  return watch;
}

}  // namespace corvane::victron_mqtt
