// GET /api/status and GET /api/events: the status snapshot document once,
// and as a server-sent "status" event each time the driver publishes a new
// snapshot. Neither takes the driver lock; both read only the snapshot watch
// channel and the vehicle cell.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ports/clock.hpp"
#include "web/state/app_state.hpp"
#include "web/events/sse.hpp"
#include "web/http/message.hpp"
#include "web/status/vehicle.hpp"

namespace corvane::web {

// The document of the latest snapshot and vehicle reading as compact JSON.
// Without a vehicle cell, vehicle observation counts as off.
std::string status_document_text(const driver::DriverSnapshot& snapshot, const status::VehicleCell* vehicle,
                                 const ports::Clock& clock);

// The status document that every reader shares (GET /api/status and each
// event stream): written once for a snapshot and vehicle reading, and handed
// out as the same immutable text until either changes. While vehicle
// observation is on, the vehicle part is judged against the wall clock, so
// the text is then also written again when the second changes. The text is
// byte for byte what status_document_text gives for the same inputs.
class StatusDocumentCache {
 public:
  std::shared_ptr<const std::string> text(std::shared_ptr<const driver::DriverSnapshot> snapshot,
                                          const status::VehicleCell* vehicle, const ports::Clock& clock);

 private:
  struct Entry {
    // Held, so that the address identifying the snapshot is never reused
    // while the entry lives.
    std::shared_ptr<const driver::DriverSnapshot> snapshot;
    const status::VehicleCell* vehicle = nullptr;
    std::uint64_t vehicle_version = 0;
    std::int64_t second = 0;  // 0 while the document does not depend on the time
    std::shared_ptr<const std::string> text;
  };
  std::mutex mu_;
  Entry entry_;
};

// GET /api/status: 200 with the document (taken from `cache` when given).
http::Response get_status(const AppState& state, const status::VehicleCell* vehicle,
                          const ports::Clock& clock, StatusDocumentCache* cache = nullptr);

// The "status" events of one stream: the current snapshot at once, then one
// event per change notification of the channel (several publications
// before the stream asks give one event); ends when the driver's side of the
// channel is closed.
class StatusEvents final : public EventSource {
 public:
  StatusEvents(runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
               std::shared_ptr<const status::VehicleCell> vehicle, std::shared_ptr<const ports::Clock> clock,
               std::shared_ptr<StatusDocumentCache> cache);
  boost::asio::awaitable<std::optional<SseEvent>> next_event() override;

 private:
  SseEvent build();

  runtime::watch::Receiver<driver::DriverSnapshot> snapshots_;
  std::shared_ptr<const status::VehicleCell> vehicle_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<StatusDocumentCache> cache_;
  bool first_ = true;
};

// GET /api/events. Streams given the same cache share their documents with
// each other and with GET /api/status; without one the stream keeps its own.
// With an `end`, the stream ends with its last event once that has ended.
http::Response events(const AppState& state, std::shared_ptr<const status::VehicleCell> vehicle,
                      std::shared_ptr<ports::Timer> timer, std::shared_ptr<const ports::Clock> clock,
                      std::shared_ptr<StatusDocumentCache> cache = nullptr,
                      std::shared_ptr<StreamEnd> end = nullptr);

}  // namespace corvane::web
