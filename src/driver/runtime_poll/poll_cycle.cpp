/*
 * Carries one poll from the readings passed in to charger writes, session accounting and a
 * published snapshot. plan_poll books the readings and makes the decisions under the lock;
 * poll_steps then lets the lock go around the phase write and the current write, and compares the
 * state revision and the count of arrived commands to see whether the plan still holds. A
 * disturbed poll drops its remaining steps, but its snapshot is still published. Link health and
 * identity are booked before a saved phase verification is restored, because the restore relies on
 * both.
 */
#include "driver/runtime_poll/poll_cycle.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/electrical.hpp"
#include "core/unicode_space.hpp"
#include "driver/background_save.hpp"
#include "driver/evcs_phase/phase_switch.hpp"
#include "driver/evcs_status.hpp"
#include "driver/gx_control.hpp"
#include "driver/runtime.hpp"
#include "driver/runtime_poll/finish.hpp"
#include "driver/runtime_poll/prefetch.hpp"
#include "driver/runtime_poll/session.hpp"
#include "driver/write_back.hpp"
#include "logging/log.hpp"

namespace corvane::driver {

namespace {

using Guard = runtime::MutexLock<DriverRuntime>;
using ports::LinkHealth;
using ports::TelemetryGroup;

// An applied current no larger than this counts as 0 A when a GX phase change waits for the
// current to stop.
constexpr float kCurrentEpsilon = std::numeric_limits<float>::epsilon();
// A lifetime-energy change of this much is broadcast for "state.json".
constexpr double kLifetimeEnergyStep = 1.0;
constexpr std::string_view kNoGxData = "No current GX data";

bool debug_enabled() {
  return logging::enabled(logging::Level::Debug, logging::kStructuredTarget);
}

// Cuts off fractions, so 1.9 ms gives 1. Zero and negative spans give 0, since a negative count
// would turn into a huge unsigned number.
std::uint64_t whole_ms(ports::Duration d) {
  return d > ports::Duration::zero()
             ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())
             : 0;
}

// Codes 1 and 2 mean that a vehicle is connected. A missing code gives false as well, so a caller
// that must tell "no vehicle" from "not known" has to test the code itself.
bool vehicle_status(const std::optional<std::uint32_t>& code) {
  return code && (*code == 1 || *code == 2);
}

bool present_text(const std::optional<std::string>& text) {
  return text && !core::trim_unicode_space(*text).empty();
}

// Phases whose current exceeds 0.1 A or whose power exceeds 25 W.
std::uint8_t loaded_phases(const ports::ChargerTelemetry& t) {
  std::uint8_t n = 0;
  // One of the two tests is enough, and the sign does not matter. Currents of 6, 0.05 and 0 A with
  // powers of 1380, 30 and 0 W give 2, the second phase counting by its power alone. A NaN fails
  // both tests.
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::fabs(t.currents_a[i]) > 0.1 || std::fabs(t.phase_powers_w[i]) > 25.0) ++n;
  }
  return n;
}

// A saved verification is no longer restored, and its trust is unknown.
void reset_verification_restore(DriverRuntime& rt) {
  // Without a saved verification the phase support stays as it is. With one, the record itself is
  // kept and only the trust is withdrawn, so restore_phase_verification can take it up again in a
  // later poll.
  if (!rt.phase_verification) return;
  rt.phase_verification_restored = false;
  rt.phase_support_confirmed = false;
  rt.phase_support = PhaseSupport::Unproven;
}

// --- steps 3 to 7: what the main loop read

void take_telemetry(DriverRuntime& rt, std::optional<ports::ChargerTelemetry> reading) {
  // A poll without a reading drops the old one too. plan_poll sees the empty telemetry and ends
  // the poll, so no decision rests on values from an earlier poll.
  if (!reading) {
    rt.telemetry_validity = {};
    rt.faults_valid_until.reset();
    rt.telemetry.reset();
    clear_charger_fault(rt, {});
    return;
  }
  auto& t = *reading;
  const auto now = rt.now();
  // Every charger's phase powers, whether it sends them or not: the GX
  // reads them beside the total.
  t.derive_phase_powers(now);
  // The deadlines are copied before expire_stale works on the reading, so the record has them as
  // they stood until then.
  rt.telemetry_validity = t.validity;
  rt.faults_valid_until = t.faults_valid_until;
  t.expire_stale(now);
  clear_charger_fault(rt, t.active_faults);
  // Status 0 removes the detail text. With another status, or none, a reading that brings no
  // detail leaves the last text standing.
  if (t.status_code && *t.status_code == 0) {
    rt.status_detail.reset();
  } else if (t.status_detail) {
    rt.status_detail = t.status_detail;
  }
  if (t.is_fresh(TelemetryGroup::Status, now)) rt.charger_answered = true;
  // A count that is not a number or below zero would read as 0 on the GX: the
  // count served stays. Once an orderly stop has saved the count, it stays
  // too, so that the GX never reads more than the next start restores.
  const double kwh = t.energy_kwh;
  // The stop save is asked last, so it is offered nothing but fresh, finite counts that are not
  // negative.
  if (t.is_fresh(TelemetryGroup::Energy, now) && std::isfinite(kwh) && kwh >= 0.0 &&
      (!rt.stop_save || rt.stop_save->offer(kwh))) {
    rt.lifetime_energy_kwh = kwh;
    // Measured from the last count sent, not from the last poll, so small gains add up. After
    // 120.0 was sent, 120.6 is served but not broadcast; 121.0 is broadcast and becomes the new
    // reference. A fall of the same size counts too.
    if (!rt.lifetime_energy_sent || std::fabs(kwh - *rt.lifetime_energy_sent) >= kLifetimeEnergyStep) {
      rt.lifetime_energy_sent = kwh;
      send_driver_event(rt.event_tx, persistence::event::LifetimeEnergy{kwh});
    }
  }
  rt.telemetry = std::move(t);
}

