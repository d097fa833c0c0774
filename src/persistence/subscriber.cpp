#include "persistence/subscriber.hpp"

#include <cmath>
#include <exception>
#include <functional>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"
#include "persistence/stop_save.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace corvane::persistence {

namespace {

using nlohmann::json;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

PersistenceSubscriber::PersistenceSubscriber(std::unique_ptr<StateStore> store,
                                             runtime::broadcast::Receiver<persistence::DriverEvent> events,
                                             logging::LogContext log,
                                             std::shared_ptr<const ports::Clock> clock,
                                             std::shared_ptr<ports::Timer> timer, SubscriberSettings settings)
    : store_(std::move(store)),
      events_(std::move(events)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      timer_(std::move(timer)),
      settings_(std::move(settings)) {}

void PersistenceSubscriber::publish() {
  if (settings_.stored_values) settings_.stored_values->publish(*store_);
}

void PersistenceSubscriber::mark_changed() {
  dirty_ = true;
  if (!deadline_) deadline_ = clock_->now_monotonic() + settings_.save_delay;
}

namespace {

bool store_phase_verification(StateStore& store, const std::optional<persistence::PhaseVerification>& v,
                              const logging::LogContext& log) {
  json value(nullptr);
  if (v) {
    if (!is_valid_utf8(v->binding)) {
      logging::log_warn(log, fmt::format("Failed to persist phase verification: {}",
                                         AppError::serialization("binding is not valid UTF-8")));
      return false;
    }
    value = json{{"version", v->version}, {"binding", v->binding}};
  }
  if (auto r = store.set_json("phase_verification", std::move(value)); !r) {
    logging::log_warn(log, fmt::format("Failed to persist phase verification: {}", r.error()));
    return false;
  }
  return true;
}

bool store_desired_phases(StateStore& store, std::uint8_t phases, const logging::LogContext& log) {
  if (auto r = store.set_json("desired_phases", json(static_cast<std::uint64_t>(phases))); !r) {
    logging::log_warn(log, fmt::format("Failed to persist desired_phases: {}", r.error()));
    return false;
  }
  return true;
}

bool store_lifetime_energy(StateStore& store, double kwh, const logging::LogContext& log) {
  json value = std::isfinite(kwh) ? json(kwh) : json(nullptr);
  if (auto r = store.set_json("lifetime_energy_kwh", std::move(value)); !r) {
    logging::log_warn(log, fmt::format("Failed to persist lifetime energy: {}", r.error()));
    return false;
  }
  return true;
}

}  // namespace

void store_driver_values(StateStore& store, const DriverPersistedValues& v, const logging::LogContext& log) {
  store.set_mode(static_cast<std::uint32_t>(v.mode));
  store.set_start_stop(v.start_stop ? 1 : 0);
  store.set_auto_start(v.auto_start ? 1 : 0);
  store.set_position(v.position);
  store.set_set_current(v.set_current);
  store_desired_phases(store, v.desired_phases, log);
  store_phase_verification(store, v.phase_verification, log);
  // A lifetime energy once stored cannot be cleared; without a reading the
  // stored one stays.
  if (v.lifetime_energy_kwh) store_lifetime_energy(store, *v.lifetime_energy_kwh, log);
}

void PersistenceSubscriber::persist_phase_verification(
    const std::optional<persistence::PhaseVerification>& v) {
  if (store_phase_verification(*store_, v, log_)) mark_changed();
}

void PersistenceSubscriber::persist_desired_phases(std::uint8_t phases) {
  if (store_desired_phases(*store_, phases, log_)) mark_changed();
}

void PersistenceSubscriber::persist_lifetime_energy(double kwh) {
  if (store_lifetime_energy(*store_, kwh, log_)) mark_changed();
}

void PersistenceSubscriber::apply_event(const persistence::DriverEvent& event) {
  std::visit(
      Overloaded{
          [&](const persistence::event::Mode& e) {
            store_->set_mode(static_cast<std::uint32_t>(e.new_mode));
            mark_changed();
          },
          [&](const persistence::event::StartStop& e) {
            store_->set_start_stop(e.start_stop ? 1 : 0);
            mark_changed();
          },
          [&](const persistence::event::SetCurrent& e) {
            store_->set_set_current(e.set_current);
            mark_changed();
          },
          [&](const persistence::event::AutoStart& e) {
            store_->set_auto_start(e.auto_start ? 1 : 0);
            mark_changed();
          },
          [&](const persistence::event::Position& e) {
            store_->set_position(e.position);
            mark_changed();
          },
          [&](const persistence::event::PhaseVerification& e) { persist_phase_verification(e.verification); },
          [&](const persistence::event::DesiredPhases& e) { persist_desired_phases(e.phases); },
          [&](const persistence::event::LifetimeEnergy& e) { persist_lifetime_energy(e.kwh); },
          [&](const persistence::event::SaveNow&) {},  // persist_state_change writes the file
      },
      event);
}

boost::asio::awaitable<void> PersistenceSubscriber::on_lagged(std::uint64_t missed) {
  logging::log_warn(
      log_, fmt::format("Persistence subscriber lagged; dropped {} event(s) \u2014 forcing save", missed));
  std::optional<DriverPersistedValues> current;
  if (settings_.current_values) {
    // Events sent from here on still arrive; the ones still held from before
    // are older than the values read next and are skipped.
    events_ = events_.resubscribe();
    current = co_await settings_.current_values();
  }
  if (current) {
    store_driver_values(*store_, *current, log_);
  } else {
    // The lost events may have cleared or replaced the verification: keep
    // none rather than a stale one.
    persist_phase_verification(std::nullopt);
  }
  dirty_ = true;
  deadline_ = clock_->now_monotonic();
}

boost::asio::awaitable<void> PersistenceSubscriber::save_now(const std::shared_ptr<SaveDone>& done) {
  // Every change sent before the request has been taken: the channel keeps
  // their order.
  co_await on_deadline();
  if (done) done->finish(!dirty_);
}

boost::asio::awaitable<bool> PersistenceSubscriber::persist_state_change(DriverEventItem item) {
  if (item.has_value()) {
    if (const auto* request = std::get_if<persistence::event::SaveNow>(&*item)) {
      co_await save_now(request->done);
      co_return true;
    }
    apply_event(*item);
    publish();
    co_return true;
  }
  switch (item.error().kind) {
    case runtime::broadcast::RecvError::Kind::Lagged:
      co_await on_lagged(item.error().missed);
      publish();
      co_return true;
    case runtime::broadcast::RecvError::Kind::Closed:
      co_return false;
    case runtime::broadcast::RecvError::Kind::Empty:
      co_return true;
  }
  co_return true;
}

boost::asio::awaitable<AppResult<void>> PersistenceSubscriber::save_store() {
  // File work runs on the blocking pool. The store belongs to this task,
  // which waits for the save, so nothing else uses it meanwhile; no lock is
  // held. (A bound member, not a lambda: its type has linkage.)
  return runtime::spawn_blocking(std::bind(&StateStore::save, store_.get()));
}

boost::asio::awaitable<void> PersistenceSubscriber::on_deadline() {
  if (!dirty_) {
    deadline_.reset();
    co_return;
  }
  if (auto r = co_await save_store(); r) {
    dirty_ = false;
    deadline_.reset();
  } else {
    logging::log_warn(log_, fmt::format("Failed to save persistent state: {}", r.error()));
    deadline_ = clock_->now_monotonic() + settings_.save_delay;
  }
}

boost::asio::awaitable<void> PersistenceSubscriber::shutdown() {
  if (!dirty_) co_return;
  if (auto r = co_await save_store(); r) {
    dirty_ = false;
  } else {
    logging::log_warn(log_, fmt::format("Failed to save persistent state on shutdown: {}", r.error()));
  }
}

boost::asio::awaitable<void> PersistenceSubscriber::loop() {
  for (;;) {
    // A due deadline comes first, so a stream of events cannot hold off the
    // save.
    if (deadline_ && clock_->now_monotonic() >= *deadline_) {
      co_await on_deadline();
      continue;
    }
    // Items already waiting are taken without a wait, which keeps a burst
    // cheap enough for the subscriber to keep up with it.
    std::optional<DriverEventItem> item;
    if (auto ready = events_.try_recv();
        ready.has_value() || ready.error().kind != runtime::broadcast::RecvError::Kind::Empty) {
      item.emplace(std::move(ready));
    } else if (!deadline_) {
      item.emplace(co_await events_.recv());
    } else {
      // An item taken just as the deadline passes still comes back.
      auto r = co_await runtime::race(timer_->sleep(*deadline_ - clock_->now_monotonic()), events_.recv());
      if (!r) continue;  // the deadline passed
      item.emplace(std::move(*r));
    }
    const bool channel_open = co_await persist_state_change(std::move(*item));
    if (!channel_open) co_return;
  }
}

boost::asio::awaitable<void> PersistenceSubscriber::run() {
  if (auto r = co_await runtime::spawn_blocking(std::bind(&StateStore::load, store_.get())); !r) {
    logging::log_warn(log_, fmt::format("Failed to load persistent state: {}", r.error()));
  }
  publish();
  std::exception_ptr failure;
  try {
    co_await loop();
  } catch (...) {
    failure = std::current_exception();  // aborted: still write what is pending
  }
  // The save waits for the pool whether or not the task was cancelled.
  if (failure) co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await shutdown();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> run_persistence_subscriber(
    std::unique_ptr<StateStore> store, runtime::broadcast::Receiver<persistence::DriverEvent> events,
    logging::LogContext log, std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer,
    SubscriberSettings settings) {
  PersistenceSubscriber subscriber(std::move(store), std::move(events), std::move(log), std::move(clock),
                                   std::move(timer), std::move(settings));
  co_await subscriber.run();
}

}  // namespace corvane::persistence
