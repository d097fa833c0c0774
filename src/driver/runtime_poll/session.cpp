/*
 * Turns one poll's telemetry into vehicle state, an open or closed charging session, and the lines
 * and measurements shown to others. account_charging_session drives it: vehicle tracking comes
 * first because it may wait on a start command, then time and freshness are sampled anew for the
 * energy steps. Chargers with an energy meter are accounted from meter differences, those without
 * from power held over time, and both paths meet in add_increment. The baselines
 * previous_energy_kwh and previous_power live on the runtime between polls and are cleared when a
 * session ends. Pricing runs after the energy update, so cost and energy belong to the same poll.
 */
#include "driver/runtime_poll/session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/rfc3339.hpp"
#include "core/unicode_space.hpp"
#include "driver/background_save.hpp"
#include "driver/commands.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/cost.hpp"
#include "driver/runtime_poll/poll_cycle.hpp"
#include "logging/log.hpp"
#include "session/history.hpp"

namespace corvane::driver {

namespace {

using nlohmann::json;
using ports::TelemetryGroup;

// At most this much energy, cost or saved cost counts as nothing delivered.
constexpr double kEmptySession = 0.001;

bool fresh(const std::array<bool, ports::kTelemetryGroupCount>& coverage, TelemetryGroup g) {
  return coverage[static_cast<std::size_t>(g)];
}

// Text for the log only. Codes 1 and 2 are the ones the accounting treats as a connected vehicle;
// an absent code and an unlisted one read the same here, and the number logged beside the name
// tells them apart.
std::string_view status_name(const std::optional<std::uint32_t>& code) {
  if (!code) return "Unknown";
  switch (*code) {
    case 0:
      return "Disconnected";
    case 1:
      return "Connected";
    case 2:
      return "Charging";
    default:
      return "Unknown";
  }
}

// Zero and negative spans give 0, so the cast to unsigned cannot wrap to a huge number. Fractions
// are cut off: 1.9 ms becomes 1.
std::uint64_t whole_ms(ports::Duration d) {
  return d > ports::Duration::zero()
             ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
             : 0;
}

// JSON has no NaN or infinity. Making the null explicit also lets send_status_line test the energy
// with is_null().
json finite_or_null(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// Each present amount must be within the threshold, and costs are compared by magnitude so that a
// negative one counts too. A session with 0.0005 kWh but a cost of 0.002 is therefore not empty.
bool nothing_delivered(const session::ChargingSession& s) {
  auto small = [](const std::optional<double>& v) { return !v || std::fabs(*v) <= kEmptySession; };
  return s.energy_delivered_kwh <= kEmptySession && small(s.cost) && small(s.saved_cost);
}

// Recomputes cost, saving and breakdown together from the whole session instead of adding to them,
// so repeated calls do not accumulate.
void price(DriverRuntime& rt, session::ChargingSession& s) {
  auto priced = compute_session_cost(rt, s);
  s.cost = priced.cost;
  s.saved_cost = priced.saved_cost;
  s.cost_breakdown = std::move(priced.breakdown);
}

// Autostart fires on the change from no vehicle to a vehicle, or on a pending request while one is
// connected that was not stopped by hand or otherwise in that connection. A missing or stale
// status returns before anything changes, so a pending request survives until a fresh status
// arrives.
boost::asio::awaitable<void> track_vehicle(DriverRuntime& rt, const ports::ChargerTelemetry& t,
                                           ports::MonoTime now) {
  if (!t.status_code || !t.is_fresh(TelemetryGroup::Status, now)) co_return;
  bool trigger = false;
  if (*t.status_code == 1 || *t.status_code == 2) {
    // Must read vehicle_connected before the next line sets it; the other way round, a new
    // connection would go unnoticed.
    trigger = !rt.vehicle_connected || (rt.auto_start_pending && !rt.stopped_while_connected);
    rt.vehicle_connected = true;
  } else {
    // Any code other than 1 or 2 lands here. Clearing stopped_while_connected ends the effect of a
    // stop with the connection it belonged to.
    rt.vehicle_connected = false;
    rt.stopped_while_connected = false;
  }
  // The request is used up by the first fresh status, even if no vehicle is connected or the
  // conditions below prevent the start.
  rt.auto_start_pending = false;
  if (trigger && rt.auto_start && !rt.start_stop &&
      !(rt.mode == persistence::ChargingMode::Auto && rt.external_control.active())) {
    co_await apply_start_stop(rt, true);
  }
}

void observe_raw_status(DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  if (!t.status_raw) return;
  const auto text = std::string(core::trim_unicode_space(*t.status_raw));
  // Blank text leaves the last known status in place, so a gap between two equal readings logs
  // nothing.
  if (text.empty() || (rt.last_status_raw && *rt.last_status_raw == text)) return;
  const auto name = status_name(t.status_code);
  // Signed and wider than the code, so that -1 can stand for an absent one.
  const long long number = t.status_code ? static_cast<long long>(*t.status_code) : -1;
  if (!rt.last_status_raw) {
    logging::log_info(rt.log,
                      fmt::format("Charger status observed: raw={} mapped={} ({})", text, name, number));
  } else {
    logging::log_info(rt.log, fmt::format("Charger status changed: raw={} -> {} mapped={} ({})",
                                          *rt.last_status_raw, text, name, number));
  }
  rt.last_status_raw = text;
}

// `estimated`: the charger has no energy meter, and the session's energy is
// summed from its power readings instead.
void open_or_close(DriverRuntime& rt, const ports::ChargerTelemetry& t, ports::UtcTime utc, bool estimated) {
  if (!t.status_code) return;
  const bool vehicle = *t.status_code == 1 || *t.status_code == 2;
  // A stop under way has ended the session for good: the process is about
  // to be replaced, and the next one opens its own.
  const bool stopping = rt.stop_save && rt.stop_save->sealed();
  // Opening needs no transition: any poll with a vehicle and no open session starts one, which
  // also covers a vehicle already connected at startup.
  if (vehicle && !rt.current_session && !stopping) {
    session::ChargingSession s;
    s.id = new_session_id();
    s.start_time = utc;
    // An estimated session counts from 0, since there is no meter reading to start from.
    s.start_energy_kwh = estimated ? 0.0 : t.energy_kwh;
    s.energy_estimated = estimated;
    s.status = session::ChargingSessionStatus::Active;
    logging::log_info(rt.session_log, fmt::format("Started charging session {}", s.id));
    rt.current_session = std::move(s);
    return;
  }
  if (vehicle || !rt.current_session) return;
  const auto& s = *rt.current_session;
  // The session's own flag decides here, not the parameter. An estimated session that summed 3.2
  // kWh ends at 0 + 3.2, so the subtraction on closing gives 3.2 again. The energy is passed by
  // value and computed before the callee moves the session that `s` refers to.
  end_charging_session(rt, s.energy_estimated ? s.start_energy_kwh + s.energy_delivered_kwh : t.energy_kwh,
                       utc);
}

}  // namespace

void end_charging_session(DriverRuntime& rt, double end_energy_kwh, ports::UtcTime utc) {
  if (!rt.current_session) return;
  session::ChargingSession s = std::move(*rt.current_session);
  rt.current_session.reset();
  s.end_time = utc;
  s.end_energy_kwh = end_energy_kwh;
  // A meter that went backwards gives 0 rather than negative energy, and fmax also turns a NaN
  // difference into 0. From 10.0 to 12.5 kWh, 2.5 are delivered.
  s.energy_delivered_kwh = std::fmax(end_energy_kwh - s.start_energy_kwh, 0.0);
  s.status = session::ChargingSessionStatus::Completed;
  // Judged with the cost of the last pricing; the final pricing follows further down.
  if (nothing_delivered(s)) {
    logging::log_info(rt.session_log,
                      fmt::format("Discarded empty charging session {} (no energy delivered)", s.id));
  } else {
    logging::log_info(rt.session_log,
                      fmt::format("Ended charging session, delivered {:.3f} kWh", s.energy_delivered_kwh));
    rt.last_session = std::move(s);
  }
  // Without this the next session's first increment would reach back into this one.
  rt.previous_energy_kwh.reset();
  rt.previous_power.reset();
  // After a discarded session this is still the earlier one, if there is any; it is priced and
  // offered again. The check on status and end time keeps anything unfinished out of the history.
  if (rt.last_session) {
    price(rt, *rt.last_session);
    if (rt.last_session->status == session::ChargingSessionStatus::Completed && rt.last_session->end_time) {
      record_completed_session(rt, *rt.last_session);
    }
  }
}

namespace {

// With no time elapsed, or a wall clock set back before the start, the former average stays. 2 kWh
// in half an hour gives 4000 W.
void update_average(session::ChargingSession& s, ports::UtcTime utc) {
  const double hours = std::chrono::duration<double>(utc - s.start_time).count() / 3600.0;
  if (hours > 0.0) s.average_power_w = s.energy_delivered_kwh / hours * 1000.0;
}

// Files an energy increment under its price slot and splits it into its PV
// and grid parts by the share of the charging power the PV excess covers.
void add_increment(DriverRuntime& rt, session::ChargingSession& s, double increment, double power_w,
                   ports::UtcTime utc) {
  // Written as a negation so that NaN is turned away along with zero and negative values.
  if (!(increment > 0.0)) return;
  add_energy_to_slot(rt.slice_timezone, s.energy_by_slice_kwh, increment, utc);
  double share = 0.0;
  // At 1 W or less the share stays 0 and the energy counts as grid, which avoids dividing by
  // almost nothing. With 1500 W of excess and 6000 W of charging the share is 0.25: of 0.1 kWh,
  // 0.025 go to PV and 0.075 to the grid.
  if (power_w > 1.0) share = std::clamp(static_cast<double>(rt.excess_pv_power_w) / power_w, 0.0, 1.0);
  const double pv = std::min(increment, std::max(share * increment, 0.0));
  const double grid = std::max(increment - pv, 0.0);
  if (pv > 0.0) add_energy_to_slot(rt.slice_timezone, s.pv_energy_by_slice_kwh, pv, utc);
  s.pv_energy_delivered_kwh += pv;
  s.grid_energy_delivered_kwh += grid;
}

// The delivered total comes from the meter's absolute reading, while the price slots and the PV
// split need the step since the last accounted poll. Polls skipped for want of fresh powers leave
// the baseline alone, so the next step includes their energy.
void update_open_session(DriverRuntime& rt, const ports::ChargerTelemetry& t, ports::UtcTime utc) {
  auto& s = *rt.current_session;
  s.energy_delivered_kwh = std::fmax(t.energy_kwh - s.start_energy_kwh, 0.0);
  s.peak_power_w = std::fmax(s.peak_power_w, t.power_w);
  update_average(s, utc);
  // Keeps a non-finite reading from becoming the baseline of the next step.
  if (!std::isfinite(t.energy_kwh)) return;
  // Without a baseline the reading is compared with itself and the step is 0. A meter that falls
  // also gives 0, and counting goes on from the lower value.
  const double increment = std::fmax(t.energy_kwh - rt.previous_energy_kwh.value_or(t.energy_kwh), 0.0);
  rt.previous_energy_kwh = t.energy_kwh;
  add_increment(rt, s, increment, t.power_w, utc);
}

// A session of a charger without an energy meter, in a poll whose power
// reading is fresh: the power the previous such poll read is taken to have
// held since then, but never past the instant that reading stopped being
// valid; a poll without a fresh reading in between ends what it vouches for
// (sum_power). The first reading only sets the baseline.
void integrate_power(DriverRuntime& rt, const ports::ChargerTelemetry& t, ports::MonoTime now,
                     ports::UtcTime utc) {
  auto& s = *rt.current_session;
  const double watts = std::isfinite(t.power_w) ? std::fmax(t.power_w, 0.0) : 0.0;
  s.peak_power_w = std::fmax(s.peak_power_w, watts);
  double increment = 0.0;
  if (const auto& before = rt.previous_power) {
    // 6000 W read 30 s ago but valid for only 10 s counts for 10 s: 6000 * 10 / 3600 / 1000, about
    // 0.0167 kWh.
    const auto until = std::min(now, before->valid_until);
    if (until > before->at) {
      const double hours = std::chrono::duration<double>(until - before->at).count() / 3600.0;
      increment = before->watts * hours / 1000.0;
    }
  }
  // Has to follow the calculation above, because `before` refers to this same object. The
  // dereference relies on sum_power calling only when the power reading is fresh.
  rt.previous_power = PowerSample{watts, now, *t.validity_of(TelemetryGroup::Powers)};
  s.energy_delivered_kwh += increment;
  update_average(s, utc);
  add_increment(rt, s, increment, watts, utc);
}

// The power step of an open session without a meter; a poll without a fresh
// power reading leaves no baseline behind.
void sum_power(DriverRuntime& rt, const ports::ChargerTelemetry& t, bool powers_fresh, ports::MonoTime now,
               ports::UtcTime utc) {
  if (!rt.current_session || !rt.current_session->energy_estimated) return;
  if (!powers_fresh) {
    rt.previous_power.reset();
    return;
  }
  integrate_power(rt, t, now, utc);
  rt.energy_measured_at = utc;
}

void copy_measurements(DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  auto& m = rt.measurements;
  m.voltages_v = t.voltages_v;
  m.currents_a = t.currents_a;
  m.phase_powers_w = t.phase_powers_w;
  m.power_w = t.power_w;
  m.setpoint = t.setpoint_diagnostics;
  m.active_phases = t.active_phases;
}

void log_diagnostics(const DriverRuntime& rt, const ports::ChargerTelemetry& t, EvcsStatus evcs_status,
                     ports::MonoTime now) {
  // Checked first so that a poll without debug logging does not pay for the formatting.
  if (!logging::enabled(logging::Level::Debug, logging::kStructuredTarget)) return;
  const auto lag = now > rt.set_current_changed_at ? whole_ms(now - rt.set_current_changed_at) : 0;
  logging::log_debug(
      rt.log, fmt::format("V=({:.1f},{:.1f},{:.1f})V I=({:.2f},{:.2f},{:.2f})A P=({:.0f},{:.0f},{:.0f})W "
                          "total={:.0f}W E={:.3f}kWh status={} lag_ms={} last_sent_A={:.2f}",
                          t.voltages_v[0], t.voltages_v[1], t.voltages_v[2], t.currents_a[0], t.currents_a[1],
                          t.currents_a[2], t.phase_powers_w[0], t.phase_powers_w[1], t.phase_powers_w[2],
                          t.power_w, t.energy_kwh, to_number(evcs_status), lag, rt.applied_current));
}

void send_status_line(DriverRuntime& rt, const ports::ChargerTelemetry& t, float applied_current,
                      ports::UtcTime utc) {
  // With nobody listening, the line is not built at all.
  if (rt.status_line_tx.receiver_count() == 0) return;
  json line = json::object();
  line["ac_power"] = finite_or_null(t.power_w);
  line["applied_current"] = finite_or_null(applied_current);
  line["auto_control_source"] = rt.external_control.active() ? "gx" : "corvane";
  json energy = nullptr;
  if (rt.current_session) energy = finite_or_null(rt.current_session->energy_delivered_kwh);
  line["energy_delivered_kwh"] = energy;
  // Left out when there is no finite energy, unlike energy_delivered_kwh, which is then sent as
  // null.
  if (!energy.is_null()) line["energy_forward_kwh"] = energy;
  line["mode"] = static_cast<int>(rt.mode);
  line["session_active"] = rt.current_session.has_value();
  if (rt.current_session) {
    // Whole minutes, rounded down: 119 s gives 1.
    line["session_duration_min"] =
        std::chrono::duration_cast<std::chrono::seconds>(utc - rt.current_session->start_time).count() / 60;
  } else {
    line["session_duration_min"] = nullptr;
  }
  line["set_current"] = finite_or_null(rt.set_current);
  line["start_stop"] = rt.start_stop ? 1 : 0;
  line["station_max_current"] = finite_or_null(rt.max_current);
  line["timestamp"] = core::format_rfc3339_with_offset(rt.clock->now_utc(), std::chrono::seconds(0));
  rt.status_line_tx.send(line.dump());
}

}  // namespace

std::string new_session_id() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t hi = engine();
  std::uint64_t lo = engine();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // Groups are cut from the top down: 32, 16 and 16 bits of `hi`, then 16 and 48 bits of `lo`. The
  // masks above make the third group start with 4 and the fourth with 8, 9, a or b.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff,
                     lo >> 48, lo & 0xffffffffffffULL);
}