void take_link_health(DriverRuntime& rt, LinkHealth link) {
  rt.adapter_polled = true;
  // An unknown link does not overwrite the last known one, yet below it counts as not healthy: the
  // identity must be read in full again before a saved verification is trusted.
  if (link != LinkHealth::Unknown && link != rt.link_health) rt.link_health = link;
  if (link != LinkHealth::Healthy) {
    rt.identity_complete = false;
    reset_verification_restore(rt);
  }
}

void take_identity(DriverRuntime& rt, const ports::ChargerIdentity& read) {
  // The warning is given once and then held back until reset_charger_records clears the flag after
  // a change of the connection. It compares with the identity of earlier polls, so the new texts
  // may be stored only at the end of this function.
  if (!rt.identity_change_warned) {
    std::vector<std::string> changes;
    if (auto c = compare_identity_field("product", rt.identity.model, read.model))
      changes.push_back(std::move(*c));
    if (auto c = compare_identity_field("firmware", rt.identity.firmware, read.firmware)) {
      changes.push_back(std::move(*c));
    }
    if (auto c = compare_identity_field("serial", rt.identity.serial, read.serial))
      changes.push_back(std::move(*c));
    if (!changes.empty()) {
      logging::log_warn(
          rt.log,
          fmt::format("Charger identity changed across Modbus polls: {}. This can indicate that another or "
                      "older EVSE is answering on the configured charger endpoint, or that the GX/network "
                      "still sees multiple chargers. Verify the configured charger IP, disconnect stale "
                      "charger network links, and check the GX Modbus device list before comparing support "
                      "logs.",
                      fmt::join(changes, ", ")));
      rt.identity_change_warned = true;
    }
  }

  // The same comparison as for the warning, but made in each poll that read an identity: a second
  // change of charger must drop the verification even though its warning is held back.
  auto differs = [](const std::optional<std::string>& stored, const std::optional<std::string>& fresh) {
    return stored && present_text(fresh) &&
           core::trim_unicode_space(*stored) != core::trim_unicode_space(*fresh);
  };
  if (differs(rt.identity.model, read.model) || differs(rt.identity.firmware, read.firmware) ||
      differs(rt.identity.serial, read.serial)) {
    clear_phase_verification(rt, "charger identity changed");
  }

  if (present_text(read.model) && present_text(read.firmware) && present_text(read.serial)) {
    rt.identity_complete = true;
    // Checked even when no field changed during this run, since a saved verification can belong to
    // another charger or installation. If no binding can be formed, the verification stays.
    if (rt.phase_verification) {
      const auto binding = phase_verification_binding(rt, read);
      if (binding && *binding != rt.phase_verification->binding) {
        clear_phase_verification(rt, "saved charger or installation does not match");
      }
    }
  } else {
    rt.identity_complete = false;
    reset_verification_restore(rt);
  }

  bool changed = false;
  // An absent or empty field keeps the stored text, so a partial reading does not erase what is
  // known. The raw texts are compared here, so a change of surrounding blanks is stored although
  // the checks above ignore it.
  auto store = [&](std::optional<std::string>& stored, const std::optional<std::string>& fresh) {
    if (!fresh || fresh->empty() || stored == fresh) return;
    stored = fresh;
    changed = true;
  };
  store(rt.identity.model, read.model);
  store(rt.identity.firmware, read.firmware);
  store(rt.identity.serial, read.serial);
  if (changed && rt.identity.model && rt.identity.firmware && rt.identity.serial) {
    logging::log_info(rt.log, fmt::format("Charger identity: {} {} (S/N: {})", *rt.identity.model,
                                          *rt.identity.firmware, *rt.identity.serial));
  }
}

