// Another station on this service's GX broker, for Health.
//
// Sharing the device id: two installations with one device id on one
// broker both answer and obey every GX command. The producer follows its
// device id's answer topics with no-local set, so whatever arrives there
// was published by another client. It stands while that station is heard,
// and is forgotten 60 s after it was last heard or when the producer ends
// (a save of a new device id starts a new one).
//
// Taking the session over: another client connecting with this station's
// client id ends its broker session (broker_link.hpp). It stands until a
// session stands again or the producer ends.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ports/clock.hpp"

namespace corvane::victron_mqtt {

class StationWatch {
 public:
  // Another station answered on `device_id`'s topics at `now`. True the
  // first time for that device id, until clear().
  bool seen(std::string_view device_id, ports::MonoTime now);
  // Forgets the other station when it has not been heard for 60 s at
  // `now`; true when it did.
  bool forget_if_silent(ports::MonoTime now);
  // When forget_if_silent() would forget it; none while none is heard.
  std::optional<ports::MonoTime> silent_at() const;
  // The device id another station answers on, if one does.
  std::optional<std::string> shared_device_id() const;

  // Another client took the session of `client_id` over.
  void taken_over(std::string client_id);
  // A session stood again.
  void takeover_ended();
  // The client id whose session another client takes over, if one does.
  std::optional<std::string> taken_over_client_id() const;

  // Forgets everything (the producer ended).
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> shared_;
  ports::MonoTime heard_at_{};
  std::optional<std::string> warned_for_;
  std::optional<std::string> taken_over_;
};

// The process's watch, told by the producer and read by Health.
StationWatch& station_watch();

}  // namespace corvane::victron_mqtt
