#include "driver/restart_preparation.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "driver/background_save.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/gx_control.hpp"
#include "driver/let_go.hpp"
#include "driver/runtime.hpp"
#include "driver/snapshot_hold.hpp"
#include "driver/write_back.hpp"
#include "logging/structured.hpp"
#include "persistence/stop_save.hpp"
#include "runtime/answer_gate.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace corvane::driver {

namespace {

constexpr auto kRestartDelay = std::chrono::seconds(2);

}  // namespace

boost::asio::awaitable<void> prepare_restart(DriverRuntime& rt) {
  if (rt.stopped) co_return;
  // The GX keeps what it reads now, across the restart.
  hold_gx_view_for_stop(rt);
  increment_revision(rt);
  release_gx_control(rt);
  rt.start_stop = false;
  rt.stopped_while_connected = false;
  rt.auto_start_pending = false;
  cancel_phase_switch(rt);
  // The running session is recorded as on unplugging (written by the saves
  // that run before the restart): the next process opens its own.
  end_open_session(rt);
  if (rt.adapter) {
    rt.adapter->reset_cycle_review();
    co_await write_and_record_current(rt, 0.0f);
  }
  rt.adapter.reset();
  save_gx_settings(rt);
  rt.stopped = true;
  increment_revision(rt);
  set_driver_state(rt, DriverState::of(DriverState::Kind::Initializing));
  if (rt.restart_port) {
    runtime::process_answer_gate()->announce_restart();
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn_detached(ex,
                            restart_after_delay(rt.timer, rt.restart_port, rt.saves, rt.log, rt.stop_save));
  }
}

boost::asio::awaitable<void> restart_after_delay(std::shared_ptr<ports::Timer> timer,
                                                 std::shared_ptr<RestartPort> restart_port,
                                                 std::shared_ptr<DriverSaves> saves, logging::LogContext log,
                                                 std::shared_ptr<persistence::StopSave> stop_save) {
  co_await timer->sleep(kRestartDelay);
  if (saves) co_await run_saves(saves);
  if (stop_save) {
    // The driver is stopped: the lifetime energy the GX read last is final.
    auto save = [stop_save] { return stop_save->save(persistence::kStopSaveLimit); };
    if (const bool saved = co_await runtime::spawn_blocking(std::move(save)); !saved) {
      logging::log_warn(log, "Restarting without the lifetime energy saved to the state file");
    }
  }
  // The answer that asked for the restart (and any other in flight)
  // reaches its client first; the wait blocks, so not on a worker.
  auto answered = [] { return runtime::process_answer_gate()->wait_until_answered(runtime::kAnswerWaitLimit); };
  const bool all_answered = co_await runtime::spawn_blocking(answered);
  if (!all_answered) {
    logging::log_warn(log, "Restarting while a web answer is still being sent");
  }
  restart_port->restart_process();
}

}  // namespace corvane::driver