void restore_phase_verification(DriverRuntime& rt) {
  const auto& t = rt.telemetry;
  // Trust needs a healthy link and a readback of exactly 1 or 3 phases. A readback of 2, or none
  // at all, withdraws it for this poll.
  const bool usable = t && rt.link_health == LinkHealth::Healthy && t->active_phases &&
                      (*t->active_phases == 1 || *t->active_phases == 3);
  if (!usable) {
    reset_verification_restore(rt);
    return;
  }
  if (!rt.identity_complete || !rt.phase_verification) return;
  const auto binding = phase_verification_binding(rt, rt.identity);
  if (!binding || *binding != rt.phase_verification->binding) return;
  // The flag is still set from the previous poll while nothing interrupts the trust, so the line
  // is logged once for each restore.
  if (!rt.phase_verification_restored) {
    logging::log_info(rt.log, "Restored verified 1P/3P switching for the same charger and installation");
  }
  rt.phase_verification_restored = true;
  rt.phase_support_confirmed = true;
  rt.phase_support = PhaseSupport::Proven;
}

// --- step 8: single-phase-only installations

// Gives the phase write to one phase when the settle time is over.
boost::asio::awaitable<std::optional<PhaseWriteRequest>> single_phase_step(DriverRuntime& rt,
                                                                           LinkHealth link) {
  // A link that comes back from unhealthy starts the attempts and timers over. The test needs the
  // link of the previous call, so the new one is stored after it.
  if (link == LinkHealth::Healthy && rt.single_phase.link == LinkHealth::Unhealthy) {
    clear_single_phase_progress(rt);
  }
  rt.single_phase.link = link;
  cancel_phase_switch(rt);

  const auto& t = rt.telemetry;
  // Status and a readback of one phase must come from the same reading. The goal is then reached,
  // and neither a stop nor a phase write follows.
  if (t && link != LinkHealth::Unhealthy && t->status_code && t->active_phases == std::uint8_t{1}) {
    confirm_single_phase(rt);
    co_return std::nullopt;
  }
  rt.single_phase.valid_until.reset();
  release_gx_control(rt);
  // The charger must have taken a 0 A write, and 0 A must still be applied, before a phase write
  // is considered. A failed write leaves the mark false and is repeated in the next poll; clearing
  // the settle time makes the relay delay count from after the stop.
  if (!rt.single_phase.stop_written || rt.applied_current != 0.0f) {
    rt.single_phase.state = SinglePhaseState::WaitingForZero;
    const bool ok = co_await write_and_record_current(rt, 0.0f);
    rt.single_phase.stop_written = ok;
    rt.single_phase.settle_since.reset();
    co_return std::nullopt;
  }
  const auto now = rt.now();
  // A charger that is not provably idle starts the relay delay over, so the delay always covers
  // one unbroken idle stretch.
  if (!t || link == LinkHealth::Unhealthy || !(charger_is_idle(*t) || t->zero_current_idle)) {
    rt.single_phase.state = SinglePhaseState::WaitingForStopped;
    rt.single_phase.settle_since.reset();
  } else if (!(t->active_phases == std::uint8_t{3} && !rt.single_phase.blocked)) {
    // Unless the charger reports three phases and is not blocked, no write is planned and the
    // readback is awaited.
    rt.single_phase.state = SinglePhaseState::WaitingForPhase;
  } else if (!(rt.single_phase.retry_at && now < *rt.single_phase.retry_at)) {
    rt.single_phase.state = SinglePhaseState::Settling;
    if (!rt.single_phase.settle_since) rt.single_phase.settle_since = now;
    const auto delay = std::chrono::seconds(rt.config.evcs.phase_switch.relay_switch_delay_s);
    // With a delay of 10 s and the settle time begun at second 100, the first poll at second 110
    // or later plans the write. The settle time is then cleared, so another attempt has to wait
    // the full delay again.
    if (now - *rt.single_phase.settle_since >= delay) {
      rt.single_phase.state = SinglePhaseState::WaitingForPhase;
      if (rt.single_phase.attempts < std::numeric_limits<std::uint32_t>::max()) ++rt.single_phase.attempts;
      rt.single_phase.settle_since.reset();
      co_return plan_phase_write(rt, 1, kPhaseWriteSinglePhase, 0);
    }
  }
  co_return std::nullopt;
}

// --- steps 10 to 17

boost::asio::awaitable<void> phase_readback(DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  // The caller has checked that the reading carries a phase count.
  const auto reported = *t.active_phases;
  const bool stopped = charger_is_idle(t) || t.zero_current_idle;
  if (note_return_to_one_phase(rt, stopped, reported)) co_return;
  const auto now = rt.now();
  // Shortly after a switch the charger may still report the old count. Until the deadline a
  // difference therefore neither ends GX control nor corrects the applied count.
  const bool settling = rt.switching.settle_deadline && now < *rt.switching.settle_deadline;
  // Outside that time a count other than the applied one means that the GX's current rests on
  // wrong phases, so its control ends and 0 A is written before the count is corrected.
  if (rt.external_control.active() && !settling && one_or_three(rt.applied_phases) &&
      reported != to_count(rt.applied_phases)) {
    release_gx_control(rt);
    co_await write_and_record_current(rt, 0.0f);
  }
  if (settling) co_return;
  if (note_return_to_one_phase(rt, stopped, reported)) co_return;
  if (rt.applied_phases == AppliedPhases::Unknown) {
    logging::log_info(
        rt.log, fmt::format("Phase readback: charger reports {}P; initializing applied_phases", reported));
  } else if (to_count(rt.applied_phases) != reported) {
    logging::log_warn(rt.log,
                      fmt::format("Phase mismatch: driver expected {}P but charger reports {}P; correcting",
                                  to_count(rt.applied_phases), reported));
    clear_phase_verification(rt, "unexpected charger phase readback");
  }
  // The charger's word wins: the driver takes over the reported count, whether it had none before
  // or expected another.
  rt.applied_phases = applied_phases_from_count(reported);
}