void record_completed_session(DriverRuntime& rt, const session::ChargingSession& s) {
  auto record = session::CompletedSessionRecord::from_session(s);
  if (!record) return;
  // False ends it here without a save. Without a path the list is kept in memory only.
  if (!session::add_completed_session(rt.session_history, std::move(*record), rt.clock->now_utc())) return;
  if (!rt.session_history.path) return;
  // The writer captures its own copy of the history, so it does not read the runtime when it runs
  // later.
  rt.saves->session_history.offer(
      {[history = rt.session_history] { return session::write_session_history(history); },
       [log = rt.log](const AppError& error) { session::log_history_save_failure(log, error); }});
}

boost::asio::awaitable<void> account_charging_session(DriverRuntime& rt, EvcsStatus evcs_status,
                                                      const ports::ChargerTelemetry& telemetry,
                                                      float applied_current, PollDurations durations) {
  const auto started = rt.now();
  co_await track_vehicle(rt, telemetry, started);
  observe_raw_status(rt, telemetry);

  // Sampled again because an autostart may have suspended this coroutine, and readings fresh at
  // `started` may have expired since.
  const auto now = rt.now();
  const auto coverage = ports::deadlines_pending(telemetry.validity, now);
  const auto utc = rt.clock->now_utc();
  if (fresh(coverage, TelemetryGroup::Status)) rt.evcs_status = evcs_status;
  const bool powers_fresh = fresh(coverage, TelemetryGroup::Powers);
  if (driver_capabilities(rt).lifetime_energy == ports::CapabilitySupport::Unsupported) {
    // No energy meter: the status alone opens and closes the session, which
    // takes its energy up to this poll with it.
    const bool was_open = rt.current_session.has_value();
    // Summing comes before closing so that a session ending now includes the time up to this poll.
    // If none was open this call does nothing, and the one after opening sets the baseline with an
    // increment of 0.
    sum_power(rt, telemetry, powers_fresh, now, utc);
    if (fresh(coverage, TelemetryGroup::Status)) open_or_close(rt, telemetry, utc, true);
    if (!was_open) sum_power(rt, telemetry, powers_fresh, now, utc);  // the baseline of one opened now
  } else if (fresh(coverage, TelemetryGroup::Energy)) {
    // Start and end are meter readings, so without a fresh one a session neither opens nor closes.
    // The flag check below keeps meter values out of a session whose energy was estimated.
    open_or_close(rt, telemetry, utc, false);
    rt.energy_measured_at = utc;
    if (powers_fresh && rt.current_session && !rt.current_session->energy_estimated)
      update_open_session(rt, telemetry, utc);
  }
  if (rt.current_session) price(rt, *rt.current_session);

  rt.control_ready = telemetry_allows_control(rt, telemetry);
  copy_measurements(rt, telemetry);
  log_diagnostics(rt, telemetry, evcs_status, now);
  send_status_line(rt, telemetry, applied_current, utc);

  if (!rt.step_timings) rt.step_timings.emplace();
  auto& timings = *rt.step_timings;
  timings.pv_excess_ms = durations.pv_excess_ms;
  timings.compute_effective_ms = durations.compute_effective_ms;
  timings.write_current_ms = durations.write_current_ms;
  // Measured from the start of the accounting, so it includes any wait for an autostart.
  timings.finalize_cycle_ms = whole_ms(rt.now() - started);
}

}  // namespace corvane::driver
