/*
 * Turns a requested current into one adapter write and books the outcome in the DriverRuntime. The
 * request is first cut down by effective_charge_current, then prepare_charger_write binds a permit
 * to the present revision, and the result ends in record_current_write. A poll splits this into
 * plan, perform and book, so that the slow middle step needs no runtime reference; other callers
 * use write_and_record_current, which does it in one go. The two GX functions change the control
 * state first and leave the 0 A write to whoever called them.
 */
#include "driver/write_back.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "charger_adapters/factory/families.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/runtime.hpp"

namespace corvane::driver {

namespace {

using ports::CapabilitySupport;
using ports::TelemetryGroup;

// A value this close below a point of the adapter's current grid counts as
// on it, so that float rounding never drops a requested grid value a step.
constexpr double kGridTolerance = 1e-4;

// The shortest decimal that reads back as `v`, as a double.
double as_decimal(float v) {
  // Passing one byte less than the buffer to to_chars keeps room for the terminator that strtod
  // needs. For example, 0.1f widened directly is about 0.1000000015, while the text "0.1" reads
  // back as the double nearest to 0.1.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

// The enum value is the array index, so the order of TelemetryGroup and the layout of
// telemetry_validity must stay in step. The reference points into `rt` and must not outlive it.
const std::optional<ports::MonoTime>& validity(const DriverRuntime& rt, TelemetryGroup g) {
  return rt.telemetry_validity[static_cast<std::size_t>(g)];
}

// The earliest validity instant of the groups `required` names; none when
// one of them has no instant.
std::optional<ports::MonoTime> earliest_required(const DriverRuntime& rt,
                                                 const ports::RequiredTelemetry& required) {
  // When `required` names no group, this stays empty as well, the same result as for a missing
  // instant. Callers therefore check any() first to tell the two apart.
  std::optional<ports::MonoTime> earliest;
  auto take = [&](bool needed, TelemetryGroup g) {
    if (!needed) return true;
    const auto& v = validity(rt, g);
    if (!v) return false;
    if (!earliest || *v < *earliest) earliest = *v;
    return true;
  };
  if (!take(required.status, TelemetryGroup::Status) || !take(required.currents, TelemetryGroup::Currents) ||
      !take(required.powers, TelemetryGroup::Powers)) {
    return std::nullopt;
  }
  return earliest;
}

// A missing enable capability blocks every write, but a missing current limit blocks just the
// positive ones. A stop with 0 A still goes out to a charger that can be switched off but not
// regulated.
bool write_blocked(const ports::ChargerCapabilities& caps, float current) {
  return caps.charging_enabled == CapabilitySupport::Unsupported ||
         (current > 0.0f && caps.current_limit == CapabilitySupport::Unsupported);
}

// Measured load wins over the driver's own state: currents of 7.9, 8.0 and 0.1 A count two loaded
// phases and give "3P". Without load, the applied phases decide, and the desired ones when those
// settle nothing. The sign of a current does not matter.
std::string phase_label(const DriverRuntime& rt) {
  int loaded = 0;
  if (rt.telemetry) {
    for (double a : rt.telemetry->currents_a) {
      if (std::fabs(a) > 0.5) ++loaded;
    }
  }
  if (loaded >= 2) return "3P";
  if (loaded == 1) return "1P";
  if (to_count(rt.applied_phases) >= 3) return "3P";
  if (rt.applied_phases == AppliedPhases::One) return "1P";
  return rt.desired_phases >= 3 ? "3P" : "1P";
}

// Sits 0.05 A below the configured minimum, so that a current rounded slightly under it still
// counts as active: a minimum of 6 A gives 5.95 A. The floor of 0.05 A keeps 0 A on the stopped
// side when the minimum is zero or negative.
float current_threshold(const DriverRuntime& rt) {
  return std::fmax(std::fmax(rt.config.controls.min_set_current, 0.0f) - 0.05f, 0.05f);
}

}  // namespace

std::string_view write_reason(const DriverRuntime& rt) {
  switch (rt.mode) {
    case persistence::ChargingMode::Manual:
      return "manual";
    case persistence::ChargingMode::Auto:
      return rt.external_control.active() ? "gx_auto" : "pv_auto";
    case persistence::ChargingMode::Scheduled:
      return "scheduled";
  }
  // Reached when `mode` holds a value outside the enumerators; the switch has no default, so a
  // compiler can warn about a new mode left out.
  return "manual";
}

namespace {

// effective_charge_current as if the adapter had no resume instant.
float unheld_charge_current(const DriverRuntime& rt, float requested, ports::MonoTime now) {
  // The adapter's own capabilities are used when there is one; the driver's serve as a substitute,
  // so that a current can be worked out without an adapter.
  ports::ChargerCapabilities caps;
  if (rt.adapter) {
    caps = rt.adapter->capabilities();
  } else {
    caps = driver_capabilities(rt);
  }
  if (caps.required_telemetry.any()) {
    auto earliest = earliest_required(rt, caps.required_telemetry);
    // The comparison is strict: at the validity instant itself the reading already counts as
    // stale.
    if (!earliest || !(now < *earliest)) return 0.0f;
  }
  const auto& controls = rt.config.controls;
  if (controls.single_phase_only) {
    if (!rt.single_phase.valid_until || !(now < *rt.single_phase.valid_until)) return 0.0f;
  }
  // Stays 0 when either maximum is NaN or infinite, so an unusable setting leads to no charging
  // rather than to an unlimited current.
  float limit = 0.0f;
  if (std::isfinite(rt.max_current) && std::isfinite(controls.max_set_current)) {
    limit = std::max(std::min(rt.max_current, controls.max_set_current), 0.0f);
  }
  float value = 0.0f;
  // In Auto, a limit below the minimum gives 0 instead of the limit: with a limit of 6 A and a
  // minimum of 8 A, Auto gets 0 A while Manual may still get 6 A. A non-finite request also ends
  // at 0.
  if (std::isfinite(requested) &&
      !(rt.mode == persistence::ChargingMode::Auto && controls.min_set_current > limit)) {
    value = std::min(limit, std::max(requested, 0.0f));
  }
  if (caps.current_range) {
    const auto& range = *caps.current_range;
    // Below the grid's first point there is nothing to floor onto, and rounding up would exceed
    // the request or the limit.
    if (value < range.min_a) return 0.0f;
    double top = std::isfinite(range.max_a) ? std::min<double>(value, range.max_a) : value;
    if (std::isfinite(range.min_a) && std::isfinite(range.step_a) && range.step_a > 0.0f) {
      // The grid as the decimals it was given in: 0.001f widened as it is
      // lies above 0.001 and would floor 10 A onto 9.999 A.
      const double min_a = as_decimal(range.min_a);
      const double step_a = as_decimal(range.step_a);
      // Flooring keeps the result from going a whole step above the limit. With a minimum of 6 A
      // and a step of 1 A, 13.7 A gives 7 steps and so 13 A. The tolerance is a fraction of a
      // step, so a quotient of 6.99999 still counts as 7.
      double steps = std::floor((top - min_a) / step_a + kGridTolerance);
      value = static_cast<float>(min_a + steps * step_a);
    } else {
      value = static_cast<float>(top);
    }
  }
  return value;
}

}  // namespace

// The resume instant is checked here and not in unheld_charge_current, because resume_holds_back
// needs the value without it.
float effective_charge_current(const DriverRuntime& rt, float requested) {
  const auto now = rt.now();
  if (rt.adapter) {
    if (auto resume = rt.adapter->resume_not_before(); resume && now < *resume) return 0.0f;
  }
  return unheld_charge_current(rt, requested, now);
}

std::optional<ports::MonoTime> resume_holds_back(const DriverRuntime& rt, float requested) {
  if (!rt.adapter) return std::nullopt;
  // The instant is read once and handed on, so that the resume check and the telemetry checks
  // judge the same moment.
  const auto now = rt.now();
  const auto resume = rt.adapter->resume_not_before();
  if (!resume || !(now < *resume)) return std::nullopt;
  // If the current would be 0 anyway, for stale readings or a low limit, the resume instant is not
  // the cause and none is reported.
  if (!(unheld_charge_current(rt, requested, now) > 0.0f)) return std::nullopt;
  return resume;
}

ports::PreparedWrite prepare_charger_write(const DriverRuntime& rt, bool enable) {
  std::optional<ports::MonoTime> deadline;
  if (enable) {
    auto caps = driver_capabilities(rt);
    std::optional<ports::MonoTime> readings;
    if (caps.required_telemetry.any()) {
      readings = earliest_required(rt, caps.required_telemetry);
    } else {
      // An adapter that names no required group has its permit bounded by all three groups
      // instead.
      readings = earliest_required(rt, ports::RequiredTelemetry{true, true, true});
    }
    deadline = readings;
    // The earlier instant wins: readings valid for 30 s and a phase verification valid for 20 s
    // give a permit of 20 s.
    if (rt.config.controls.single_phase_only && rt.single_phase.valid_until &&
        (!deadline || *rt.single_phase.valid_until < *deadline)) {
      deadline = rt.single_phase.valid_until;
    }
  }
  return ports::PreparedWrite::bind(rt.clock, rt.revision, deadline);
}

namespace {

// Whether `error` is the charger's refusal of a write (core's exchange_failure):
// not the lack of an answer, nor an adapter not yet connected, nor a permit
// that a change of the driver's own state voided.
bool refused_by_charger(const AppError& error) {
  return refused(error);
}

// The adapter's answer to a write-back; none when no write was made (no
// adapter, or a capability marked unsupported).
boost::asio::awaitable<std::optional<AppResult<void>>> write_back_answer(DriverRuntime& rt, float requested) {
  const float current = effective_charge_current(rt, requested);
  if (!rt.adapter) co_return std::nullopt;
  // The call uses its own copy of the handle, so reassigning rt.adapter while the coroutine is
  // suspended does not change what is being called.
  auto adapter = rt.adapter;
  if (write_blocked(adapter->capabilities(), current)) co_return std::nullopt;
  const bool enable = current > 0.0f;
  auto permit = prepare_charger_write(rt, enable);
  auto result = co_await adapter->set_enabled_with_current(enable, std::move(permit), current);
  co_return result;
}

}  // namespace

boost::asio::awaitable<bool> write_back_charger(DriverRuntime& rt, float requested) {
  const auto answer = co_await write_back_answer(rt, requested);
  co_return answer && answer->has_value();
}

boost::asio::awaitable<bool> write_and_record_current(DriverRuntime& rt, float requested) {
  const float current = effective_charge_current(rt, requested);
  const auto answer = co_await write_back_answer(rt, requested);
  const bool ok = answer && answer->has_value();
  // The error pointer refers into `answer`, which outlives the call. A failure with a null pointer
  // tells record_current_write that no write was made at all.
  record_current_write(rt, ok, current, answer && !ok ? &answer->error() : nullptr);
  co_return ok;
}

std::optional<PlannedCurrentWrite> plan_current_write(DriverRuntime& rt,
                                                      const ports::SetpointDiagnostics& setpoint_diagnostics,
                                                      float current, float pv_excess_w) {
  const auto& controls = rt.config.controls;
  const float eff = effective_charge_current(rt, current);
  const auto now = rt.now();
  // The largest value stands for "no write yet": it is not below the intervals, so the first poll
  // is not held back as recent.
  std::uint64_t elapsed_ms = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t elapsed_s = std::numeric_limits<std::uint64_t>::max();
  if (rt.last_write_at) {
    // A last write later than `now` counts as zero elapsed time; a negative duration cast to
    // unsigned would look like a huge one and force a write.
    auto elapsed = now >= *rt.last_write_at ? now - *rt.last_write_at : ports::Duration::zero();
    elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    elapsed_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  const bool refresh =
      rt.adapter && rt.adapter->needs_setpoint_refresh(setpoint_diagnostics, rt.config.poll_interval_ms);
  // The applied current is passed through the limits of this moment. If it no longer fits, the
  // write is due even for a small difference: 16 A applied under a station maximum lowered to 15.9
  // A is corrected although a threshold of 0.2 A would ignore it.
  const float eff_last = effective_charge_current(rt, rt.applied_current);
  const bool over_limit = rt.applied_current > eff_last;
  const bool changed = std::fabs(eff - rt.applied_current) > controls.update_difference_threshold;
  // Both intervals must still be running, the first in milliseconds and the second in seconds.
  // With 5000 ms and 30 s, an unchanged current is sent again after 5 s, because the shorter one
  // decides.
  const bool recent =
      elapsed_ms < controls.current_update_interval && elapsed_s < controls.watchdog_interval_seconds;
  if (recent && !over_limit && !changed && !refresh) return std::nullopt;

  if (over_limit || changed) {
    logging::log_debug(rt.log, fmt::format("Adjusting available current: {:.2f} A -> {:.2f} A (reason={}, "
                                           "pv_excess={:.0f} W, station_max={:.1f} A, phases={})",
                                           rt.applied_current, eff, write_reason(rt), pv_excess_w,
                                           rt.max_current, phase_label(rt)));
  } else {
    logging::log_debug(rt.log,
                       fmt::format("Reasserting available current: {:.2f} A (reason={}, pv_excess={:.0f} W, "
                                   "station_max={:.1f} A, phases={})",
                                   eff, write_reason(rt), pv_excess_w, rt.max_current, phase_label(rt)));
  }
  if (!rt.adapter) return std::nullopt;
  if (write_blocked(rt.adapter->capabilities(), eff)) return std::nullopt;
  // The permit is taken at planning time, so a change of the revision before the write is
  // performed voids it.
  return PlannedCurrentWrite{rt.adapter, prepare_charger_write(rt, eff > 0.0f), eff};
}

boost::asio::awaitable<AppResult<void>> perform_planned_write(const PlannedCurrentWrite& plan) {
  auto adapter = plan.adapter;
  auto result = co_await adapter->set_enabled_with_current(plan.current > 0.0f, plan.permit, plan.current);
  co_return result;
}

boost::asio::awaitable<void> book_planned_write(DriverRuntime& rt, float current,
                                                const AppResult<void>& result) {
  const bool ok = result.has_value();
  const AppError* error = ok ? nullptr : &result.error();
  // The failure is booked before GX control is released, so its log line comes first. The 0 A
  // write must follow the release: that raises the revision, and the new write binds its permit
  // afterwards. A failed stop takes the plain path below and does not trigger another write.
  if (current > 0.0f && !ok) {
    record_current_write(rt, false, current, error);
    if (rt.external_control.active()) {
      release_gx_control(rt);
      co_await write_and_record_current(rt, 0.0f);
    }
    co_return;
  }
  record_current_write(rt, ok, current, error);
}

std::string remedy_for(const DriverRuntime& rt, const AppError& error) {
  const auto needed = error.needed_current();
  if (!needed || !std::isfinite(*needed)) return {};
  const float amps = *needed;
  // Only the settings that hold the current in force below what the
  // charger needs; all of them together.
  std::vector<std::string> raise;
  // Written as a negated comparison so that a NaN limit counts as too low. The margin of 0.01 A
  // ignores rounding: 5.995 A satisfies a need of 6 A.
  auto below = [amps](float limit) { return !(limit >= amps - 0.01f); };
  if (below(rt.max_current)) raise.push_back(fmt::format("raise Station max current to {:g} A", amps));
  if (below(rt.config.controls.max_set_current))
    raise.push_back(fmt::format("raise Max set current to {:g} A", amps));
  if (rt.mode == persistence::ChargingMode::Manual && below(rt.set_current))
    raise.push_back(fmt::format("set the current to {:g} A", amps));
  std::string steps;
  for (std::size_t i = 0; i < raise.size(); ++i) {
    // Joins the steps as a sentence would: two become "a and b", three become "a, b and c".
    if (i > 0) steps += i + 1 == raise.size() ? " and " : ", ";
    steps += raise[i];
  }
  const auto lower = charger_adapters::family_of(rt.config.charger_integration).lower_own_maximum;
  if (!lower.empty()) steps += steps.empty() ? std::string(lower) : fmt::format(", or {}", lower);
  // The leading ": " lets callers append the result directly to a message, and an empty result
  // leaves that message unchanged.
  return steps.empty() ? std::string() : ": " + steps;
}

void record_current_write(DriverRuntime& rt, bool ok, float current, const AppError* error) {
  const auto now = rt.now();
  if (ok) {
    rt.current_write_refusal.reset();
    if (const auto failed = rt.current_write_failures.succeeded()) {
      logging::log_info(rt.log,
                        fmt::format("Charger current limit write recovered (failed attempts: {})", failed));
    }
    rt.last_write_at = now;
    rt.set_current_changed_at = now;
    // The old value is kept for the comparison below. With a threshold of 5.95 A, going from 0 to
    // 6 A logs "active", while 6 to 10 A crosses nothing and logs no line.
    const float old = std::exchange(rt.applied_current, current);
    const float threshold = current_threshold(rt);
    const bool active = current >= threshold;
    if (active != (old >= threshold)) {
      logging::log_info(rt.log,
                        fmt::format("Charger current {}: {:.2f}A -> {:.2f}A (threshold={:.2f}A, reason={}, "
                                    "start_stop={})",
                                    active ? "active" : "stopped", old, current, threshold, write_reason(rt),
                                    rt.start_stop ? "true" : "false"));
    }
    return;
  }
  // The applied current and the write instants stay as they were, so the next plan still compares
  // against the last current the charger took.
  const auto note = rt.current_write_failures.failed(*rt.clock);
  // A refusal stands until the charger takes a write or refuses another;
  // a failure without an answer changes nothing about it.
  const std::string remedy = error ? remedy_for(rt, *error) : std::string();
  if (error && refused_by_charger(*error)) {
    rt.current_write_refusal = error->message() + remedy;
  } else if (!error) {
    // No error means that no write was made, so an earlier refusal no longer describes the present
    // state.
    rt.current_write_refusal.reset();
  }
  std::string suffix;
  if (note.still) suffix = fmt::format(" (still failing after {} attempts)", note.failures);
  const std::string detail = error ? ": " + error->to_string() + remedy : std::string();
  logging::log_with(note.level, rt.log,
                    fmt::format("Failed to write charger current limit{}{}", suffix, detail));
}

void release_gx_control(DriverRuntime& rt) {
  // This check makes a repeated call harmless: the state is not reset and the revision not raised
  // a second time.
  if (!rt.external_control.active()) return;
  rt.external_control = ExternalControl{};
  rt.start_stop = false;
  cancel_phase_switch(rt);
  if (rt.adapter) rt.adapter->reset_cycle_review();
  increment_revision(rt);
}

void pause_for_gx_phase_change(DriverRuntime& rt, std::uint8_t target_phases) {
  const bool previous_start_stop = rt.start_stop;
  rt.start_stop = false;
  cancel_phase_switch(rt);
  if (rt.external_control.active()) {
    // A second request during a pending change finds start_stop already cleared by the first one,
    // so the resume flag is carried over from the pending change. Otherwise charging would not be
    // marked to resume.
    const bool resume = rt.gx_phase_change ? rt.gx_phase_change->resume : previous_start_stop;
    rt.gx_phase_change = PendingGxPhaseChange{std::nullopt, resume, target_phases};
    rt.gx_current = 0.0f;
  }
}

}  // namespace corvane::driver
