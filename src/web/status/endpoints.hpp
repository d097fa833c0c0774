// GET /api/status and GET /api/events: the status snapshot document once,
// and as a server-sent "status" event each time the driver publishes a new
// snapshot. Neither takes the driver lock; both read only the snapshot watch
// channel and the vehicle cell.
#pragma once

#include <memory>

#include "ports/clock.hpp"
#include "web/app_state.hpp"
#include "web/events/sse.hpp"
#include "web/http/message.hpp"
#include "web/status/vehicle.hpp"

namespace corvane::web {

// The document of the latest snapshot and vehicle reading as compact JSON.
// Without a vehicle cell, vehicle observation counts as off.
std::string status_document_text(const driver::DriverSnapshot& snapshot, const status::VehicleCell* vehicle,
                                 const ports::Clock& clock);

// GET /api/status: 200 with the document.
http::Response get_status(const AppState& state, const status::VehicleCell* vehicle, const ports::Clock& clock);

// The "status" events of one stream: the current snapshot at once, then one
// event per change notification of the channel (several publications
// before the stream asks give one event); ends when the driver's side of the
// channel is closed.
class StatusEvents final : public EventSource {
 public:
  StatusEvents(runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
               std::shared_ptr<const status::VehicleCell> vehicle, std::shared_ptr<const ports::Clock> clock);
  boost::asio::awaitable<std::optional<SseEvent>> next_event() override;

 private:
  SseEvent build();

  runtime::watch::Receiver<driver::DriverSnapshot> snapshots_;
  std::shared_ptr<const status::VehicleCell> vehicle_;
  std::shared_ptr<const ports::Clock> clock_;
  bool first_ = true;
};

// GET /api/events.
http::Response events(const AppState& state, std::shared_ptr<const status::VehicleCell> vehicle,
                      std::shared_ptr<ports::Timer> timer, std::shared_ptr<const ports::Clock> clock);

}  // namespace corvane::web