// A GX-requested phase change waits for a stopped charger and the relay
// delay; gives the write when it is due.
std::optional<PhaseWriteRequest> gx_phase_change_step(DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  if (!rt.external_control.active() || !rt.gx_phase_change) return std::nullopt;
  auto& change = *rt.gx_phase_change;
  // An applied current, an enabled start or status 2 starts the relay delay over for the next
  // stop.
  if (std::fabs(rt.applied_current) > kCurrentEpsilon || rt.start_stop || t.status_code == std::uint32_t{2}) {
    change.settle_at.reset();
    return std::nullopt;
  }
  if (!(charger_is_idle(t) || t.zero_current_idle)) return std::nullopt;
  const auto now = rt.now();
  // The delay runs from the first idle poll. With 5 s and an idle charger first seen at second 20,
  // the write is due from second 25.
  if (!change.settle_at) change.settle_at = now;
  if (now - *change.settle_at < std::chrono::seconds(rt.config.evcs.phase_switch.relay_switch_delay_s)) {
    return std::nullopt;
  }
  return plan_phase_write(rt, change.target_phases, kPhaseWriteSwitch, 0);
}

void review_cycle(DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  if (!rt.adapter) return;
  const auto& controls = rt.config.controls;
  // Slightly below the minimum, so that rounding does not make a charger at its minimum look
  // stopped: a minimum of 6 A gives 5.95 A. The floor of 0.05 A keeps an applied 0 A from counting
  // as charging when the minimum is 0.
  const float threshold = std::fmax(std::fmax(controls.min_set_current, 0.0f) - 0.05f, 0.05f);
  ports::ChargerCycleSummary summary;
  summary.previous_status_raw = rt.last_status_raw;
  summary.applied_current_a = rt.applied_current;
  summary.charging_expected = rt.start_stop && rt.applied_current >= threshold;
  summary.readback_tolerance_a = controls.update_difference_threshold;
  summary.applied_current_tolerance_a = controls.current_tolerance;
  summary.mode_not_manual = rt.mode != persistence::ChargingMode::Manual;
  auto note = rt.adapter->review_cycle(summary, t);
  if (!note) return;
  if (note->level == ports::ReviewNote::Level::Warning) {
    logging::log_warn(rt.log, note->text);
  } else {
    logging::log_info(rt.log, note->text);
  }
}

void vehicle_state(DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  auto& controller = rt.auto_controller;
  // A known status without a vehicle ends the connection and resets what belonged to it. A missing
  // status says nothing about the vehicle, so the marks and phase counts stay.
  if (t.status_code && !vehicle_status(t.status_code)) {
    controller.reset_for_new_connection();
    rt.overload.reset_for_new_connection();
    rt.operator_stop_mark = false;
    rt.mode_change_mark = false;
    rt.connection_seen = false;
    rt.vehicle_phases = 1;
    rt.vehicle_phases_candidate = 0;
    rt.waiting_since.reset();
    rt.seen_charging = false;
    rt.charged = false;
    return;
  }
  if (vehicle_status(t.status_code)) {
    controller.auto_ready = true;
    if (*t.status_code == 2) controller.grace_until.reset();
  }
  controller.detected_phases = loaded_phases(t);
  if (!vehicle_status(t.status_code)) return;
  if (!rt.connection_seen) {
    // The first poll that sees a vehicle lifts an overload stop left over from before; later polls
    // of the same connection leave it alone.
    rt.connection_seen = true;
    rt.overload.overload_stopped = false;
  }
  // A higher phase count needs two polls in a row. From 1, readings of 3 and 3 give 3, while 3, 2,
  // 3 stays at 1 because each different count becomes a new candidate. While the vehicle stays
  // connected the count is not lowered here.
  const auto detected = controller.detected_phases;
  if (detected <= rt.vehicle_phases) {
    rt.vehicle_phases_candidate = 0;
  } else if (detected == rt.vehicle_phases_candidate) {
    rt.vehicle_phases = detected;
  } else {
    rt.vehicle_phases_candidate = detected;
  }
}

// --- steps 18 and 19

struct AutoInputs {
  double unix_seconds = 0.0;
  BatterySocInput soc;
  float excess_w = 0.0f;
  std::uint64_t pv_excess_ms = 0;
};

BatterySocInput battery_soc(const std::optional<GxSiteSnapshot>& site) {
  BatterySocInput soc;
  // Without a site reading no error is set; the error text is for a site whose data is neither
  // valid nor merely outdated.
  if (!site) return soc;
  if (site->valid_or_outdated()) {
    soc.percent = site->battery_soc_percent;
  } else {
    soc.error = std::string(kNoGxData);
  }
  return soc;
}

