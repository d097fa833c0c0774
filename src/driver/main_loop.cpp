/*
 * Runs the driver from adapter set-up to shutdown. Each turn of run_driver waits for a tick or the
 * stop notice, applies queued commands under the driver lock, then releases it to write pending
 * saves and poll the charger. An adapter that cannot be built is remembered in adapter_failure,
 * one that does not initialise in initialize_retry, and later turns try again with a doubling
 * delay. The helpers that take a DriverRuntime reference expect the lock to be held already, while
 * those that take the handle lock for themselves. run_driver_until wraps the loop in a task and
 * limits how long a stop may take.
 */
#include "driver/main_loop.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "driver/background_save.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/gx_control.hpp"
#include "driver/let_go.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/poll_cycle.hpp"
#include "driver/snapshot_hold.hpp"
#include "driver/write_back.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace corvane::driver {

namespace {

namespace asio = boost::asio;
using Guard = runtime::MutexLock<DriverRuntime>;

constexpr auto kGxSaveSpacing = std::chrono::seconds(5);
// Counted in polls, not in time: at a poll_interval_ms of 2000, 300 polls are about ten minutes.
constexpr std::uint64_t kIdentityRereadEvery = 300;

// `attempts` counts the failures so far: 1 gives kRetryFirst, 2 twice that, 3 four times, up to
// kRetryMax. The doubling stops once the limit is reached, so a very large count neither loops on
// nor overflows the delay.
ports::Duration retry_delay(std::uint32_t attempts) {
  ports::Duration delay = kRetryFirst;
  for (std::uint32_t i = 1; i < attempts && delay < kRetryMax; ++i) delay *= 2;
  return std::min<ports::Duration>(delay, kRetryMax);
}

// An interval of 0 in the configuration becomes 1 ms, so the timer never gets an empty period.
std::chrono::milliseconds poll_period(const DriverRuntime& rt) {
  return std::chrono::milliseconds(std::max<std::uint64_t>(rt.config.poll_interval_ms, 1));
}

// A failure that another attempt may mend (the charger or its service gave
// no answer, core's exchange_failure); everything else is a configuration the
// factory refuses.
bool unreachable(const AppError& e) {
  return no_answer(e);
}

// `config`: the charger settings the failed attempt used.
void record_adapter_failure(DriverRuntime& rt, const config::Config& config, const AppError& error) {
  const std::string reason = error.to_string();
  // A repeat needs the same reason and the same charger settings. When either differs, the count
  // starts again at 1, so the delay is short again and the failure is logged at WARN again.
  const bool same = rt.adapter_failure && rt.adapter_failure->reason == reason &&
                    rt.adapter_failure->integration == config.charger_integration &&
                    rt.adapter_failure->modbus == config.modbus;
  AdapterFailure failure;
  failure.reason = reason;
  failure.refused = !unreachable(error);
  failure.attempts = same ? rt.adapter_failure->attempts + 1 : 1;
  // Kept so that adapter_retry_due can tell when the owner has changed the settings that were
  // refused.
  failure.integration = config.charger_integration;
  failure.modbus = config.modbus;
  if (failure.refused && charger_not_set_up(config)) {
    logging::log_info(rt.log,
                      "No charger is set up yet; the driver connects to no charger until one is set up");
  } else if (failure.refused) {
    logging::log_warn(rt.log,
                      fmt::format("Charger adapter unavailable; the driver runs without charger control "
                                  "until the charger settings change: {}",
                                  reason));
  } else {
    auto delay = retry_delay(failure.attempts);
    // Only a failure worth another attempt gets a retry time; a refused one leaves it empty and
    // waits for new settings.
    failure.retry_at = rt.now() + delay;
    auto text = fmt::format(
        "Charger adapter unavailable; the driver runs without charger control and retries in "
        "{} s: {}",
        std::chrono::duration_cast<std::chrono::seconds>(delay).count(), reason);
    if (same) {
      logging::log_debug(rt.log, text);
    } else {
      logging::log_warn(rt.log, text);
    }
  }
  rt.adapter_failure = std::move(failure);
}

// Never due while an adapter is in place. A refused configuration is tried again only once the
// integration or the Modbus section differs from what was refused; the others wait for their time,
// even if the settings change meanwhile.
bool adapter_retry_due(const DriverRuntime& rt) {
  if (rt.adapter || !rt.adapter_failure) return false;
  const auto& f = *rt.adapter_failure;
  if (f.refused) return rt.config.charger_integration != f.integration || rt.config.modbus != f.modbus;
  return f.retry_at && rt.now() >= *f.retry_at;
}

// Single-phase-only installations start unverified and stopped.
boost::asio::awaitable<void> reset_single_phase(DriverRuntime& rt) {
  clear_single_phase_progress(rt);
  increment_revision(rt);
  cancel_phase_switch(rt);
  rt.switching.settle_deadline.reset();
  // Carried across release_gx_control, so that giving up GX control here leaves start_stop as it
  // was.
  const bool start_stop = rt.start_stop;
  release_gx_control(rt);
  rt.start_stop = start_stop;
  const bool ok = co_await write_and_record_current(rt, 0.0f);
  // Records whether the 0 A write succeeded; after a failed write the stop does not count as
  // written.
  rt.single_phase.stop_written = ok;
}

boost::asio::awaitable<void> shut_down(DriverRuntime& rt) {
  logging::log_info(rt.log, "Shutdown signal received");
  // The process goes, the vehicle stays: the GX keeps what it reads now.
  hold_gx_view_for_stop(rt);
  set_driver_state(rt, DriverState::of(DriverState::Kind::ShuttingDown));
  logging::log_info(rt.log, "Shutting down driver");
  // This only offers the save; run_driver writes it with run_saves after the lock is released and
  // before it returns.
  save_gx_settings(rt);
  // The running session is recorded as on unplugging: the next start opens
  // its own.
  end_open_session(rt);
  // Only a charger under GX control is set to 0 A, since no more targets will come from here.
  // Without GX control the shutdown writes no current. The write needs the adapter, so it comes
  // before the reset below.
  if (rt.external_control.active()) {
    release_gx_control(rt);
    co_await write_and_record_current(rt, 0.0f);
  }
  rt.adapter.reset();
  logging::log_info(rt.log, "Driver shutdown complete");
}

// Completes when a shutdown notice arrives (and sets `noticed`); never while
// the queue is closed and empty, which is not a shutdown.
boost::asio::awaitable<void> shutdown_notice(runtime::mpsc::UnboundedReceiver<ShutdownNotice>& rx,
                                             bool& noticed) {
  auto notice = co_await rx.recv();
  if (notice) {
    // Receiving takes the notice out of the queue, where the loop's later try_recv would no longer
    // find it; the flag carries it over.
    noticed = true;
    co_return;
  }
  // A closed queue answers at once. Returning then would win the race on every turn, and the loop
  // would spin without waiting for its ticks.
  runtime::Notify never;
  co_await never.notified();
}

// Retries a failed initialize without the driver lock, with back-off.
boost::asio::awaitable<void> retry_initialize(const DriverHandle& handle) {
  ports::SharedChargerPort adapter;
  {
    auto rt = co_await handle->lock();
    if (!rt->adapter || !rt->initialize_retry || rt->now() < rt->initialize_retry->retry_at) co_return;
    // The shared pointer keeps the adapter alive during the unlocked initialize, even if a command
    // replaces it in the meantime.
    adapter = rt->adapter;
  }
  auto result = co_await adapter->initialize();
  auto rt = co_await handle->lock();
  // While the lock was free, the adapter may have been replaced or dropped; this result then says
  // nothing about the one in force.
  if (rt->adapter != adapter || !rt->initialize_retry) co_return;
  auto& retry = *rt->initialize_retry;
  if (result) {
    logging::log_info(
        rt->log, fmt::format("Charger initialization succeeded after {} failed attempt(s)", retry.attempts));
    rt->initialize_retry.reset();
    co_return;
  }
  // Stops at the maximum instead of wrapping to 0. The first failure was counted by
  // start_charger_adapter, so the first failed retry makes this 2 and doubles the wait, measured
  // from the end of the attempt.
  if (retry.attempts < UINT32_MAX) ++retry.attempts;
  retry.retry_at = rt->now() + retry_delay(retry.attempts);
  logging::log_debug(rt->log, fmt::format("Charger initialization still unavailable: {}", result.error()));
}

}  // namespace

