/*
 * Assembles one DriverSnapshot from the driver's runtime state, which it reads without changing.
 * build_driver_snapshot takes the time once, decides which readings still stand, and passes both
 * to the put_ steps, each filling its share of the snapshot. Lapsed readings are replaced on the
 * way, so readers get zeros or a calmer status instead of old live values. The demo overrides and
 * then the GX hold work on the filled snapshot, so they have to come last. The publish functions
 * hand the finished result to the watch channel.
 */
#include "driver/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "charger_adapters/factory/families.hpp"
#include "core/rfc3339.hpp"
#include "driver/evcs_auto/auto_controller.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/explanations.hpp"
#include "driver/resume_hold.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/snapshot_hold.hpp"
#include "session/history.hpp"

namespace corvane::driver {

namespace {

using ports::CapabilitySupport;

constexpr std::string_view kDemoProductName = "Corvane demo (zero load)";

// The VRM price of the present slot goes before the configured static rate, which also serves when
// the slot has no price.
std::optional<double> current_energy_rate(const DriverRuntime& rt, ports::UtcTime utc) {
  if (rt.vrm) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(utc.time_since_epoch()).count();
    // Rounds down to a multiple of 900 seconds: 1000 gives 900. Adding 900 before the second
    // modulo keeps that true before 1970, where % yields a negative remainder: -100 gives -900,
    // not 0.
    const auto slot = secs - (((secs % 900) + 900) % 900);
    if (auto price = rt.vrm->slot_rate(slot)) return *price;
  }
  return rt.config.pricing.static_rate_eur_per_kwh;
}

// While the readings the session's energy comes from have lapsed (the
// charger's meter, or its power for a charger without one), the session
// timer stands at the last poll that had them.
SessionView session_view(const DriverRuntime& rt, ports::UtcTime utc,
                         const ports::TelemetryCoverage& coverage) {
  SessionView view;
  view.current = rt.current_session;
  view.last = rt.last_session;
  // An estimated session gets its energy from power readings, so the power coverage decides
  // whether its timer runs; otherwise the energy coverage does.
  const bool estimated = rt.current_session && rt.current_session->energy_estimated;
  const bool readings_fresh = estimated ? coverage.powers : coverage.energy;
  // With no measurement time on record the timer runs on to the present instead of standing still.
  const auto until = readings_fresh ? utc : rt.energy_measured_at.value_or(utc);
  // A start time after `until`, as when the wall clock was set back, leaves the charging time
  // alone; the cast to unsigned would turn a negative span into a huge one.
  if (rt.current_session && until > rt.current_session->start_time) {
    view.charging_time_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(until - rt.current_session->start_time).count());
  }
  if (rt.current_session)
    view.price_source = session::session_price_source(rt.current_session->cost_breakdown);
  return view;
}

// Keeps missing, NaN and infinite session figures out of the sums that the SessionView methods
// form.
double finite_or_zero(std::optional<double> v) {
  return v && std::isfinite(*v) ? *v : 0.0;
}

// A verification that is no longer valid shows as waiting for the phase.
std::optional<SinglePhaseState> single_phase_status(const DriverRuntime& rt, ports::MonoTime now) {
  if (!rt.config.controls.single_phase_only) return std::nullopt;
  // The deadline is tested first, so a verification still in force shows as Verified even when
  // `blocked` is set. Past the deadline, or without one, a stored Verified state no longer counts.
  if (rt.single_phase.valid_until && now < *rt.single_phase.valid_until) return SinglePhaseState::Verified;
  if (rt.single_phase.blocked) return SinglePhaseState::Rejected;
  return rt.single_phase.state == SinglePhaseState::Verified ? SinglePhaseState::WaitingForPhase
                                                             : rt.single_phase.state;
}

// Has three answers: the adapter's own view once it has been polled, the runtime's link health
// where that is Unknown, and none when both are. Callers must not read none as a lost link.
std::optional<bool> modbus_connected(const DriverRuntime& rt) {
  auto health = rt.adapter && rt.adapter_polled ? rt.adapter->link_healthy() : ports::LinkHealth::Unknown;
  if (health == ports::LinkHealth::Unknown) health = rt.link_health;
  if (health == ports::LinkHealth::Unknown) return std::nullopt;
  return health == ports::LinkHealth::Healthy;
}

