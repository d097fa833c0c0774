/*
 * Holds the logic around a charger write and a charger reading, plus the behaviour an adapter
 * inherits when it overrides nothing. A permit records a revision number and compares it with the
 * live counter at each check, so a decision based on older state is refused. The command cell
 * numbers each command, and an outcome must quote that number to be recorded. Telemetry is judged
 * group by group against an instant the caller supplies, and a deadline counts as lapsed the
 * moment it is reached. Only the command cell locks; the other records rely on their caller for
 * exclusive access while they change.
 */
#include "ports/charger.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/electrical.hpp"

namespace corvane::ports {

// ---------------------------------------------------------------------------
// PreparedWrite

PreparedWrite PreparedWrite::bind(std::shared_ptr<const Clock> clock,
                                  std::shared_ptr<const RevisionCounter> live,
                                  std::optional<MonoTime> deadline) {
  PreparedWrite p;
  p.clock = std::move(clock);
  // The counter must be read before the next line moves the pointer away. Without a counter the
  // generation is 0, yet check() still refuses the permit because it tests the pointer first.
  p.generation = live ? live->load(std::memory_order_acquire) : 0;
  p.live_generation = std::move(live);
  p.deadline = deadline;
  return p;
}

// check() refuses a permit with no counter, so this one gets a private counter fixed at 0 instead
// of a null pointer.
PreparedWrite PreparedWrite::standing(std::shared_ptr<const Clock> clock) {
  // A counter of its own, which nothing advances.
  return bind(std::move(clock), std::make_shared<const RevisionCounter>(0));
}

AppError PreparedWrite::expired_error() {
  return AppError::validation("control", "Prepared charger write expired");
}

AppResult<void> PreparedWrite::check() const {
  // Tests for inequality, not order, so any change of the counter voids the permit.
  if (!live_generation || live_generation->load(std::memory_order_acquire) != generation) {
    return Err(expired_error());
  }
  if (!deadline) return {};
  // With a deadline of 100, an instant of 99 passes and 100 fails.
  if (!clock || !(clock->now_monotonic() < *deadline)) return Err(expired_error());
  return {};
}

// Refusals come in a fixed order: an unset instant, then a lapsed reading, then a void permit. For
// a permit ending at 50 and readings valid until 40 and 70, a call at 30 gives a copy ending at
// 40, while a call at 40 is refused as stale. An empty span leaves the deadline as it was. Time is
// read from the clock passed in, but a later check() of the copy uses the permit's own clock.
AppResult<PreparedWrite> PreparedWrite::narrow_to_readings(std::span<const std::optional<MonoTime>> validity,
                                                           const Clock& clk) const {
  auto refuse = [](std::string message) {
    return AppError::charger_io(
        ChargerIoError{ChargerIoClass::NotPermitted, std::nullopt, std::move(message)});
  };
  std::optional<MonoTime> earliest;
  for (const auto& v : validity) {
    if (!v) return Err(refuse("KEBA telemetry is incomplete"));
    if (!earliest || *v < *earliest) earliest = *v;
  }
  // Read once, so the readings and the narrowed deadline are judged at the same instant.
  MonoTime now = clk.now_monotonic();
  if (earliest && !(now < *earliest)) return Err(refuse("KEBA telemetry is stale"));
  std::optional<MonoTime> narrowed = deadline;
  if (earliest && (!narrowed || *earliest < *narrowed)) narrowed = earliest;
  bool live = live_generation && live_generation->load(std::memory_order_acquire) == generation;
  if (!live || (narrowed && !(now < *narrowed))) return Err(expired_error());
  PreparedWrite out = *this;
  out.deadline = narrowed;
  return out;
}

// ---------------------------------------------------------------------------
// Commands

ChargerCommand ChargerCommand::current_limit(float amps) {
  ChargerCommand c;
  c.kind = Kind::CurrentLimit;
  c.amps = amps;
  return c;
}

ChargerCommand ChargerCommand::enable(bool enabled) {
  ChargerCommand c;
  c.kind = Kind::Enabled;
  c.enabled = enabled;
  return c;
}

ChargerCommand ChargerCommand::set_phases(std::uint8_t phases) {
  ChargerCommand c;
  c.kind = Kind::Phases;
  c.phases = phases;
  return c;
}

// Only the field that belongs to the kind is stored; the others come back from unpack() as their
// defaults. For example, set_phases(3) packs to 0x302, enable(true) to 0x101, and
// current_limit(6.0f) to 0x40C0000000000000, whose upper half is the float's bit pattern.
std::uint64_t ChargerCommand::packed() const {
  std::uint64_t word = static_cast<std::uint8_t>(kind);
  switch (kind) {
    case Kind::CurrentLimit:
      word |= static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(amps)) << 32;
      break;
    case Kind::Enabled:
      word |= static_cast<std::uint64_t>(enabled ? 1 : 0) << 8;
      break;
    case Kind::Phases:
      word |= static_cast<std::uint64_t>(phases) << 8;
      break;
  }
  return word;
}