// Copies what it needs under the lock, reads the charger without it, and passes everything to
// run_poll_cycle. Commands can therefore be applied while a slow charger answers.
boost::asio::awaitable<void> poll_once(const DriverHandle& handle) {
  PollInputs in;
  in.driver = handle;
  ports::SharedChargerPort adapter;
  std::shared_ptr<GxSiteProvider> site;
  std::uint64_t poll_count = 0;
  ports::LinkHealth previous_link = ports::LinkHealth::Unknown;
  bool identity_known = false;
  {
    auto rt = co_await handle->lock();
    adapter = rt->adapter;
    site = rt->site_provider;
    // Taken before the reads, so that a change made while they run shows as a newer revision than
    // the one this poll started from.
    in.revision = current_revision(*rt);
    in.revision_counter = rt->revision;
    in.poll_start = rt->now();
    poll_count = rt->poll_count;
    previous_link = rt->link_health;
    identity_known =
        rt->identity_complete && rt->identity.model && rt->identity.firmware && rt->identity.serial;
  }
  // Without an adapter the cycle still runs, with no telemetry and an unknown link, so site data
  // still gets through.
  if (adapter) {
    in.telemetry = co_await adapter->read_telemetry();
    PollStepTimings reads;
    reads.read_voltages_ms = in.telemetry->read_voltages_ms;
    reads.read_currents_ms = in.telemetry->read_currents_ms;
    reads.read_powers_ms = in.telemetry->read_powers_ms;
    reads.read_energy_ms = in.telemetry->read_energy_ms;
    reads.read_status_ms = in.telemetry->read_status_ms;
    reads.read_station_max_ms = in.telemetry->read_station_max_ms;
    in.step_timings = reads;
  }
  if (site) in.site = site->latest_site_snapshot();
  in.link_health = adapter ? adapter->link_healthy() : ports::LinkHealth::Unknown;
  // Identity is read again while any part is missing, after a poll whose link was not healthy
  // (another device may answer now), and at every 300th poll: at count 600, for example, but not
  // at 601 or at 0.
  const bool reread = !identity_known || previous_link != ports::LinkHealth::Healthy ||
                      (poll_count != 0 && poll_count % kIdentityRereadEvery == 0);
  // A charger whose link is not healthy is spared the extra request, which could add another wait
  // to the poll.
  if (adapter && in.link_health == ports::LinkHealth::Healthy && reread) {
    in.identity = co_await adapter->read_identity();
  }
  co_await run_poll_cycle(std::move(in));
}