// A phase counts when its current exceeds 0.1 A or its power exceeds 25 W, in either direction.
// Currents of 16, 0.05 and 0 A with powers of 3680, 30 and 0 W give 2. NaN fails both comparisons
// and does not count.
std::uint8_t detected_phases(const std::array<double, 3>& currents, const std::array<double, 3>& powers) {
  std::uint8_t n = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::fabs(currents[i]) > 0.1 || std::fabs(powers[i]) > 25.0) ++n;
  }
  return n;
}

// Skips phases that read NaN and returns NaN when all three do. The comparison is signed, so -2
// wins over -5.
double largest_current(const std::array<double, 3>& currents) {
  double best = std::numeric_limits<double>::quiet_NaN();
  for (double a : currents) {
    if (std::isnan(a)) continue;
    if (std::isnan(best) || a > best) best = a;
  }
  return best;
}

// Rounds up so that the whole amperes reported are not below the configured minimum, then clamps:
// 6.2 gives 7, 4 gives 6 and 40 gives 32. NaN and infinity are caught first, as NaN would pass
// through the clamp into an undefined integer conversion.
std::uint16_t evcs_min_current(float min_set_current) {
  if (!std::isfinite(min_set_current)) return 6;
  const double up = std::ceil(static_cast<double>(min_set_current));
  return static_cast<std::uint16_t>(std::clamp(up, 6.0, 32.0));
}

// An empty custom name counts as unset and falls through to the MQTT display name, which may
// itself be none.
std::optional<std::string> evcs_custom_name(const config::Config& config) {
  if (config.evcs.custom_name && !config.evcs.custom_name->empty()) return config.evcs.custom_name;
  return config.victron_mqtt.display_name;
}

GxDataView gx_data_view(const GxSiteSnapshot& site) {
  GxDataView v;
  v.freshness = site.freshness;
  // Stale alone raises this flag; data in another freshness state does not report a lost
  // communication.
  v.communication_lost = v.freshness == GxDataFreshness::Stale;
  v.on_grid = site.on_grid;
  v.pv_detected = {site.pv_on_grid_seen, site.pv_on_output_seen, site.pv_dc_seen};
  v.inverter.kind = site.inverter_kind;
  // The unit id means something only with an inverter present, so without one the view keeps its
  // default.
  if (site.inverter_kind != InverterKind::None) v.inverter.unit_id = site.inverter_unit_id;
  v.inverter.ac_input_current_limit_a = site.inverter_input_current_limit_a;
  v.inverter.state = site.inverter_state;
  v.inverter.high_temperature_alarm = site.alarm_high_temperature;
  v.inverter.overload_alarm = site.alarm_overload;
  v.inverter.battery_temperature_c = site.battery_temperature_c;
  return v;
}

// Whole seconds from `since` to `now`; none when `since` lies after now.
std::optional<std::uint64_t> whole_seconds_since(ports::MonoTime since, ports::MonoTime now) {
  if (since > now) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// Overwrites what the put_ steps filled in, so it must run after them. Voltages, mode and set
// current stay as they are, while load, energy and phases in use read zero.
void apply_demo_overrides(const DriverRuntime& rt, DriverSnapshot& s) {
  s.product_name = std::string(kDemoProductName);
  if (rt.instance_name) {
    s.serial = fmt::format("DEMO-{}", *rt.instance_name);
  } else {
    s.serial.reset();
  }
  s.current_setpoint_diagnostics = {};
  s.ac_power = s.ac_current = 0.0;
  s.l1_current = s.l2_current = s.l3_current = 0.0;
  s.l1_power = s.l2_power = s.l3_power = 0.0;
  s.total_energy_kwh = 0.0;
  s.detected_phases = 0;
  if (s.status == EvcsStatus::Charging) s.status = EvcsStatus::Connected;
  // Replacing the whole view drops the current and last session, so energy_kwh, cost and
  // saved_cost answer 0.
  s.session = SessionView{.demo = true};
}

}  // namespace