ChargerCommand ChargerCommand::unpack(std::uint64_t word) {
  auto value = static_cast<std::uint8_t>((word >> 8) & 0xff);
  // The case numbers repeat the values of ChargerCommand::Kind and must change together with them.
  // The phase count is passed on without a range check, and any non-zero value byte reads as
  // enabled.
  switch (word & 0xff) {
    case 1:
      return enable(value != 0);
    case 2:
      return set_phases(value);
    default:
      return current_limit(std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32)));
  }
}

std::string_view to_string(ChargerCommand::Kind kind) {
  switch (kind) {
    case ChargerCommand::Kind::CurrentLimit:
      return "current_limit";
    case ChargerCommand::Kind::Enabled:
      return "enabled";
    case ChargerCommand::Kind::Phases:
      return "phases";
  }
  // Reached only by a value outside the enumerators, which unpack() never produces.
  return "current_limit";
}

std::string_view to_string(ChargerCommandState state) {
  switch (state) {
    case ChargerCommandState::Pending:
      return "pending";
    case ChargerCommandState::Accepted:
      return "accepted";
    case ChargerCommandState::Confirmed:
      return "confirmed";
    case ChargerCommandState::Failed:
      return "failed";
  }
  return "pending";
}

nlohmann::json ChargerCommandStatus::to_json() const {
  nlohmann::json cmd = nlohmann::json::object();
  cmd["kind"] = std::string(ports::to_string(command.kind));
  switch (command.kind) {
    case ChargerCommand::Kind::CurrentLimit:
      // JSON has no number for NaN or infinity.
      cmd["value"] = std::isfinite(command.amps) ? nlohmann::json(command.amps) : nlohmann::json(nullptr);
      break;
    case ChargerCommand::Kind::Enabled:
      cmd["value"] = command.enabled;
      break;
    case ChargerCommand::Kind::Phases:
      cmd["value"] = command.phases;
      break;
  }
  nlohmann::json out = nlohmann::json::object();
  out["id"] = generation;
  out["command"] = std::move(cmd);
  out["state"] = std::string(ports::to_string(state));
  out["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return out;
}

// Replaces the previous record whole, including its outcome and error text. The caller keeps the
// returned number and passes it to update().
std::uint64_t ChargerCommandCell::begin(ChargerCommand command) {
  std::lock_guard lk(mu_);
  std::uint64_t next = 1;
  if (record_) {
    // Adding one at the maximum would wrap the unsigned number to 0.
    next = record_->generation == std::numeric_limits<std::uint64_t>::max() ? record_->generation
                                                                            : record_->generation + 1;
  }
  record_ = ChargerCommandStatus{command, next, ChargerCommandState::Pending, std::nullopt};
  return next;
}

void ChargerCommandCell::update(std::uint64_t generation, ChargerCommandState state,
                                std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  // If command 2 has begun when the outcome of command 1 arrives, the numbers differ and the
  // record of command 2 stays untouched.
  if (!record_ || record_->generation != generation) return;
  // No order of states is enforced: the latest matching call wins, and leaving out the error
  // clears an earlier one.
  record_->state = state;
  record_->error = std::move(error);
}

std::optional<ChargerCommandStatus> ChargerCommandCell::snapshot() const {
  std::lock_guard lk(mu_);
  return record_;
}

// ---------------------------------------------------------------------------
// Capabilities

std::string_view to_string(CapabilitySupport support) {
  // Switching on the number lets an out-of-range value fall to the default and read as unknown.
  switch (static_cast<std::uint8_t>(support)) {
    case 0:
      return "supported";
    case 1:
      return "unsupported";
    default:
      return "unknown";
  }
}

namespace {

nlohmann::ordered_json finite_or_null(float v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json ChargerCapabilities::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["current_limit"] = std::string(ports::to_string(current_limit));
  out["charging_enabled"] = std::string(ports::to_string(charging_enabled));
  out["phase_switching"] = std::string(ports::to_string(phase_switching));
  if (current_range) {
    nlohmann::ordered_json range = nlohmann::ordered_json::object();
    range["min_a"] = finite_or_null(current_range->min_a);
    range["max_a"] = finite_or_null(current_range->max_a);
    range["step_a"] = finite_or_null(current_range->step_a);
    out["current_range"] = std::move(range);
  } else {
    out["current_range"] = nullptr;
  }
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  req["status"] = required_telemetry.status;
  req["currents"] = required_telemetry.currents;
  req["powers"] = required_telemetry.powers;
  out["required_telemetry"] = std::move(req);
  out["phase_switch_guidance"] = phase_switch_guidance ? nlohmann::ordered_json(*phase_switch_guidance)
                                                       : nlohmann::ordered_json(nullptr);
  return out;
}

// ---------------------------------------------------------------------------
// Telemetry

bool SetpointDiagnostics::any() const {
  // Each operand is an optional tested for presence, so charging_allowed holding false or a
  // current of 0 still counts.
  return actual_applied_current_a || requested_current_a || safe_current_a || valid_time_s ||
         charging_allowed || setpoint_accounted;
}

TelemetryCoverage TelemetryCoverage::from_flags(const std::array<bool, kTelemetryGroupCount>& f) {
  // Filled by position: the members of TelemetryCoverage must stay in the order of TelemetryGroup,
  // or flags would silently land under the wrong name.
  return TelemetryCoverage{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
}

nlohmann::ordered_json TelemetryCoverage::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["voltages"] = voltages;
  out["currents"] = currents;
  out["powers"] = powers;
  out["phase_powers"] = phase_powers;
  out["energy"] = energy;
  out["status"] = status;
  out["phases"] = phases;
  out["setpoint"] = setpoint;
  return out;
}

bool ChargerTelemetry::is_fresh(TelemetryGroup g, MonoTime now) const {
  const auto& v = validity_of(g);
  return v && now < *v;
}

// Validity instants are left in place, so repeating the call at the same instant changes nothing
// more.
void ChargerTelemetry::expire_stale(MonoTime now) {
  if (!is_fresh(TelemetryGroup::Status, now)) {
    status_code.reset();
    status_raw.reset();
    status_detail.reset();
    awaiting_rfid = false;
    card_id.reset();
  }
  if (!is_fresh(TelemetryGroup::Phases, now)) active_phases.reset();
  if (!is_fresh(TelemetryGroup::Setpoint, now)) setpoint_diagnostics = SetpointDiagnostics{};
  // Faults have their own instant outside the validity set; when it is unset the list is cleared.
  if (!faults_valid_until || !(now < *faults_valid_until)) active_faults.clear();
  // These two flags can only drop from true to false here. Once dropped, they need a new reading
  // to set them again.
  per_phase_complete =
      per_phase_complete && is_fresh(TelemetryGroup::Currents, now) && is_fresh(TelemetryGroup::Powers, now);
  zero_current_idle = zero_current_idle && is_fresh(TelemetryGroup::Currents, now) &&
                      is_fresh(TelemetryGroup::Status, now) && is_fresh(TelemetryGroup::Setpoint, now);
}

void ChargerTelemetry::derive_phase_powers(MonoTime now) {
  // Derived powers count as fresh as well, so a second call before they lapse does not recompute
  // them, even if the currents have changed.
  if (is_fresh(TelemetryGroup::PhasePowers, now) || !is_fresh(TelemetryGroup::Currents, now)) return;
  const bool measured = is_fresh(TelemetryGroup::Voltages, now);
  for (std::size_t i = 0; i < 3; ++i) {
    // The nominal voltage replaces all three phases together, since voltages are fresh or stale as
    // one group.
    phase_powers_w[i] = phase_power_from(measured ? voltages_v[i] : kNominalPhaseVoltage, currents_a[i]);
  }
  // The dereferences rely on the freshness tests above, which imply a set instant. With currents
  // valid until 50 and voltages until 40, the powers last until 40; if the voltages were already
  // stale, they last until 50.
  auto until = *validity_of(TelemetryGroup::Currents);
  if (measured) until = std::min(until, *validity_of(TelemetryGroup::Voltages));
  validity_of(TelemetryGroup::PhasePowers) = until;
}

double phase_power_from(double volts, double amps) {
  // For example, 229 V at 6.5 A is 1488.5 W and gives 1489.
  return std::round(volts * amps);
}

TelemetryCoverage ChargerTelemetry::coverage(MonoTime now) const {
  return TelemetryCoverage::from_flags(deadlines_pending(validity, now));
}

nlohmann::ordered_json ConfigWarning::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code;
  out["title"] = title;
  out["detail"] = detail;
  return out;
}

// ---------------------------------------------------------------------------
// Port defaults

boost::asio::awaitable<AppResult<void>> ChargerPort::initialize() {
  co_return AppResult<void>{};
}

bool ChargerPort::needs_setpoint_refresh(const SetpointDiagnostics&, std::uint64_t) {
  return false;
}

std::optional<ReviewNote> ChargerPort::review_cycle(const ChargerCycleSummary&, const ChargerTelemetry&) {
  return std::nullopt;
}

void ChargerPort::reset_cycle_review() {}

std::vector<ConfigWarning> ChargerPort::config_warnings(std::uint32_t) {
  return {};
}

std::optional<MonoTime> ChargerPort::resume_not_before() {
  return std::nullopt;
}

bool ChargerPort::reverts_to_one_phase_when_stopped() {
  return false;
}

// The limit goes out before the enable, so charging is not started under the previous limit. The
// two writes are not atomic: if the enable fails, the new limit has already been written.
boost::asio::awaitable<AppResult<void>> ChargerPort::set_enabled_with_current(bool enabled,
                                                                              PreparedWrite permit,
                                                                              float amps) {
  if (enabled) {
    // The permit is copied here because the enable below needs it too. Each write can therefore
    // check it afresh, and a revision change between them can still void the second.
    auto r = co_await set_current(permit, amps);
    if (!r) co_return r;
    co_return co_await set_enabled(true, std::move(permit));
  }
  co_return co_await set_enabled(false, std::move(permit));
}

boost::asio::awaitable<AppResult<void>> ChargerPort::hand_back_control() {
  co_return AppResult<void>{};
}

bool ChargerPort::credentials_refused() {
  return false;
}

std::optional<ResumeWait> ChargerPort::resume_wait() {
  return std::nullopt;
}

boost::asio::awaitable<void> ChargerPort::take_over(ChargerPort&) {
  // The co_return makes this body a coroutine, which is what gives the caller an awaitable.
  co_return;
}

std::optional<float> ChargerPort::own_max_current() {
  return std::nullopt;
}

AccessRefusal ChargerPort::access_refusal() {
  // The call is virtual, so an adapter that overrides only credentials_refused() already reports
  // SignIn here. The values ApiClosed and NoSuchCharger need an override of this method.
  return credentials_refused() ? AccessRefusal::SignIn : AccessRefusal::None;
}

}  // namespace corvane::ports