std::uint8_t estimate_phases(const DriverRuntime& rt) {
  // A count known to be applied comes first. Where it is not known, a charger that cannot report
  // phases is taken as three-phase, and otherwise the desired count decides.
  if (one_or_three(rt.applied_phases)) return to_count(rt.applied_phases);
  if (driver_capabilities(rt).phase_readback == ports::CapabilitySupport::Unsupported) return 3;
  return rt.desired_phases >= 3 ? 3 : 1;
}

double ev_power(const DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  const auto now = rt.now();
  const auto lag = std::chrono::milliseconds(rt.config.controls.ev_reporting_lag_ms);
  // The charger's power reading trails a change of the set current by the configured lag. A change
  // time later than `now` is treated as lagging too.
  const bool lagging = rt.set_current_changed_at > now || now - rt.set_current_changed_at < lag;
  if (!lagging) return t.power_w;
  const double estimate =
      std::max(static_cast<double>(rt.applied_current) * kNominalPhaseVoltage * estimate_phases(rt), 0.0);
  // During the lag the estimate stands in for the reading if the car is charging or already draws
  // half of it. With an estimate of 4000 W and status 1, a reading of 2500 W gives 4000 W, while
  // 1500 W is taken as it is.
  if (t.status_code == std::uint32_t{2} || t.power_w >= estimate / 2.0) return estimate;
  return t.power_w;
}

SiteValues site_values(const GxSiteSnapshot& s) {
  SiteValues v;
  v.pv_w = s.pv_total_w;
  v.grid_w = s.grid_total_w;
  v.grid_l1_w = s.grid_l1_w;
  v.grid_l2_w = s.grid_l2_w;
  v.grid_l3_w = s.grid_l3_w;
  v.consumption_w = s.consumption_total_w;
  v.consumption_l1_w = s.consumption_l1_w;
  v.consumption_l2_w = s.consumption_l2_w;
  v.consumption_l3_w = s.consumption_l3_w;
  v.battery_soc = s.battery_soc_percent;
  v.battery_power_w = s.battery_power_w;
  v.battery_voltage_v = s.battery_voltage_v;
  v.battery_current_a = s.battery_current_a;
  v.battery_state = s.battery_state;
  v.active_input_source = s.active_input_source;
  v.vebus_state = s.vebus_state;
  return v;
}

AutoInputs auto_inputs(DriverRuntime& rt, const ports::ChargerTelemetry& t,
                       std::optional<GxSiteSnapshot> site) {
  AutoInputs in;
  in.unix_seconds = rt.clock->unix_seconds();
  in.soc = battery_soc(site);

  const auto start = rt.now();
  const double ev = ev_power(rt, t);
  double excess = 0.0;
  if (site && site->valid_or_outdated()) {
    const double pv = site->pv_total_w;
    const double consumption = site->consumption_total_w;
    // The site's consumption is taken to include the car, so the car's power is added back;
    // otherwise its own charging would use up the excess it runs on. PV 5000 W, consumption 4200 W
    // and car 3000 W give 3800 W. A negative result is raised to 0 below.
    excess = pv - consumption + ev;
    if (debug_enabled()) {
      logging::log_debug(
          rt.log, fmt::format("PV excess: {:.0f}W (pv={:.0f}W, cons={:.0f}W, ev={:.0f}W, grid={:.0f}W)",
                              excess, pv, consumption, ev, static_cast<double>(site->grid_total_w)));
    }
    rt.site_values = site_values(*site);
  } else {
    // Unusable site data clears the values instead of leaving those of an earlier poll, and the
    // excess is then 0.
    rt.site_values = SiteValues{};
  }
  rt.site = std::move(site);
  rt.auto_controller.ev_power_w = ev;
  rt.excess_pv_power_w = static_cast<float>(std::max(excess, 0.0));
  in.excess_w = rt.excess_pv_power_w;
  in.pv_excess_ms = whole_ms(rt.now() - start);
  return in;
}

// --- step 21: the current decision

struct Decision {
  std::optional<PlannedCurrentWrite> write;
  EvcsStatus evcs_status = EvcsStatus::Disconnected;
  std::uint64_t compute_ms = 0;
  ports::ChargerTelemetry telemetry;  // the copy the session accounting gets
};

Decision decide(DriverRuntime& rt, const AutoInputs& in, ports::MonoTime now) {
  // Needs a reading in the runtime; plan_poll returns no plan without one.
  const auto& t = *rt.telemetry;
  auto prefetch = prefetch_poll_inputs(rt, now, in.unix_seconds, in.soc, rt.set_current, in.excess_w);
  float current = prefetch.current;
  // In Auto a known status without a vehicle forces 0 A. A missing status does not, and the other
  // modes keep their computed current.
  if (rt.mode == persistence::ChargingMode::Auto && t.status_code && !vehicle_status(t.status_code)) {
    if (current > 0.0f && debug_enabled()) {
      logging::log_debug(rt.log,
                         fmt::format("Ignoring computed current {:.2f} A because charger reports no EV "
                                     "connected",
                                     current));
    }
    current = 0.0f;
  }
  Decision d;
  d.write = plan_current_write(rt, t.setpoint_diagnostics, current, in.excess_w);
  d.evcs_status = evcs_status_code(rt, now, t.status_code.has_value(), t.status_code.value_or(0),
                                   t.awaiting_rfid, prefetch.battery_gate);
  rt.switching.end_shown_write(now);
  d.compute_ms = prefetch.elapsed_ms;
  // A copy, because the session is accounted after the lock was let go, when the runtime may hold
  // other values.
  d.telemetry = t;
  return d;
}