double SessionView::energy_kwh() const {
  return current ? finite_or_zero(current->energy_delivered_kwh) : 0.0;
}
double SessionView::cost() const {
  return current ? finite_or_zero(current->cost) : 0.0;
}
double SessionView::saved_cost() const {
  return current ? finite_or_zero(current->saved_cost) : 0.0;
}
// The GX figure is the base plus the current session, or the base alone while held: a base of 600
// s and a session of 120 s give 720, and 600 when held. The three methods below follow the same
// rule, so time, energy and costs freeze together.
std::uint64_t SessionView::gx_charging_time_s() const {
  return gx_held ? gx_base.time_s : gx_base.time_s + charging_time_s;
}
double SessionView::gx_energy_kwh() const {
  return gx_held ? gx_base.energy_kwh : gx_base.energy_kwh + energy_kwh();
}
double SessionView::gx_cost() const {
  return gx_held ? gx_base.cost : gx_base.cost + cost();
}
double SessionView::gx_saved_cost() const {
  return gx_held ? gx_base.saved_cost : gx_base.saved_cost + saved_cost();
}

StatusReason make_status_reason(std::string code, std::string title, std::string detail) {
  return StatusReason{std::move(code), std::move(title), std::move(detail)};
}

// Turns the controller's timers into countdowns as of `now`: one to the start while its timer runs
// in a waiting state, one to the stop while charging. A waiting state whose timer is not running
// gets just the reason, from the last branch.
AutoView build_auto_view(const AutoController& c, ports::MonoTime now,
                         const config::AutoModeSettings& settings) {
  AutoView v;
  v.algorithm = c.kind;
  v.state = c.state;
  v.feed_in_detected = c.feed_in_detected;
  v.car_phases = c.car_phases;
  const bool battery = c.kind == AutoAlgorithm::BatteryPowered;
  const bool waiting = c.state == AutoState::WaitingForSun || c.state == AutoState::LowSoc;
  if (waiting && c.start_timer.running()) {
    const std::uint64_t base = battery ? settings.battery_start_delay_s : settings.feed_in_start_delay_s;
    const std::uint64_t delay = start_delay_s(base, c.backoff, settings.start_delay_max_s);
    if (auto elapsed = whole_seconds_since(c.start_timer.since, now)) {
      // Testing for an elapsed delay first keeps the unsigned subtraction from wrapping: with a
      // delay of 120 s, 45 s elapsed leaves 75, and 130 s elapsed gives 0.
      const bool over = *elapsed > delay || *elapsed > std::numeric_limits<std::uint32_t>::max();
      v.start_in_s = over ? 0 : static_cast<std::uint32_t>(delay - *elapsed);
    } else {
      // A timer that starts after `now` has used up nothing, so the full delay remains, capped to
      // what 32 bits hold.
      v.start_in_s = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(delay, std::numeric_limits<std::uint32_t>::max()));
    }
    v.waiting_for = c.reason;
  } else if (c.state == AutoState::Charging) {
    std::uint64_t limit = 0;
    // With battery or grid power allowed, its timeout in minutes replaces the stop delay of either
    // algorithm.
    if (settings.allow_battery_grid_power) {
      limit = std::uint64_t{settings.battery_grid_power_timeout_min} * 60;
    } else {
      limit = battery ? settings.battery_stop_delay_s : settings.feed_in_stop_delay_s;
    }
    // Without a start time the whole limit counts as used, which makes the countdown 0. With one,
    // the elapsed time is capped at the limit, so the subtraction below cannot wrap.
    std::uint64_t used = limit;
    if (c.above_min_since) used = std::min(limit, whole_seconds_since(*c.above_min_since, now).value_or(0));
    // Hides the countdown during its first three seconds, so a brief dip does not show. With a
    // limit of 60 the grace is 57: 2 s used leaves 58 and shows 0, 3 s used shows 57. Limits below
    // 4 use half instead, since subtracting 3 could wrap.
    const std::uint64_t grace = limit < 4 ? limit / 2 : limit - 3;
    v.stop_in_s = limit - used <= grace ? static_cast<std::uint32_t>(limit - used) : 0;
    v.setpoint_a = c.setpoint;
  } else {
    v.waiting_for = c.reason;
  }
  return v;
}

