/*
 * A charger for tests that answers from fields the test sets and remembers what it was asked to
 * do. Current, enable and phase writes all go through attempt(), which checks the permit, applies
 * a scripted failure, and stores both the write and the command state. Without a vehicle, reads
 * return the telemetry as the test left it. With one, each telemetry read is worked out from the
 * writes sent so far, and phase writes change the vehicle's phase count.
 */
#include "support/fake_charger.hpp"

namespace corvane::testing {

using ports::CapabilitySupport;

ports::ChargerCapabilities open_capabilities() {
  ports::ChargerCapabilities c;
  c.current_limit = CapabilitySupport::Supported;
  c.charging_enabled = CapabilitySupport::Supported;
  c.phase_switching = CapabilitySupport::Supported;
  c.lifetime_energy = CapabilitySupport::Supported;
  c.phase_readback = CapabilitySupport::Supported;
  return c;
}

FakeCharger::FakeCharger(std::shared_ptr<const ports::Clock> clock)
    : caps(open_capabilities()), clock_(std::move(clock)) {}

// `writes` also holds refused and failed attempts; this leaves those out and keeps the order.
std::vector<FakeCharger::Write> FakeCharger::sent_writes() const {
  std::vector<Write> out;
  for (const auto& w : writes) {
    if (w.sent) out.push_back(w);
  }
  return out;
}

std::vector<float> FakeCharger::sent_currents() const {
  std::vector<float> out;
  for (const auto& w : writes) {
    if (w.sent && w.kind == Write::Kind::Current) out.push_back(w.amps);
  }
  return out;
}

// The end of validity is counted from the monotonic clock, so the telemetry goes stale once that
// clock passes valid_for. Measured values are left as they are.
void FakeCharger::set_fresh_telemetry(std::uint32_t status_code, std::chrono::nanoseconds valid_for) {
  const auto until = clock_->now_monotonic() + valid_for;
  for (auto& v : telemetry.validity) v = until;
  telemetry.faults_valid_until = until;
  telemetry.status_code = status_code;
}

boost::asio::awaitable<AppResult<void>> FakeCharger::initialize() {
  // Counted before the scripted error, so failed attempts are included.
  ++initialize_calls;
  if (initialize_error) co_return Err(*initialize_error);
  co_return AppResult<void>{};
}

bool FakeCharger::needs_setpoint_refresh(const ports::SetpointDiagnostics&, std::uint64_t) {
  return refresh_setpoint;
}

std::optional<ports::ReviewNote> FakeCharger::review_cycle(const ports::ChargerCycleSummary&,
                                                           const ports::ChargerTelemetry&) {
  return review_note;
}

void FakeCharger::reset_cycle_review() {
  ++review_resets;
}

std::vector<ports::ConfigWarning> FakeCharger::config_warnings(std::uint32_t) {
  return warnings;
}

std::optional<ports::MonoTime> FakeCharger::resume_not_before() {
  return resume_at;
}

boost::asio::awaitable<void> FakeCharger::take_over(ports::ChargerPort& previous) {
  // Only the address is kept and nothing is called on the previous charger, so the pointer is good
  // only while that object lives.
  taken_over_from = &previous;
  co_return;
}

ports::ChargerCapabilities FakeCharger::capabilities() {
  return caps;
}

std::optional<ports::ChargerCommandStatus> FakeCharger::last_command() {
  return cell_.snapshot();
}

ports::LinkHealth FakeCharger::link_healthy() {
  return link;
}

// Replays the whole list of writes on each read, so the simulated state depends on nothing but
// what was sent and the vehicle's phase count.
void FakeCharger::follow_vehicle() {
  float amps = 0.0f;
  for (const auto& w : writes) {
    if (!w.sent) continue;
    if (w.kind == Write::Kind::Current) amps = w.amps;
    // Switching off forgets the current, and switching on does not restore it: 16 A, off, on
    // leaves 0 A until the next current write.
    if (w.kind == Write::Kind::Enabled && !w.enabled) amps = 0.0f;
  }
  // 6 A is the lowest current at which the vehicle charges; anything below counts as idle.
  const bool charging = amps >= 6.0f;
  set_fresh_telemetry(charging ? 2 : 1);
  auto& t = telemetry;
  t.status_raw = charging ? "C2" : "B2";
  t.active_phases = vehicle->phases;
  t.per_phase_complete = true;
  t.zero_current_idle = !charging;
  t.power_w = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    // The load sits on the first phases: 16 A on one phase gives 3680 W there and 0 W on the
    // others, and on three phases 11040 W in total.
    const bool loaded = charging && i < vehicle->phases;
    t.voltages_v[i] = 230.0;
    t.currents_a[i] = loaded ? amps : 0.0;
    t.phase_powers_w[i] = loaded ? amps * 230.0 : 0.0;
    t.power_w += t.phase_powers_w[i];
  }
  t.setpoint_diagnostics.actual_applied_current_a = charging ? amps : 0.0;
}

