// The persistence subscriber: the long-running task that turns the driver's
// change events into "state.json". It copies each changed value into its own
// store and saves one second after the first unsaved change, so a burst of
// changes is written once; a failed save is retried every second. When the
// channel closes (every driver-event sender gone) or the task is aborted, a
// pending save is written before the task ends. Loading and saving run on the
// blocking pool.
//
// A save request (an orderly stop's, see stop_save.hpp) writes what is
// unsaved at once and answers whether the file holds it.
//
// A receiver that fell behind has lost events. With a source of the driver's
// current values the subscriber then stores those (and continues with the
// events sent from then on); without one it keeps what it holds, clears the
// stored phase verification and saves at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "logging/structured.hpp"
#include "persistence/events.hpp"
#include "persistence/state_store.hpp"
#include "persistence/stored_values.hpp"
#include "ports/clock.hpp"
#include "runtime/broadcast.hpp"

namespace corvane::persistence {

inline constexpr std::chrono::seconds kSaveDelay{1};

// Every persisted value as the driver holds it now.
struct DriverPersistedValues {
  persistence::ChargingMode mode = persistence::ChargingMode::Manual;
  bool start_stop = false;
  bool auto_start = true;
  std::uint8_t position = 0;
  std::uint8_t desired_phases = 3;
  float set_current = 6.0f;
  std::optional<persistence::PhaseVerification> phase_verification;
  std::optional<double> lifetime_energy_kwh;  // none: the driver has no reading
};

// Gives the driver's current values (taking the driver's lock), or nothing
// when they cannot be had.
using CurrentValuesSource = std::function<boost::asio::awaitable<std::optional<DriverPersistedValues>>()>;

using DriverEventItem = Result<persistence::DriverEvent, runtime::broadcast::RecvError>;

struct SubscriberSettings {
  std::chrono::nanoseconds save_delay = kSaveDelay;
  CurrentValuesSource current_values;
  // Published after the load and after every item taken (optional).
  std::shared_ptr<StoredValues> stored_values;
};

// Writes what the driver holds into `store`'s cache (nothing is saved), as
// the subscriber keeps it. A value the store refuses is logged on `log` and
// the one before stays. The subscriber's store starts from these values: on
// a first start there is no file to load, and its first save must not write
// the store's defaults in place of the configured values the driver started
// from.
void store_driver_values(StateStore& store, const DriverPersistedValues& values,
                         const logging::LogContext& log);

class PersistenceSubscriber {
 public:
  PersistenceSubscriber(std::unique_ptr<StateStore> store,
                        runtime::broadcast::Receiver<persistence::DriverEvent> events,
                        logging::LogContext log, std::shared_ptr<const ports::Clock> clock,
                        std::shared_ptr<ports::Timer> timer, SubscriberSettings settings = {});

  // The task body: loads the store, then handles events and deadlines until
  // the channel closes.
  boost::asio::awaitable<void> run();

  // Applies one received item; false only for a closed channel.
  boost::asio::awaitable<bool> persist_state_change(DriverEventItem item);
  // Stores the verification as {"binding", "version"}, or clears it.
  void persist_phase_verification(const std::optional<persistence::PhaseVerification>& verification);

  bool dirty() const { return dirty_; }
  const std::optional<ports::MonoTime>& deadline() const { return deadline_; }
  const StateStore& store() const { return *store_; }

 private:
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<AppResult<void>> save_store();
  boost::asio::awaitable<void> on_deadline();
  // Writes what is unsaved now and tells `done` whether the file holds it.
  boost::asio::awaitable<void> save_now(const std::shared_ptr<SaveDone>& done);
  boost::asio::awaitable<void> shutdown();
  void mark_changed();
  void publish();
  void apply_event(const persistence::DriverEvent& event);
  void persist_desired_phases(std::uint8_t phases);
  void persist_lifetime_energy(double kwh);
  boost::asio::awaitable<void> on_lagged(std::uint64_t missed);

  std::unique_ptr<StateStore> store_;
  runtime::broadcast::Receiver<persistence::DriverEvent> events_;
  logging::LogContext log_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  SubscriberSettings settings_;
  std::optional<ports::MonoTime> deadline_;
  bool dirty_ = false;
};

// Runs a PersistenceSubscriber over the given parts; ends when the channel
// closes. `log` is the subscriber's context (component
// "persistence_subscriber").
boost::asio::awaitable<void> run_persistence_subscriber(
    std::unique_ptr<StateStore> store, runtime::broadcast::Receiver<persistence::DriverEvent> events,
    logging::LogContext log, std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer,
    SubscriberSettings settings = {});

}  // namespace corvane::persistence
