/*
 * Turns current and on/off commands into Alfen set-point writes, each bounded by
 * status_bounded_permit before the engine sends it. write_lock_ orders whole commands and is taken
 * before io_, which guards the set-point, status and permit shared with the heartbeat task.
 * initialize starts that task and probes the charger. review_mu_ separately guards the poll-side
 * state: needs_setpoint_refresh records the longest validity seen, config_warnings uses it, and
 * review_cycle tracks mismatches.
 */
#include "charger_adapters/alfen/adapter.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "charger_adapters/register_engine/alfen_setpoint_block.hpp"
#include "core/ascii_text.hpp"

namespace corvane::charger_adapters {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kAmpsConfigRegister = 1210;

AppError not_permitted(std::string message) {
  return AppError::charger_io(ChargerIoError{ChargerIoClass::NotPermitted, std::nullopt, std::move(message)});
}

bool is_not_permitted(const AppError& e) {
  const auto* io = e.charger_io_error();
  return io && io->cls == ChargerIoClass::NotPermitted;
}

std::string amps_or_dash(const std::optional<double>& v) {
  return v ? fmt::format("{:.2f}A", *v) : "-";
}

std::string text_or_dash(const std::optional<std::string>& v) {
  if (!v) return "-";
  auto t = trim_ascii_space(*v);
  return t.empty() ? std::string("-") : std::string(t);
}

// A missing reading prints as "-", which keeps an unreported setpoint_accounted apart from a false
// one.
std::string review_detail(const ports::ChargerCycleSummary& summary,
                          const ports::ChargerTelemetry& telemetry) {
  const auto& d = telemetry.setpoint_diagnostics;
  return fmt::format(
      "sent={:.2f}A readback={} actual={} validity={} safe={} accounted={} raw_status={} "
      "previous_raw_status={}",
      static_cast<double>(summary.applied_current_a), amps_or_dash(d.requested_current_a),
      amps_or_dash(d.actual_applied_current_a),
      d.valid_time_s ? fmt::format("{}s", *d.valid_time_s) : std::string("-"), amps_or_dash(d.safe_current_a),
      d.setpoint_accounted ? (*d.setpoint_accounted ? "true" : "false") : "-",
      text_or_dash(telemetry.status_raw), text_or_dash(summary.previous_status_raw));
}

}  // namespace

// Works on a copy, so the caller's permit keeps its own deadline. Writes of 0 A pass require_fresh
// as false, so a stop does not depend on the status.
AppResult<ports::PreparedWrite> status_bounded_permit(const ports::PreparedWrite& permit, bool require_fresh,
                                                      const AlfenStatusValidity& status,
                                                      const ports::Clock& clock) {
  ports::PreparedWrite derived = permit;
  const auto now = clock.now_monotonic();
  if (require_fresh) {
    switch (status.kind) {
      case AlfenStatusValidity::Kind::Faulted:
        return Err(not_permitted("Alfen status is faulted or unavailable"));
      case AlfenStatusValidity::Kind::Until:
        if (now >= status.until) return Err(not_permitted("Alfen status is stale"));
        // The earlier instant wins: with 40 s left on the permit and 12 s on the status, the
        // derived deadline is 12 s away.
        derived.deadline = permit.deadline ? std::min(*permit.deadline, status.until) : status.until;
        break;
      case AlfenStatusValidity::Kind::Unknown:
        break;
    }
  }
  // This applies to 0 A too. The live counter must equal the permit's generation, so 7 against a
  // live 8 is refused, as is a permit without a counter.
  const bool superseded = !derived.live_generation || derived.live_generation->load() != derived.generation;
  if (superseded || (derived.deadline && now >= *derived.deadline)) {
    return Err(not_permitted(ports::PreparedWrite::expired_error().to_string()));
  }
  return derived;
}

ports::SharedChargerPort AlfenCharger::create(std::shared_ptr<SharedRegisterTransport> transport,
                                              ChargerProfile profile,
                                              std::shared_ptr<const ports::Clock> clock,
                                              std::shared_ptr<ports::Timer> timer) {
  const DataPoint& amps = profile.point(Point::AmpsConfig);
  if (profile.id == kAlfenProfileId && amps.address == kAmpsConfigRegister && amps.count == 2 &&
      amps.value_type == ValueType::F32) {
    // amps may refer into profile, so its unit id is read before profile is moved into the engine.
    auto extension = std::make_shared<AlfenSetpointExtension>(amps.unit_id);
    auto engine =
        std::make_shared<RegisterIoAdapter>(std::move(profile), std::move(transport), clock, extension);
    return std::make_shared<AlfenCharger>(std::move(engine), std::move(clock), std::move(timer));
  }
  return std::make_shared<RegisterIoAdapter>(std::move(profile), std::move(transport), std::move(clock));
}