namespace {

// What the snapshot's steps share.
struct SnapshotInputs {
  // The two references are borrowed: build_driver_snapshot keeps what borrow() returned in a local
  // until the steps are done.
  const DriverRuntime& rt;
  const DriverState& driver_state;
  ports::MonoTime now;
  ports::UtcTime utc;
  ports::TelemetryCoverage coverage;
};

// The status reason, the warnings and what the charger can do.
void put_charger(DriverSnapshot& s, const SnapshotInputs& in) {
  const auto& rt = in.rt;
  s.status_reason = choose_status_reason(rt, in.driver_state, in.now);
  s.charging_held = charging_hold(rt, in.now, in.utc);
  if (rt.adapter) s.config_warnings = rt.adapter->config_warnings(rt.config.controls.current_update_interval);
  // Needs the status reason set above, and puts its warning in front of the adapter's own.
  if (auto warning = gx_data_warning(rt, s.status_reason))
    s.config_warnings.insert(s.config_warnings.begin(), *warning);

  s.charger_capabilities = driver_capabilities(rt);
  // Requires a definite Unsupported; any other support value leaves the phases as not fixed.
  s.phases_fixed = s.charger_capabilities.phase_readback == ports::CapabilitySupport::Unsupported;
  s.gx_auto_entry_count = rt.gx_auto_entries;
  s.charger_telemetry = in.coverage;
  if (rt.adapter) s.charger_command = rt.adapter->last_command();
  if (!rt.adapter && rt.adapter_failure) s.charger_unavailable = rt.adapter_failure->reason;

  s.single_phase_only = rt.config.controls.single_phase_only;
  s.single_phase_status = single_phase_status(rt, in.now);
  if (s.single_phase_only) s.single_phase_last_attempt = rt.single_phase.last_attempt;

  if (!charger_not_set_up(rt.config)) s.charger_key = charger_adapters::charger_key_digest(rt.config);
  s.product_name = rt.identity.model;
  s.firmware = rt.identity.firmware;
  s.serial = rt.identity.serial;
  s.charger_identifier = rt.status_detail;
}

// The operator's controls, the status and who controls the charger.
void put_control(DriverSnapshot& s, const SnapshotInputs& in) {
  const auto& rt = in.rt;
  s.mode = static_cast<std::uint8_t>(rt.mode);
  s.start_stop = rt.start_stop ? 1 : 0;
  s.auto_start = rt.auto_start ? 1 : 0;
  s.position = rt.position;
  s.set_current = rt.set_current;
  s.applied_current = rt.applied_current;
  s.max_set_current = rt.config.controls.max_set_current;
  s.station_max_current = rt.max_current;
  s.device_instance = rt.config.device_instance;
  s.status = rt.evcs_status;
  // Without a status reading the charger cannot be taken to charge, to
  // start or to switch its phases: the vehicle stays connected as last
  // seen, and the GX sees no load and no switch under way.
  if (!in.coverage.status && (s.status == EvcsStatus::Charging || change_under_way(s.status)))
    s.status = EvcsStatus::Connected;
  s.start_stop_refusal = rt.start_stop_refusal;
  s.external_control_active = rt.external_control.active();
  s.auto_control_source = s.external_control_active ? 1 : 0;
  // Requests may linger in the runtime after external control ends, so they are copied only while
  // it is active.
  if (s.external_control_active) {
    s.gx_controller = rt.gx_controller;
    s.external_requested_current = rt.gx_target_current;
    s.external_requested_phases = rt.gx_target_phases;
  }
  s.current_setpoint_diagnostics = rt.measurements.setpoint;
  // The countdowns describe the driver's own Auto controller, so there is no view while charging
  // is stopped or an external controller decides.
  if (rt.mode == persistence::ChargingMode::Auto && rt.start_stop && !rt.external_control.active()) {
    s.auto_view = build_auto_view(rt.auto_controller, in.now, rt.config.evcs.auto_mode);
  }
}

void put_gx_site(DriverSnapshot& s, const DriverRuntime& rt) {
  if (rt.site) {
    s.gx_connected = rt.site->connected;
    s.gx_data_age_ms = rt.site->data_age_ms;
    s.gx_data = gx_data_view(*rt.site);
  }
  // The link state is reported just for a configuration that lets the GX control charging over
  // MQTT; otherwise these fields keep their defaults.
  if (gx_controlled_link(rt.config)) {
    s.gx_control_link = rt.gx_link;
    if (rt.gx_link == GxLink::Down && rt.gx_link_down_since)
      s.gx_control_link_down_since = core::format_utc_datetime(*rt.gx_link_down_since);
  }
  s.gx_values = rt.site_values;
}

// A measurement whose reading has lapsed reads 0: the GX must not take a
// charger that stopped answering for a live load.
void put_measurements(DriverSnapshot& s, const SnapshotInputs& in) {
  const auto& rt = in.rt;
  const auto& m = rt.measurements;
  const auto& coverage = in.coverage;
  // Stands in for a lapsed array. The references below bind to it or to the measurements without
  // copying, so it has to live as long as they do.
  const std::array<double, 3> none{};
  const auto& voltages = coverage.voltages ? m.voltages_v : none;
  const auto& currents = coverage.currents ? m.currents_a : none;
  const auto& phase_powers = coverage.phase_powers ? m.phase_powers_w : none;
  s.ac_power = coverage.powers ? m.power_w : 0.0;
  // Works on the array chosen above, so lapsed currents give 0 here too.
  s.ac_current = largest_current(currents);
  s.l1_voltage = voltages[0];
  s.l2_voltage = voltages[1];
  s.l3_voltage = voltages[2];
  s.l1_current = currents[0];
  s.l2_current = currents[1];
  s.l3_current = currents[2];
  s.l1_power = phase_powers[0];
  s.l2_power = phase_powers[1];
  s.l3_power = phase_powers[2];
  // Not tied to the coverage: a lapsed reading must not make the lifetime count fall to 0, which
  // stands only for no count at all.
  s.total_energy_kwh = rt.lifetime_energy_kwh.value_or(0.0);
  // Reads 0 until control is ready, and also when the applied phases are neither one nor three.
  s.active_phases = rt.control_ready && one_or_three(rt.applied_phases) ? to_number(rt.applied_phases) : 0;
  s.detected_phases = detected_phases(currents, phase_powers);
  s.max_detected_phases = rt.connection_phase_peak;
  s.charging_phase_capability = rt.control_ready ? phase_mode_code(rt) : 0;
}

void put_poll_figures(DriverSnapshot& s, const DriverRuntime& rt, ports::MonoTime now, bool end_of_poll) {
  // A build outside the end of a poll leaves the duration at its default, as no finished poll time
  // exists then.
  if (end_of_poll) {
    // The time this poll has taken so far, up to this build.
    std::uint64_t ms = 0;
    // A missing start, or one later than `now`, gives 0 ms instead of a wrapped unsigned number.
    if (rt.poll_started_at && now >= *rt.poll_started_at) {
      ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *rt.poll_started_at).count());
    }
    s.poll_duration_ms = ms;
  }
  s.total_polls = rt.poll_count;
  s.overrun_count = rt.overrun_count;
  s.poll_interval_ms = rt.config.poll_interval_ms;
  s.poll_steps_ms = rt.step_timings;
  s.excess_pv_power_w = rt.excess_pv_power_w;
  s.modbus_connected = modbus_connected(rt);
  s.charger_credentials_refused = charger_credentials_refused(rt);
}