// A planned write carries the revision of the moment the lock is released:
// the cycle's own changes before that point never void it.
void bind_to_present_revision(const DriverRuntime& rt, PhaseWriteRequest& request) {
  request.permit.generation = current_revision(rt);
}

boost::asio::awaitable<void> count_poll(const DriverHandle& handle, ports::MonoTime poll_start) {
  auto rt = co_await handle->lock();
  // Measured from the start of the poll and including the wait for this lock. With an interval of
  // 5000 ms, 5000 is not an overrun and 5001 is.
  const auto duration_ms = whole_ms(rt->now() - poll_start);
  if (rt->poll_count < std::numeric_limits<std::uint64_t>::max()) ++rt->poll_count;
  if (duration_ms > rt->config.poll_interval_ms &&
      rt->overrun_count < std::numeric_limits<std::uint64_t>::max()) {
    ++rt->overrun_count;
  }
}

// --- the lock across a poll

// Runs `work` with the driver lock let go and takes the lock again
// afterwards. `work` is given no runtime: it works on what was copied out
// before, and the runtime is reached again only through `lock`.
template <class Work>
auto without_lock(Guard& lock, const DriverHandle& handle, Work work) -> decltype(work()) {
  // `work` is a parameter by value, so it lives in this coroutine's frame and a coroutine lambda
  // passed in can use its captures until it ends.
  lock.unlock();
  if constexpr (std::is_void_v<typename decltype(work())::value_type>) {
    co_await work();
    lock = co_await handle->lock();
  } else {
    auto result = co_await work();
    lock = co_await handle->lock();
    co_return result;
  }
}

// What the first, locked part of a poll planned.
struct PollPlan {
  AutoInputs inputs;
  Decision decision;
  std::optional<PhaseWriteRequest> phase_write;
  bool gx_phase_write = false;
  std::uint64_t released_at = 0;  // the revision when the lock is let go
};

// Steps 3 to 21 on the locked runtime. Nothing when there is no reading:
// the poll ends there.
boost::asio::awaitable<std::optional<PollPlan>> plan_poll(DriverRuntime& rt, PollInputs& in) {
  rt.poll_started_at = in.poll_start;
  take_telemetry(rt, std::move(in.telemetry));
  take_link_health(rt, in.link_health);
  if (in.identity) take_identity(rt, *in.identity);
  restore_phase_verification(rt);
  logging::log_debug(rt.log, "Starting poll cycle");
  rt.step_timings = std::move(in.step_timings);

  PollPlan plan;
  // Runs before the check for a reading, so that an installation limited to one phase brings its
  // charger to 0 A even when the poll read nothing.
  if (rt.config.controls.single_phase_only) plan.phase_write = co_await single_phase_step(rt, in.link_health);

  if (!rt.telemetry) {
    rt.control_ready = false;
    // The GX may not go on steering a charger that cannot be observed: its control ends and 0 A is
    // written under the lock. Without GX control the applied current is left alone.
    if (rt.external_control.active()) {
      release_gx_control(rt);
      co_await write_and_record_current(rt, 0.0f);
    }
    co_return std::nullopt;
  }

  if (rt.external_control.active() &&
      !(rt.link_health == LinkHealth::Healthy && telemetry_allows_control(rt, *rt.telemetry))) {
    release_gx_control(rt);
    co_await write_and_record_current(rt, 0.0f);
  }
  if (rt.telemetry->active_phases) co_await phase_readback(rt, *rt.telemetry);
  check_external_control_timeout(rt);

  const auto& t = *rt.telemetry;
  // Unlike in vehicle_state, a missing status also sets this peak back to 0.
  if (vehicle_status(t.status_code)) {
    rt.connection_phase_peak = std::max(rt.connection_phase_peak, loaded_phases(t));
  } else {
    rt.connection_phase_peak = 0;
  }
  // One phase write at most leaves a poll. The single-phase step goes first, then a change
  // requested by the GX, then the driver's own switch.
  if (!plan.phase_write) {
    plan.phase_write = gx_phase_change_step(rt, t);
    plan.gx_phase_write = plan.phase_write.has_value();
  }
  if (t.setpoint_diagnostics.any()) {
    rt.measurements.setpoint = t.setpoint_diagnostics;
    rt.setpoint_received_at = rt.clock->now_utc();
  }
  review_cycle(rt, t);
  vehicle_state(rt, t);
  plan.inputs = auto_inputs(rt, t, std::move(in.site));

  // The phase switch, the current and the EVCS status are decided at one
  // instant: read one by one, a settle deadline could pass between them.
  auto now = rt.now();
  if (!plan.phase_write) {
    plan.phase_write = advance_phase_switch(rt, t, now);
    if (!plan.phase_write && !phase_switch_may_run(t)) cancel_phase_switch(rt);
    if (!plan.phase_write) {
      const bool checked = co_await run_idle_phase_check_if_due(rt, *rt.telemetry);
      // The check wrote to the charger meanwhile; no switch is armed then.
      if (checked) now = rt.now();
    }
  }

  plan.decision = decide(rt, plan.inputs, now);
  plan.released_at = current_revision(rt);
  if (plan.phase_write) bind_to_present_revision(rt, *plan.phase_write);
  co_return plan;
}