// The counter starts at 0, the generation start_heartbeat puts in its permit, so that permit holds
// until the counter moves.
AlfenCharger::AlfenCharger(std::shared_ptr<RegisterIoAdapter> engine,
                           std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer)
    : engine_(std::move(engine)),
      io_(std::make_shared<runtime::Mutex<AlfenIoState>>()),
      adapter_generation_(std::make_shared<ports::RevisionCounter>(0)),
      clock_(std::move(clock)),
      timer_(timer ? std::move(timer) : ports::SystemClock::shared()) {}

AlfenCharger::~AlfenCharger() {
  // Voids the permit before the abort; the counter is shared and outlives this object.
  adapter_generation_->fetch_add(1);
  heartbeat_.abort();
}

asio::awaitable<AppResult<void>> AlfenCharger::hand_back_control() {
  // Under the lock no heartbeat turn is writing; the voided own permit
  // keeps any later turn from writing, and the task ends.
  auto io = co_await io_->lock();
  adapter_generation_->fetch_add(1);
  io->heartbeat_permit.reset();
  heartbeat_.abort();
  co_return AppResult<void>{};
}

std::uint8_t AlfenCharger::socket_unit() const {
  return engine_->profile().point(Point::AmpsConfig).unit_id;
}

// The once flag keeps a retried initialize from spawning a second task. It is not reset, so a
// heartbeat ended by hand_back_control is not started again.
void AlfenCharger::start_heartbeat(const asio::any_io_executor& executor) {
  std::call_once(heartbeat_started_, [&] {
    ports::PreparedWrite own{clock_, 0, adapter_generation_, std::nullopt};
    heartbeat_ = runtime::spawn(runtime::base_executor(executor),
                                alfen_heartbeat_task(engine_, io_, std::move(own), clock_, timer_));
  });
}

asio::awaitable<AppResult<void>> AlfenCharger::initialize() {
  co_return co_await initialize_steps();
}

asio::awaitable<AppResult<void>> AlfenCharger::initialize_steps() {
  // Held across the probe, so a second caller waits and then finds initialized set. A failed probe
  // leaves it false, and the next call probes again.
  auto io = co_await io_->lock();
  if (io->initialized) co_return AppResult<void>{};
  start_heartbeat(co_await asio::this_coro::executor);
  // The three phase voltages prove that the charger answers.
  auto words = co_await engine_->transport()->read_locked(socket_unit(), 306, 6);
  if (!words) co_return Err(std::move(words).error());
  if (words->size() != 6) {
    co_return Err(AppError::charger_io(
        ChargerIoError{ChargerIoClass::InvalidResponse, std::nullopt, "Incomplete Alfen register value"}));
  }
  io->initialized = true;
  co_return AppResult<void>{};
}

// Asks for a new set-point once the remaining validity falls to a threshold: half the longest
// validity seen, or two poll intervals if longer, but at most one second below that longest
// validity. With 60 s seen and a 2 s poll, c is 4, b 30 and a 59, so it asks from 30 s down; a 40
// s poll gives c = 80 and the threshold 59.
bool AlfenCharger::needs_setpoint_refresh(const ports::SetpointDiagnostics& diagnostics,
                                          std::uint64_t poll_interval_ms) {
  std::lock_guard lk(review_mu_);
  const auto& v = diagnostics.valid_time_s;
  if (!v) return false;
  if (*v == 0) return true;
  // The reading is the time remaining, so the largest one seen serves as the full validity.
  review_.observed_validity_s = std::max(review_.observed_validity_s.value_or(0), *v);
  const std::uint64_t m = *review_.observed_validity_s;
  // Capped because a wrapped product would be small and shrink the margin.
  const std::uint64_t twice = poll_interval_ms > std::numeric_limits<std::uint64_t>::max() / 2
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : poll_interval_ms * 2;
  // Rounds up to whole seconds: a 1250 ms poll doubles to 2500 ms and gives 3.
  const std::uint64_t c = std::max<std::uint64_t>(twice / 1000 + (twice % 1000 != 0 ? 1 : 0), 1);
  const std::uint64_t b = std::max({c, m / 2, std::uint64_t{1}});
  const std::uint64_t a = std::max<std::uint64_t>(m - 1, 1);
  return *v <= std::min(a, b);
}

