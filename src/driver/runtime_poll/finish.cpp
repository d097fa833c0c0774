/*
 * Closes a poll by building one snapshot and giving that same object to the reason log, the
 * metrics observer and the publication, in this order. Publishing comes last because it gives the
 * pointer away.
 */
#include "driver/runtime_poll/finish.hpp"

#include <chrono>

#include <fmt/format.h>

#include "driver/commands.hpp"
#include "driver/runtime.hpp"
#include "driver/snapshot_hold.hpp"

namespace corvane::driver {

namespace {

void log_status_reason(DriverRuntime& rt, const DriverSnapshot& s) {
  if (!s.status_reason) return;
  const auto& r = *s.status_reason;
  // The key leaves out title, detail and currents, so a text that changes under the same code and
  // state, such as a later resume time, logs no new line. A poll without a reason keeps the old
  // key.
  auto key = fmt::format("{}|{}|{}|{}|{}", r.code, s.driver_state, s.mode, s.start_stop, to_number(s.status));
  if (rt.last_status_reason_key == key) return;
  rt.last_status_reason_key = std::move(key);
  logging::log_info(
      rt.log, fmt::format("Status reason: code={} title=\"{}\" driver_state={} mode={}({}) start_stop={}({}) "
                          "charger_status={} set_current={:.2f}A applied_current={:.2f}A detail=\"{}\"",
                          r.code, r.title, s.driver_state, s.mode, mode_name(s.mode), s.start_stop,
                          s.start_stop == 1 ? "enabled" : "stopped", to_number(s.status), s.set_current,
                          s.applied_current, r.detail));
}

}  // namespace

void finish_poll_cycle(DriverRuntime& rt) {
  logging::log_debug(rt.log, "Poll cycle completed");
  follow_gx_session_carry(rt);
  const auto build_start = rt.now();
  DriverSnapshot built = build_driver_snapshot(rt, /*end_of_poll=*/true);
  if (rt.step_timings) {
    // The snapshot carries its own build time, among the steps of the poll
    // it ends.
    const auto took = rt.now() - build_start;
    const std::uint64_t ms =
        took > ports::Duration::zero()
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
            : 0;
    // The build time is known when the build is over, so it goes into the record and into the
    // finished snapshot, which must happen before the snapshot becomes const below.
    rt.step_timings->snapshot_build_ms = ms;
    if (built.poll_steps_ms) built.poll_steps_ms->snapshot_build_ms = ms;
  }
  auto snapshot = std::make_shared<const DriverSnapshot>(std::move(built));
  log_status_reason(rt, *snapshot);
  if (rt.product_metrics) rt.product_metrics->observe_poll(*snapshot, rt.config);
  publish_driver_snapshot(rt.snapshot_tx, std::move(snapshot));
}

}  // namespace corvane::driver
