#include "web/status/endpoints.hpp"

#include <chrono>

#include "web/http/json_response.hpp"
#include "web/status/document.hpp"

namespace corvane::web {

namespace {

std::int64_t unix_now(const ports::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now_utc().time_since_epoch()).count();
}

const status::VehicleSnapshot& observation_off() {
  static const status::VehicleSnapshot kOff{};
  return kOff;
}

}  // namespace

std::string status_document_text(const driver::DriverSnapshot& snapshot, const status::VehicleCell* vehicle,
                                 const ports::Clock& clock) {
  const auto now = unix_now(clock);
  if (!vehicle) return http::compact_json(status::write_status_snapshot(snapshot, observation_off(), now));
  // The vehicle cell stays read-locked for the whole build.
  return vehicle->read([&](const status::VehicleSnapshot& v) {
    return http::compact_json(status::write_status_snapshot(snapshot, v, now));
  });
}

http::Response get_status(const AppState& state, const status::VehicleCell* vehicle, const ports::Clock& clock) {
  const auto snapshot = state.snapshots.borrow();
  return http::json_text_response(200, status_document_text(*snapshot, vehicle, clock));
}

StatusEvents::StatusEvents(runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                           std::shared_ptr<const status::VehicleCell> vehicle,
                           std::shared_ptr<const ports::Clock> clock)
    : snapshots_(std::move(snapshots)), vehicle_(std::move(vehicle)), clock_(std::move(clock)) {}

SseEvent StatusEvents::build() {
  const auto snapshot = snapshots_.borrow_and_update();
  auto event = SseEvent::data(status_document_text(*snapshot, vehicle_.get(), *clock_));
  event.event("status");
  return event;
}

boost::asio::awaitable<std::optional<SseEvent>> StatusEvents::next_event() {
  if (!first_) {
    const bool changed = co_await snapshots_.changed();
    if (!changed) co_return std::nullopt;
  }
  first_ = false;
  std::optional<SseEvent> event(build());
  co_return event;
}

http::Response events(const AppState& state, std::shared_ptr<const status::VehicleCell> vehicle,
                      std::shared_ptr<ports::Timer> timer, std::shared_ptr<const ports::Clock> clock) {
  auto source = std::make_shared<StatusEvents>(state.snapshots, std::move(vehicle), clock);
  return sse_response(std::move(source), std::move(timer), std::move(clock));
}

}  // namespace corvane::web