// Compares the sent current with the readback and, if they agree, the readback with the applied
// current. The last result is remembered: with 10 A sent, 6 A read back and 0.5 A tolerance, the
// first poll warns, an identical one is silent, and a matching readback gives the cleared note.
std::optional<ports::ReviewNote> AlfenCharger::review_cycle(const ports::ChargerCycleSummary& summary,
                                                            const ports::ChargerTelemetry& telemetry) {
  std::lock_guard lk(review_mu_);
  const auto& d = telemetry.setpoint_diagnostics;
  // With nothing to compare, an open mismatch is dropped without a cleared note, and the next one
  // warns afresh.
  if (!summary.charging_expected || !d.requested_current_a) {
    review_.mismatch = 2;
    return std::nullopt;
  }
  const double sent = summary.applied_current_a;
  std::optional<std::uint8_t> kind;
  bool applied_check_ran = false;
  if (std::abs(*d.requested_current_a - sent) > static_cast<double>(summary.readback_tolerance_a)) {
    kind = 0;
  } else if (d.actual_applied_current_a) {
    auto in_state_c = [](const std::optional<std::string>& s) {
      if (!s) return false;
      auto t = trim_ascii_space(*s);
      return t == "C1" || t == "C2";
    };
    // Outside C1 and C2, in both this and the previous status, a difference in applied current is
    // not judged.
    if (in_state_c(telemetry.status_raw) || in_state_c(summary.previous_status_raw)) {
      applied_check_ran = true;
      if (std::abs(*d.actual_applied_current_a - *d.requested_current_a) >
          static_cast<double>(summary.applied_current_tolerance_a)) {
        kind = 1;
      }
    }
  }
  if (kind) {
    if (review_.mismatch == *kind) return std::nullopt;
    review_.mismatch = *kind;
    return ports::ReviewNote{
        ports::ReviewNote::Level::Warning,
        fmt::format("Alfen EMS {} mismatch: {}", *kind == 0 ? "setpoint readback" : "applied-current",
                    review_detail(summary, telemetry))};
  }
  const std::uint8_t previous = review_.mismatch;
  review_.mismatch = 2;
  // An applied-current mismatch is reported as cleared only if that comparison ran again and
  // passed; otherwise it is dropped silently.
  if (previous == 0 || (previous == 1 && applied_check_ran)) {
    return ports::ReviewNote{
        ports::ReviewNote::Level::Info,
        fmt::format("Alfen EMS current mismatch cleared: {}", review_detail(summary, telemetry))};
  }
  return std::nullopt;
}

void AlfenCharger::reset_cycle_review() {
  // The observed validity is kept, since it describes the charger and not a single mismatch.
  std::lock_guard lk(review_mu_);
  review_.mismatch = 2;
}

std::vector<ports::ConfigWarning> AlfenCharger::config_warnings(std::uint32_t update_interval_ms) {
  std::lock_guard lk(review_mu_);
  const auto& m = review_.observed_validity_s;
  if (!m || *m == 0 || update_interval_ms == 0) return {};
  // The limit is 80 % of the validity: with 60 s observed, 48000 ms warns and 47999 ms does not.
  // The 64-bit product cannot wrap.
  if (std::uint64_t{update_interval_ms} < std::uint64_t{800} * *m) return {};
  return {ports::ConfigWarning{
      "alfen_validity_current_update_interval_tight", "Current update interval is close to Alfen validity",
      fmt::format(
          "Observed Alfen EMS validity is {} s; current update interval is {} ms. Corvane will reassert "
          "before expiry when diagnostics are available, but this margin is tight. Check the charger TCP/IP "
          "EMS validity time or lower the current update interval.",
          *m, update_interval_ms)}};
}

ports::ChargerCapabilities AlfenCharger::capabilities() {
  ports::ChargerCapabilities c;
  c.current_limit = ports::CapabilitySupport::Supported;
  c.charging_enabled = ports::CapabilitySupport::Supported;
  c.phase_switching = ports::CapabilitySupport::Unknown;
  c.required_telemetry = ports::RequiredTelemetry{true, false, false};
  c.lifetime_energy = ports::CapabilitySupport::Supported;
  c.phase_readback = ports::CapabilitySupport::Supported;
  c.phase_switch_guidance =
      "In Alfen Service Installer, enable \"Allow 1- and 3-phased charging\" if the installation supports "
      "it.";
  return c;
}

std::optional<ports::ChargerCommandStatus> AlfenCharger::last_command() {
  return engine_->last_command();
}

ports::LinkHealth AlfenCharger::link_healthy() {
  return engine_->link_healthy();
}

asio::awaitable<ports::ChargerIdentity> AlfenCharger::read_identity() {
  co_return co_await engine_->read_identity();
}

asio::awaitable<AppResult<std::optional<std::uint8_t>>> AlfenCharger::read_phases() {
  co_return co_await engine_->read_phases();
}

