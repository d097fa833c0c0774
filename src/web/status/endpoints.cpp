/*
 * Builds the status document as compact JSON and hands it out as a single response or as a stream
 * of events, both starting from the latest snapshot in the state's channel. With a
 * StatusDocumentCache, readers share one text for as long as the snapshot, the vehicle cell and
 * its version and, for a timed reading, the second stay the same. The cache's mutex covers
 * comparing and replacing its one entry, not the writing of the JSON.
 */
#include "web/status/endpoints.hpp"

#include <chrono>
#include <utility>

#include "web/http/json_response.hpp"
#include "web/status/document.hpp"

namespace corvane::web {

namespace {

std::int64_t unix_now(const ports::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now_utc().time_since_epoch()).count();
}

// A static instance, so the reference stays valid after the return.
const status::VehicleSnapshot& observation_off() {
  static const status::VehicleSnapshot kOff{};
  return kOff;
}

// What the vehicle part of the document depends on besides the snapshot.
struct VehicleKey {
  std::uint64_t version = 0;
  bool timed = false;  // judged against the wall clock
};

VehicleKey vehicle_key(const status::VehicleCell* vehicle) {
  if (!vehicle) return {};
  const auto [v, version] = vehicle->current_versioned();
  return VehicleKey{version, v->status != status::VehicleStatus::Disabled};
}

}  // namespace

std::string status_document_text(const driver::DriverSnapshot& snapshot, const status::VehicleCell* vehicle,
                                 const ports::Clock& clock) {
  const auto now = unix_now(clock);
  if (!vehicle) return http::compact_json(status::write_status_snapshot(snapshot, observation_off(), now));
  return http::compact_json(status::write_status_snapshot(snapshot, *vehicle->current(), now));
}

std::shared_ptr<const std::string> StatusDocumentCache::text(
    std::shared_ptr<const driver::DriverSnapshot> snapshot, const status::VehicleCell* vehicle,
    const ports::Clock& clock) {
  const auto key = vehicle_key(vehicle);
  // An untimed document is keyed and written with second 0, so passing time alone never makes its
  // entry stale.
  const std::int64_t second = key.timed ? unix_now(clock) : 0;
  {
    std::lock_guard lk(mu_);
    const auto& e = entry_;
    // Snapshots are compared by address, not by content. The initial entry has no text and so
    // never matches.
    if (e.text && e.snapshot == snapshot && e.vehicle == vehicle && e.vehicle_version == key.version &&
        e.second == second) {
      return e.text;
    }
  }
  // Written outside the lock: readers of the current text never wait for a
  // new one, and concurrent writers of the same change give the same text.
  // The version is read again with the reading the text is written from.
  Entry fresh{.snapshot = snapshot, .vehicle = vehicle};
  std::string text;
  if (!vehicle) {
    text = http::compact_json(status::write_status_snapshot(*snapshot, observation_off(), second));
  } else {
    const auto [v, version] = vehicle->current_versioned();
    fresh.vehicle_version = version;
    const bool timed = v->status != status::VehicleStatus::Disabled;
    // The reading may have changed since the key was taken. If it is still timed, the second
    // already read is kept; if it has just become timed, `second` is 0 and the clock must be read
    // now; if it was disabled, 0 is stored again.
    fresh.second = timed ? (key.timed ? second : unix_now(clock)) : 0;
    text = http::compact_json(status::write_status_snapshot(*snapshot, *v, fresh.second));
  }
  fresh.text = std::make_shared<const std::string>(std::move(text));
  // Copied before the move below empties fresh.text; reading entry_ after the lock is gone could
  // meet another writer. Of concurrent writers the last one's entry stays, and if that is an older
  // one, the next comparison fails and the text is written again.
  auto out = fresh.text;
  std::lock_guard lk(mu_);
  entry_ = std::move(fresh);
  return out;
}

http::Response get_status(const AppState& state, const status::VehicleCell* vehicle,
                          const ports::Clock& clock, StatusDocumentCache* cache) {
  const auto snapshot = state.snapshots.borrow();
  if (!cache) return http::json_text_response(200, status_document_text(*snapshot, vehicle, clock));
  return http::json_shared_response(200, cache->text(snapshot, vehicle, clock));
}

StatusEvents::StatusEvents(runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                           std::shared_ptr<const status::VehicleCell> vehicle,
                           std::shared_ptr<const ports::Clock> clock,
                           std::shared_ptr<StatusDocumentCache> cache)
    : snapshots_(std::move(snapshots)),
      vehicle_(std::move(vehicle)),
      clock_(std::move(clock)),
      cache_(cache ? std::move(cache) : std::make_shared<StatusDocumentCache>()) {}

SseEvent StatusEvents::build() {
  const auto snapshot = snapshots_.borrow_and_update();
  auto event = SseEvent::data(*cache_->text(snapshot, vehicle_.get(), *clock_));
  event.event("status");
  return event;
}

// Only the snapshot channel wakes the stream: a changed vehicle reading or a new second goes out
// with the next snapshot.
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
                      std::shared_ptr<ports::Timer> timer, std::shared_ptr<const ports::Clock> clock,
                      std::shared_ptr<StatusDocumentCache> cache, std::shared_ptr<StreamEnd> end) {
  // The clock is copied here because the response below needs it too and takes it by move.
  auto source = std::make_shared<StatusEvents>(state.snapshots, std::move(vehicle), clock, std::move(cache));
  return sse_response(std::move(source), std::move(timer), std::move(clock), std::move(end));
}

}  // namespace corvane::web