namespace {

AppResult<ports::SharedChargerPort> create_charger_adapter(DriverRuntime& rt, const config::Config& config) {
  if (charger_not_set_up(config)) return Err(AppError::config(std::string(kChargerNotSetUpText)));
  if (!rt.adapter_factory) return Err(AppError::config("No charger adapter factory is available"));
  auto built = rt.adapter_factory->build(config, rt.clock);
  // A null adapter counts as a failure, so callers may dereference a successful result without
  // checking it.
  if (built && !*built) return Err(AppError::config("The charger adapter factory built no adapter"));
  return built;
}

boost::asio::awaitable<std::optional<Result<AppResult<void>, runtime::JoinError>>> join_driver(
    runtime::JoinHandle<AppResult<void>>& task) {
  co_return co_await task.join();
}

// The outer result tells how the task ended, the inner one what run_driver returned. A cancelled
// or crashed task has no inner result and becomes a generic error.
AppResult<void> driver_result(Result<AppResult<void>, runtime::JoinError> joined) {
  if (joined) return std::move(*joined);
  if (joined.error().kind == runtime::JoinError::Kind::Cancelled) {
    return Err(AppError::generic("The driver main loop was cancelled"));
  }
  return Err(AppError::generic(fmt::format("The driver main loop failed: {}", joined.error().message)));
}

}  // namespace

namespace {

// Initialises a new adapter and puts it in place of the old one; a failed
// initialisation is retried by the loop.
boost::asio::awaitable<void> start_charger_adapter(DriverRuntime& rt, ports::SharedChargerPort adapter) {
  rt.adapter_failure.reset();
  auto initialized = co_await adapter->initialize();
  if (!initialized) {
    logging::log_warn(rt.log, fmt::format("Charger initialization unavailable; polling will retry: {}",
                                          initialized.error()));
    // The adapter is installed even so: polling goes on with it, and retry_initialize takes over
    // from this first failed attempt.
    rt.initialize_retry = InitializeRetry{1, rt.now() + retry_delay(1)};
  } else {
    rt.initialize_retry.reset();
  }
  rt.adapter = std::move(adapter);
  rt.adapter_polled = false;
  logging::log_info(rt.log, "Charger adapter initialized");
  // Raised after the swap, so that work prepared against the previous adapter is recognisably out
  // of date.
  increment_revision(rt);
}

}  // namespace