// The EVCS block the GX-facing servers read; after put_charger.
void put_evcs(DriverSnapshot& s, const SnapshotInputs& in) {
  const auto& rt = in.rt;
  const auto& cfg = rt.config;
  auto& evcs = s.evcs;
  evcs.min_current = evcs_min_current(cfg.controls.min_set_current);
  evcs.custom_name = evcs_custom_name(cfg);
  evcs.auto_mode_type = cfg.evcs.auto_mode_type;
  evcs.auto_mode = cfg.evcs.auto_mode;
  evcs.phase = cfg.evcs.phase_switch;
  evcs.protection = cfg.evcs.overload;
  evcs.phases = build_phase_block(rt);
  evcs.alarms = build_evcs_alarms(rt, in.driver_state, in.now);
  evcs.stopping = rt.charging_hold_since.has_value();
  // The GX is answered from the first read after every start: the count
  // restored from "state.json" is known, and every orderly stop saved it as
  // the GX read it last. Only with no count at all (a first start) does the
  // station wait for the charger, so that the GX does not see 0 and then the
  // meter; a charger that answers without an energy reading is served 0.
  evcs.lifetime_energy_pending = !rt.lifetime_energy_kwh && !rt.charger_answered &&
                                 s.charger_capabilities.lifetime_energy != CapabilitySupport::Unsupported;
  evcs.gx_data_stale = rt.site && rt.site->freshness == GxDataFreshness::Stale;
}

}  // namespace