// Everything of a poll that reached the driver state but its end. Enters and
// leaves with the lock held; lets go of it around the charger writes. After
// such a stretch, a change of the revision by another holder, or a command
// of the GX that arrived meanwhile and waits for the main loop, abandons the
// rest of the poll; a phase write that went out is concluded first all the
// same.
boost::asio::awaitable<void> poll_steps(Guard& lock, PollInputs& in) {
  const auto& handle = in.driver;
  const auto& counter = *in.revision_counter;
  // The shared pointer is copied so that the arrivals can be counted while the lock is let go.
  // They are checked beside the revision because a command still waiting in the queue has not
  // changed the state yet.
  const auto commands = lock->pending_commands;
  auto arrivals = [&] { return commands->arrivals.load(std::memory_order_acquire); };
  std::uint64_t released_arrivals = arrivals();
  auto undisturbed = [&](std::uint64_t value) {
    return counter.load(std::memory_order_acquire) == value && arrivals() == released_arrivals;
  };

  auto plan = co_await plan_poll(*lock, in);
  if (!plan) co_return;
  // Commands that came during planning belong to the new starting count and wait for the main
  // loop; later ones disturb the poll.
  released_arrivals = arrivals();

  if (plan->phase_write) {
    // Shared through the runtime, so that a phase command arriving during the write can find it,
    // wait for it and book its outcome.
    auto running = std::make_shared<PollPhaseWrite>(plan->gx_phase_write);
    lock->poll_phase_write = running;
    auto outcome = co_await without_lock(
        lock, handle, [&]() -> boost::asio::awaitable<std::optional<PhaseWriteOutcome>> {
          // Whatever way this ends, a phase command waiting for it goes on.
          struct Ends {
            PollPhaseWrite& write;
            ~Ends() { write.end(std::nullopt); }
          } ends{*running};
          // From the unlock on, another holder can change the state, so the plan is checked once
          // more right before the charger is written.
          if (!undisturbed(plan->released_at)) co_return std::nullopt;
          auto out = co_await write_phases_to_charger(std::move(*plan->phase_write));
          running->end(out);
          co_return out;
        });
    // Cleared only if it is still this poll's write, so an entry put there by another holder
    // survives.
    if (lock->poll_phase_write == running) lock->poll_phase_write.reset();
    // A phase command waited for the write and booked it.
    if (!outcome || running->concluded()) co_return;
    // A command or a settings change that came during the write does not
    // undo it: the charger has the new count (or refused it), and what the
    // write showed (the phases in force, the proof of a switch, a failure)
    // is booked, or the next poll would take the new count for a mismatch
    // and probe the next switch again. Only the rest of this poll, decided
    // before the change, is dropped.
    const bool changed_meanwhile = !undisturbed(plan->released_at);
    running->conclude(*lock, *outcome, changed_meanwhile);
    if (changed_meanwhile) co_return;
    // The phase count may now differ from the one the first decision used, so current and status
    // are decided again at the present instant.
    plan->decision = decide(*lock, plan->inputs, lock->now());
    // Revision and arrivals are read anew; otherwise what conclude changed would count as a
    // disturbance and the current write would be dropped.
    plan->released_at = current_revision(*lock);
    released_arrivals = arrivals();
  }

  // Copied so that the write can be timed without touching the runtime while the lock is let go.
  const auto clock = lock->clock;
  const auto& write = plan->decision.write;
  std::optional<AppResult<void>> written;
  std::optional<std::uint64_t> write_ms;
  co_await without_lock(lock, handle, [&]() -> boost::asio::awaitable<void> {
    // If nothing was planned or the state has changed, `written` stays empty and nothing is booked
    // below.
    if (!write || !undisturbed(plan->released_at)) co_return;
    const auto write_start = clock->now_monotonic();
    written = co_await perform_planned_write(*write);
    write_ms = whole_ms(clock->now_monotonic() - write_start);
  });
  // Read before the booking, so that the booking's own changes do not count as a disturbance. A
  // write that went out is booked even in a disturbed poll, because the charger has already been
  // given it.
  const bool changed_meanwhile = !undisturbed(plan->released_at);
  if (written) co_await book_planned_write(*lock, write->current, *written);
  if (changed_meanwhile) co_return;
  const auto& decision = plan->decision;
  PollDurations durations{plan->inputs.pv_excess_ms, decision.compute_ms, write_ms};
  // The applied current is read after the booking, so the session sees the result of this poll's
  // write and not the current before it.
  co_await account_charging_session(*lock, decision.evcs_status, decision.telemetry, lock->applied_current,
                                    durations);
}

}  // namespace

