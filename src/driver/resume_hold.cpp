/*
 * Turns the adapter's resume instant, which is on the monotonic clock, into an end in wall-clock
 * time for the snapshot, and words such a hold as a status reason.
 */
#include "driver/resume_hold.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "driver/runtime.hpp"
#include "driver/schedule.hpp"

namespace corvane::driver {

std::optional<ChargingHold> charging_hold(const DriverRuntime& rt, ports::MonoTime now, ports::UtcTime utc) {
  if (!rt.adapter) return std::nullopt;
  const auto resume = rt.adapter->resume_not_before();
  // At the resume instant itself the hold is already over, so `now` equal to it gives none.
  if (!resume || !(now < *resume)) return std::nullopt;
  // In whole seconds, so that every snapshot of one hold gives the same end.
  const auto end = std::chrono::round<std::chrono::seconds>(
      utc + std::chrono::duration_cast<ports::UtcTime::duration>(*resume - now));
  // An end at 19:35:20 plus 59 s falls in minute 19:36; one at exactly 19:36:00 stays in it.
  ChargingHold hold;
  hold.until = core::format_rfc3339_with_offset(end, std::chrono::seconds(0));
  // Rounded up: "resuming at 19:36" holds from 19:36 on.
  hold.clock = installation_zone(rt).clock_text(end + std::chrono::seconds(59));
  auto wait = rt.adapter->resume_wait();
  hold.charger = wait ? wait->charger : "The charger";
  hold.why = wait ? wait->why : "it must not resume charging yet";
  // Taken from the driver's own record, because a hold can last without keeping any current back.
  hold.holds_back = rt.resume_held_until && now < *rt.resume_held_until;
  return hold;
}

StatusReason charging_hold_reason(const ChargingHold& hold) {
  return make_status_reason(
      "charger_resume_wait", fmt::format("Resuming at {}", hold.clock),
      fmt::format("{}: resuming at {} — {}. Charging stays paused until then; a current or start set now "
                  "applies then.",
                  hold.charger, hold.clock, hold.why));
}

}  // namespace corvane::driver
