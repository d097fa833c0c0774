// Another station answering on this service's device id's VREG topics: two
// installations with one device id on one broker both answer and obey every
// GX command. The producer follows its device id's answer topics with
// no-local set, so whatever arrives there was published by another client.
// Seen once, it stands until the process ends; the Health view shows it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::victron_mqtt {

class StationWatch {
 public:
  // True the first time another station is seen on `device_id`'s topics.
  bool seen(std::string_view device_id);
  // The device id another station answered on, if one did.
  std::optional<std::string> shared_device_id() const;
  // Forgets what was seen (a test's fresh start).
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> shared_;
};

// The process's watch, told by the producer and read by Health.
StationWatch& station_watch();

}  // namespace corvane::victron_mqtt