// Comparing the optional with false makes an unknown link count as not lost, so readings are not
// dropped before the link's health is known.
bool charger_link_lost(const DriverRuntime& rt) {
  return modbus_connected(rt) == false;
}

bool gx_controlled_link(const config::Config& config) {
  return config.evcs.auto_mode_type == config::AutoModeType::GxControlled && config.victron_mqtt.enabled;
}

// The adapter is asked only once the link is known to be lost; with a healthy or unknown link the
// answer is None, whatever refusal the adapter may still hold.
ports::AccessRefusal charger_access_refusal(const DriverRuntime& rt) {
  if (!charger_link_lost(rt) || !rt.adapter) return ports::AccessRefusal::None;
  return rt.adapter->access_refusal();
}

bool charger_credentials_refused(const DriverRuntime& rt) {
  return charger_access_refusal(rt) == ports::AccessRefusal::SignIn;
}

DriverSnapshot build_driver_snapshot(const DriverRuntime& rt, bool end_of_poll) {
  // Read once for all steps, so they agree on the moment. Deadlines and countdowns use the
  // monotonic time, which clock changes do not touch; prices, the session and the timestamp use
  // UTC.
  const auto now = rt.now();
  const auto utc = rt.clock->now_utc();
  const auto driver_state = rt.driver_state_tx.borrow();
  // A reading stands only while the link does: the adapter may find the
  // link lost between polls (a stream given up while a write waits), and
  // what the last poll read must not outlive that.
  const auto coverage =
      charger_link_lost(rt)
          ? ports::TelemetryCoverage{}
          : ports::TelemetryCoverage::from_flags(ports::deadlines_pending(rt.telemetry_validity, now));
  const SnapshotInputs in{rt, *driver_state, now, utc, coverage};
  DriverSnapshot s;
  s.pricing_currency = rt.config.pricing.currency_symbol;
  s.energy_rate = current_energy_rate(rt, utc);
  s.session = session_view(rt, utc, in.coverage);
  s.timestamp = core::format_rfc3339_with_offset(utc, std::chrono::seconds(0));
  s.driver_state = std::string(driver_state->name());
  s.config_recovery_stage = rt.config_recovery_stage;
  s.restart_required = rt.restart_required;
  s.demo_charger = charger_adapters::family_of(rt.config.charger_integration).simulated;
  put_charger(s, in);
  put_control(s, in);
  put_gx_site(s, rt);
  put_measurements(s, in);
  put_poll_figures(s, rt, now, end_of_poll);
  put_evcs(s, in);
  if (charger_adapters::family_of(rt.config.charger_integration).simulated) apply_demo_overrides(rt, s);
  // Runs after the demo overrides, so it works on the figures a demo charger is meant to show.
  apply_gx_hold(rt, s, now);
  return s;
}

// Without a receiver the snapshot goes back to the caller, who still owns it; once sent, the
// caller gets null.
SharedSnapshot publish_driver_snapshot(runtime::watch::Sender<DriverSnapshot>& sender,
                                       SharedSnapshot snapshot) {
  if (sender.receiver_count() == 0) return snapshot;
  sender.send(std::move(snapshot));
  return nullptr;
}

// Builds before looking for receivers, so the work is done even when nobody listens, and a
// snapshot handed back is dropped here.
void publish_driver_snapshot(DriverRuntime& rt) {
  publish_driver_snapshot(rt.snapshot_tx, std::make_shared<const DriverSnapshot>(build_driver_snapshot(rt)));
}

}  // namespace corvane::driver