std::string_view charger_fault_name(std::uint8_t code) {
  switch (code) {
    case 0:
      return "GroundFault";
    case 1:
      return "WeldedContacts";
    case 2:
      return "ControlPilot";
    case 3:
      return "ResidualCurrent";
    case 4:
      return "UnderVoltage";
    case 5:
      return "OverVoltage";
    case 6:
      return "OverTemperature";
    // Codes above 6 share one name, so codes 7 and 9 together are logged as "Other, Other".
    default:
      return "Other";
  }
}

void clear_charger_fault(DriverRuntime& rt, std::vector<std::uint8_t> codes) {
  // Replaces the whole fault list, an empty one meaning no fault. Sorting and removing repeats
  // makes 4, 2, 4 equal to a stored 2, 4, so the same faults in another order are not logged
  // again.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  if (codes == rt.charger_faults) return;
  if (codes.empty()) {
    logging::log_info(rt.log, "Charger fault cleared");
  } else {
    std::vector<std::string_view> names;
    for (auto c : codes) names.push_back(charger_fault_name(c));
    logging::log_warn(rt.log, fmt::format("Charger reports a fault: [{}]", fmt::join(names, ", ")));
  }
  rt.charger_faults = std::move(codes);
}

std::optional<std::string> compare_identity_field(std::string_view label,
                                                  const std::optional<std::string>& stored,
                                                  const std::optional<std::string>& fresh) {
  // A missing or blank text on either side means "not known" and is no change. Surrounding blanks
  // are ignored.
  if (!stored || !fresh) return std::nullopt;
  const auto a = core::trim_unicode_space(*stored);
  const auto b = core::trim_unicode_space(*fresh);
  if (a.empty() || b.empty() || a == b) return std::nullopt;
  return fmt::format("{} changed from \"{}\" to \"{}\"", label, a, b);
}

bool telemetry_allows_control(const DriverRuntime& rt, const ports::ChargerTelemetry& t) {
  if (!t.status_code) return false;
  // A phase count beside the status is enough. Without one, control is allowed only to a charger
  // known not to report phases; if that support is merely unknown, the answer is no.
  if (t.active_phases) return true;
  const auto caps = driver_capabilities(rt);
  if (caps.phase_readback != ports::CapabilitySupport::Unsupported) return false;
  const auto& required = caps.required_telemetry;
  if (!required.any()) return true;
  std::optional<ports::MonoTime> earliest;
  auto take = [&](bool needed, TelemetryGroup g) {
    if (!needed) return true;
    const auto& v = t.validity_of(g);
    if (!v) return false;
    // The group that lapses first sets the limit: with status valid until second 30, currents
    // until 20 and powers until 40, control is allowed before second 20. A required group without
    // a deadline refuses it outright.
    if (!earliest || *v < *earliest) earliest = *v;
    return true;
  };
  if (!take(required.status, TelemetryGroup::Status) || !take(required.currents, TelemetryGroup::Currents) ||
      !take(required.powers, TelemetryGroup::Powers)) {
    return false;
  }
  return rt.now() < *earliest;
}

bool charger_is_idle(const ports::ChargerTelemetry& t) {
  // Missing data never counts as idle, because phase writes rely on this answer.
  if (!t.per_phase_complete || !t.status_code || *t.status_code == 2) return false;
  // Infinite and NaN values fail, while negative ones pass as no load.
  auto at_most = [](double v, double limit) { return std::isfinite(v) && v <= limit; };
  if (const auto& applied = t.setpoint_diagnostics.actual_applied_current_a;
      applied && !at_most(*applied, 0.1)) {
    return false;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!at_most(t.currents_a[i], 0.1) || !at_most(t.phase_powers_w[i], 25.0)) return false;
  }
  return at_most(t.power_w, 25.0);
}

boost::asio::awaitable<void> run_poll_cycle(PollInputs in) {
  // A command or a web change came in while the main loop was reading.
  if (in.revision_counter->load(std::memory_order_acquire) != in.revision) co_return;
  auto lock = co_await in.driver->lock();
  // Checked again under the lock, since the state can change while this waits for it. A poll
  // dropped here or above writes nothing, publishes no snapshot and is not counted.
  if (current_revision(*lock) != in.revision) co_return;
  co_await poll_steps(lock, in);

  // The end of every poll that reached the driver state.
  finish_poll_cycle(*lock);
  // The pointer is taken while the lock is held, so the files can be written after it is let go
  // without reaching into the runtime. count_poll takes the lock itself, so it must be free by
  // then.
  auto saves = lock->saves;
  lock.unlock();
  co_await count_poll(in.driver, in.poll_start);
  co_await run_saves(std::move(saves));
}

}  // namespace corvane::driver
