/*
 * Repeats the charger's current set-point at a fixed period for as long as the coroutine runs.
 * Each turn takes the io lock, chooses a value with a permit to match, and hands both to the
 * register engine. The lock stays held until the write has finished, so the value sent still
 * agrees with the shared state it was chosen from.
 */
#include "charger_adapters/alfen/adapter.hpp"
#include "logging/log.hpp"

namespace corvane::charger_adapters {

namespace asio = boost::asio;

asio::awaitable<void> alfen_heartbeat_task(std::shared_ptr<RegisterIoAdapter> engine, SharedAlfenIo io,
                                           ports::PreparedWrite own_permit,
                                           std::shared_ptr<const ports::Clock> clock,
                                           std::shared_ptr<ports::Timer> timer) {
  // Turns fall due at fixed instants from the start on; a turn that falls due
  // while the previous one is still writing is skipped.
  auto due = clock->now_monotonic();
  for (;;) {
    if (auto now = clock->now_monotonic(); due > now) co_await timer->sleep(due - now);

    {
      auto state = co_await io->lock();
      std::optional<ports::PreparedWrite> permit;
      float value = 0.0f;
      if (state->enabled && state->setpoint_a > 0.0f) {
        // Without a status that carries an expiry, or without a heartbeat permit, permit stays
        // empty and this turn sends nothing.
        if (state->status_valid_until.kind == AlfenStatusValidity::Kind::Until && state->heartbeat_permit) {
          auto derived =
              status_bounded_permit(*state->heartbeat_permit, true, state->status_valid_until, *clock);
          if (derived) {
            permit = std::move(*derived);
            value = state->setpoint_a;
          }
        }
      } else {
        // Disabled or at zero, the turn writes 0 A under the task's own permit and needs no valid
        // status for it.
        permit = own_permit;
      }
      // The adapter is gone once its own permit fails.
      if (permit && own_permit.check()) {
        auto written = co_await engine->set_current(std::move(*permit), value);
        if (!written) {
          const auto note = state->heartbeat_failures.failed(*clock);
          CORVANE_LOG(note.level, kAlfenTarget,
                      note.still ? "Alfen heartbeat still failing" : "Alfen heartbeat failed",
                      logging::display("error", written.error().to_string()),
                      logging::value("failures", note.failures));
        } else if (const auto failures = state->heartbeat_failures.succeeded()) {
          LOG_INFO(kAlfenTarget, "Alfen heartbeat recovered", logging::value("failures", failures));
        }
      }
    }

    const auto after = clock->now_monotonic();
    // Adds at least one period, then skips past instants: with a period P, due at 0 and a write
    // ending at 2.5 P, the next turn is at 3 P.
    do {
      due += kAlfenHeartbeatPeriod;
    } while (due <= after);
  }
}

}  // namespace corvane::charger_adapters