boost::asio::awaitable<ports::ChargerTelemetry> FakeCharger::read_telemetry() {
  ++telemetry_reads;
  if (vehicle) follow_vehicle();
  // Runs after the vehicle's values are filled in and before the return, so a test can still
  // change what this read delivers.
  if (on_read_telemetry) on_read_telemetry();
  co_return telemetry;
}

boost::asio::awaitable<ports::ChargerIdentity> FakeCharger::read_identity() {
  ++identity_reads;
  co_return identity;
}

boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> FakeCharger::read_phases() {
  ++phase_read_count;
  // Queued answers come first and are used up one per read; after them the scripted error applies,
  // and last the fixed value.
  if (!phase_reads.empty()) {
    auto answer = std::move(phase_reads.front());
    phase_reads.pop_front();
    co_return answer;
  }
  if (read_phases_error) co_return Err(*read_phases_error);
  co_return phase_readback;
}

bool FakeCharger::reverts_to_one_phase_when_stopped() {
  return reverts_to_one_phase;
}

boost::asio::awaitable<AppResult<void>> FakeCharger::hand_back_control() {
  ++hand_backs;
  if (hand_back_error) co_return Err(*hand_back_error);
  co_return AppResult<void>{};
}

AppResult<void> FakeCharger::attempt(Write w, ports::ChargerCommand command,
                                     const std::optional<AppError>& failure) {
  // The command begins before the permit is checked, so last_command() shows a refused write as
  // Failed too.
  auto generation = cell_.begin(command);
  auto permitted = w.permit.check();
  // A refused permit takes precedence over a scripted failure. In both cases the write is stored
  // with `sent` unset.
  if (!permitted) {
    cell_.update(generation, ports::ChargerCommandState::Failed, permitted.error().to_string());
    writes.push_back(std::move(w));
    return Err(permitted.error());
  }
  if (failure) {
    cell_.update(generation, ports::ChargerCommandState::Failed, failure->to_string());
    writes.push_back(std::move(w));
    return Err(*failure);
  }
  // Has to be set before the write is moved into the list, as the sent_ methods and the vehicle
  // look only at this flag.
  w.sent = true;
  cell_.update(generation, ports::ChargerCommandState::Accepted);
  writes.push_back(std::move(w));
  return {};
}

boost::asio::awaitable<AppResult<void>> FakeCharger::set_current(ports::PreparedWrite permit, float amps) {
  Write w;
  w.kind = Write::Kind::Current;
  w.amps = amps;
  w.permit = std::move(permit);
  co_return attempt(std::move(w), ports::ChargerCommand::current_limit(amps), current_error);
}

boost::asio::awaitable<AppResult<void>> FakeCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  Write w;
  w.kind = Write::Kind::Enabled;
  w.enabled = enabled;
  w.permit = std::move(permit);
  co_return attempt(std::move(w), ports::ChargerCommand::enable(enabled), enabled_error);
}

boost::asio::awaitable<ports::PhaseWriteReport> FakeCharger::set_phases(std::uint8_t phases,
                                                                        ports::PreparedWrite permit) {
  Write w;
  w.kind = Write::Kind::Phases;
  w.phases = phases;
  w.permit = std::move(permit);
  // No failure is passed in, so only the permit can stop a phase write here; other bad outcomes
  // are scripted through the reports.
  auto r = attempt(std::move(w), ports::ChargerCommand::set_phases(phases), std::nullopt);
  if (!r) {
    ports::PhaseWriteReport refused;
    refused.write_error = r.error().to_string();
    co_return refused;
  }
  // By now the write is stored as sent and the command as Accepted, whatever the report says.
  if (!phase_reports.empty()) {
    // A scripted answer; with a vehicle, the count it reports is the one
    // the charger uses from now on.
    auto report = std::move(phase_reports.front());
    phase_reports.pop_front();
    if (vehicle && report.reported_phases) vehicle->phases = *report.reported_phases;
    co_return report;
  }
  if (vehicle) {
    ports::PhaseWriteReport report;
    report.write_succeeded = true;
    report.switch_applied = true;
    report.verified = true;
    report.reported_phases = phases;
    // The next telemetry read spreads the load over the new number of phases.
    vehicle->phases = phases;
    co_return report;
  }
  co_return phase_report;
}

}  // namespace corvane::testing