// A failed build leaves the driver without an adapter and is recorded for adapter_retry_due,
// whereas replace_charger_adapter returns such an error and keeps the old adapter.
boost::asio::awaitable<void> install_charger_adapter(DriverRuntime& rt) {
  auto built = create_charger_adapter(rt, rt.config);
  if (!built) {
    rt.adapter.reset();
    rt.initialize_retry.reset();
    record_adapter_failure(rt, rt.config, built.error());
    increment_revision(rt);
    publish_driver_snapshot(rt);
    co_return;
  }
  co_await start_charger_adapter(rt, std::move(*built));
  publish_driver_snapshot(rt);
}

boost::asio::awaitable<AppResult<void>> replace_charger_adapter(DriverRuntime& rt,
                                                                const config::Config& config,
                                                                bool let_go_of_old) {
  // Built before the old charger is touched: if the new settings fail for any reason other than
  // naming no charger, the error goes back and the charger in force stays under control.
  auto built = create_charger_adapter(rt, config);
  const bool not_set_up = !built && charger_not_set_up(config);
  if (!built && !not_set_up) co_return Err(std::move(built).error());
  if (let_go_of_old) co_await let_go_of_charger(rt);
  if (not_set_up) {
    // Settings that leave the charger without an address: the old adapter
    // goes, and none takes its place until a charger is set up.
    rt.adapter.reset();
    rt.initialize_retry.reset();
    record_adapter_failure(rt, config, built.error());
    co_return AppResult<void>{};
  }
  // The same charger: what the old adapter kept of its past goes on.
  if (!let_go_of_old && rt.adapter) {
    // Holds the old adapter for the whole hand-over. After let_go_of_charger there is none left,
    // so a different charger never inherits its past.
    auto previous = rt.adapter;
    co_await (*built)->take_over(*previous);
  }
  co_await start_charger_adapter(rt, std::move(*built));
  co_return AppResult<void>{};
}

namespace {

// A start's hold on the GX's view ends at its limit, also while a poll
// waits for a silent charger.
boost::asio::awaitable<void> end_gx_hold_at_limit(DriverHandle handle) {
  for (;;) {
    std::shared_ptr<ports::Timer> timer;
    ports::Duration left{};
    {
      auto rt = co_await handle->lock();
      if (end_gx_hold_when_over(*rt)) publish_driver_snapshot(*rt);
      // Checked anew after each sleep, because the hold may have been cleared or its limit moved
      // meanwhile; the task ends when nothing is left to time.
      if (!rt->gx_hold || !rt->gx_hold_until || rt->process_stopping) co_return;
      timer = rt->timer;
      left = *rt->gx_hold_until - rt->now();
    }
    // At least 1 ms, so that a limit that has just passed cannot turn the loop into a busy one.
    co_await timer->sleep(std::max(left, ports::Duration(std::chrono::milliseconds(1))));
  }
}

}  // namespace