// Goes to the engine with the caller's permit unchanged; the status bound concerns set-points.
asio::awaitable<ports::PhaseWriteReport> AlfenCharger::set_phases(std::uint8_t phases,
                                                                  ports::PreparedWrite permit) {
  co_return co_await engine_->set_phases(phases, std::move(permit));
}

// The caller holds write_lock_. io_ stays held until the engine answers, and setpoint_a changes
// only after a successful write.
asio::awaitable<AppResult<void>> AlfenCharger::write_current(const ports::PreparedWrite& permit, float amps) {
  auto io = co_await io_->lock();
  auto derived = status_bounded_permit(permit, amps > 0.0f, io->status_valid_until, *clock_);
  if (!derived) co_return Err(std::move(derived).error());
  // Dropped before the write, so a failed 0 A write leaves no permit for repeating the old
  // current.
  if (amps == 0.0f) io->heartbeat_permit.reset();
  auto written = co_await engine_->set_current(std::move(*derived), amps);
  if (!written) co_return written;
  io->setpoint_a = amps;
  if (amps > 0.0f) {
    // Keeps the caller's permit, because the derived one may end with the status known at this
    // write.
    io->heartbeat_permit = permit;
  } else {
    io->heartbeat_permit.reset();
  }
  co_return AppResult<void>{};
}

// Stopping writes 0 A but leaves setpoint_a alone, so after 10 A, off and on returns to 10 A. If
// the last current set was 0 A, enabling writes 0 A and stores no permit.
asio::awaitable<AppResult<void>> AlfenCharger::write_enabled(bool enabled,
                                                             const ports::PreparedWrite& permit) {
  auto io = co_await io_->lock();
  float value = 0.0f;
  if (enabled) {
    value = io->setpoint_a;
  } else {
    // Cleared even if the stop is then refused or fails; enabled changes only on success.
    io->heartbeat_permit.reset();
  }
  auto derived = status_bounded_permit(permit, value > 0.0f, io->status_valid_until, *clock_);
  if (!derived) co_return Err(std::move(derived).error());
  auto written = co_await engine_->set_current(std::move(*derived), value);
  if (!written) co_return written;
  io->enabled = enabled;
  if (enabled && value > 0.0f) io->heartbeat_permit = permit;
  co_return AppResult<void>{};
}

namespace {
// A current the adapter may write (−0.0 as 0.0), or the refusal.
AppResult<float> checked_amps(float amps) {
  // NaN is not below zero, so only isfinite catches it.
  if (!std::isfinite(amps) || amps < 0.0f) {
    return Err(AppError::charger_io(ChargerIoError{ChargerIoClass::InvalidValue, std::nullopt,
                                                   "Alfen current must be finite and nonnegative"}));
  }
  return amps == 0.0f ? 0.0f : amps;
}
}  // namespace

asio::awaitable<AppResult<void>> AlfenCharger::set_current(ports::PreparedWrite permit, float amps) {
  auto checked = checked_amps(amps);
  if (!checked) co_return Err(std::move(checked).error());
  auto guard = co_await write_lock_.lock();
  co_return co_await write_current(permit, *checked);
}

asio::awaitable<AppResult<void>> AlfenCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  auto guard = co_await write_lock_.lock();
  co_return co_await write_enabled(enabled, permit);
}

// write_lock_ spans both writes, so no other command comes between them. A stop ignores amps and
// does not check it.
asio::awaitable<AppResult<void>> AlfenCharger::set_enabled_with_current(bool enabled,
                                                                        ports::PreparedWrite permit,
                                                                        float amps) {
  if (!enabled) {
    auto guard = co_await write_lock_.lock();
    co_return co_await write_enabled(false, permit);
  }
  auto checked = checked_amps(amps);
  if (!checked) co_return Err(std::move(checked).error());
  auto guard = co_await write_lock_.lock();
  if (auto r = co_await write_current(permit, *checked); !r) co_return r;
  {
    // The scope releases io_ before write_enabled locks it again; keeping it would leave the
    // coroutine waiting for itself.
    auto io = co_await io_->lock();
    if (io->enabled) co_return AppResult<void>{};
  }
  auto r = co_await write_enabled(true, permit);
  if (r) co_return r;
  // A stale or faulted status is refused with the same class, so the permit is checked too; while
  // it still holds, the error goes to the caller.
  if (is_not_permitted(r.error()) && !permit.check()) {
    // A newer decision superseded this one after its current went through.
    auto io = co_await io_->lock();
    // The charger already has the set-point from write_current, and enabled must match, because
    // the heartbeat sends 0 A while it is false.
    io->enabled = true;
    co_return AppResult<void>{};
  }
  co_return r;
}

}  // namespace corvane::charger_adapters