boost::asio::awaitable<AppResult<void>> run_driver(DriverHandle handle) {
  auto ex = co_await asio::this_coro::executor;
  AutoUpdateTask auto_update;
  {
    auto rt = co_await handle->lock();
    logging::log_info(rt->log, "Starting EV charger driver main loop");
    if (!rt->stopped) co_await install_charger_adapter(*rt);
    // Comes after the installation, so that its 0 A write has an adapter to go to.
    if (rt->config.controls.single_phase_only) co_await reset_single_phase(*rt);
    set_driver_state(*rt, DriverState::of(DriverState::Kind::Running));
    auto_update = rt->auto_update;
  }
  runtime::JoinHandle<void> hold_task = runtime::spawn(ex, end_gx_hold_at_limit(handle));
  runtime::JoinHandle<void> update_task;
  if (auto_update) {
    update_task = runtime::spawn(ex, [auto_update, handle]() { return auto_update(handle); });
  }

  std::chrono::milliseconds period{};
  {
    auto rt = co_await handle->lock();
    period = poll_period(*rt);
  }
  std::unique_ptr<ports::Interval> ticks;
  // The loop alone takes the shutdown notice; it waits for it beside the
  // tick, so that a stop does not wait for the next poll.
  std::optional<runtime::mpsc::UnboundedReceiver<ShutdownNotice>> shutdown_rx;
  {
    auto rt = co_await handle->lock();
    ticks = rt->timer->interval(period);
    // Moved out of the runtime so that the loop can wait on it without holding the lock.
    shutdown_rx.emplace(std::move(rt->shutdown_rx));
  }

  for (;;) {
    bool noticed = false;
    (void)co_await runtime::race(shutdown_notice(*shutdown_rx, noticed), ticks->tick());
    bool stopped = false;
    bool shutting_down = noticed;
    std::shared_ptr<DriverSaves> saves;
    {
      auto rt = co_await handle->lock();
      saves = rt->saves;
      // Applied before the save check, so that a setting the GX wrote can be saved in the same
      // turn.
      co_await apply_driver_commands(*rt);
      const auto now = rt->now();
      // Whole seconds are compared: 4.9 s since the last save counts as 4 and waits, 5.0 s is
      // enough. Without an earlier save there is no wait.
      if (!rt->gx_settings_saved_at ||
          (now >= *rt->gx_settings_saved_at && std::chrono::duration_cast<std::chrono::seconds>(
                                                   now - *rt->gx_settings_saved_at) >= kGxSaveSpacing)) {
        save_gx_settings(*rt);
      }
      // Catches a notice that came after the tick had won the race, so the stop does not wait for
      // another poll.
      shutting_down = shutting_down || shutdown_rx->try_recv().has_value();
      if (shutting_down) {
        co_await shut_down(*rt);
      } else {
        stopped = rt->stopped;
        if (!stopped && adapter_retry_due(*rt)) co_await install_charger_adapter(*rt);
      }
    }
    // Runs after the lock is released, so writing a file does not hold up commands, and before the
    // return, so a save offered during shutdown is still written.
    co_await run_saves(saves);
    if (shutting_down) co_return AppResult<void>{};
    if (!stopped) {
      // Before the poll, so that a charger that has just initialised is read in the same turn.
      co_await retry_initialize(handle);
      co_await poll_once(handle);
    }
    std::chrono::milliseconds wanted{};
    {
      auto rt = co_await handle->lock();
      wanted = poll_period(*rt);
    }
    if (wanted != period) {
      period = wanted;
      {
        auto rt = co_await handle->lock();
        ticks = rt->timer->interval(period);
      }
      // Takes the first tick of the new interval here; the race at the top then waits for the next
      // one.
      co_await ticks->tick();
    }
  }
}

boost::asio::awaitable<AppResult<void>> run_driver_until(DriverHandle handle, ShutdownSender shutdown,
                                                         boost::asio::awaitable<void> stop,
                                                         std::shared_ptr<ports::Timer> timer,
                                                         ports::Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto task = runtime::spawn(ex, run_driver(handle));
  std::optional<std::variant<std::optional<Result<AppResult<void>, runtime::JoinError>>, std::monostate>> first;
  std::exception_ptr cut;
  try {
    // Index 0 means the driver ended by itself, index 1 that the stop was requested. In the second
    // case only the wait is given up: the task runs on and is joined again below.
    auto ended = co_await (join_driver(task) || std::move(stop));
    first.emplace(std::move(ended));
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block.
    cut = std::current_exception();
  }
  if (cut) {
    // Cancelled from outside (the start-up password check ended the run):
    // the caller goes on only once the driver has stopped, as it would
    // after a run in its place.
    task.abort();
    // Otherwise the next co_await in this cancelled coroutine would throw at once, and the wait
    // for the driver would be skipped.
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await runtime::race(timer->sleep(limit), join_driver(task));
    std::rethrow_exception(cut);
  }
  if (first->index() == 0) co_return driver_result(std::move(*std::get<0>(*first)));
  shutdown.send(ShutdownNotice{});
  auto joined = co_await runtime::race(timer->sleep(limit), join_driver(task));
  // The outer optional is empty when the time limit won the race, the inner one when the join gave
  // no result; both lead to the timeout error.
  if (joined && *joined) co_return driver_result(std::move(**joined));
  // A charger write that hangs under the lock holds the shutdown up: the
  // stop goes on without it.
  task.abort();
  co_return Err(AppError::timeout("the driver did not stop in time"));
}

}  // namespace corvane::driver
