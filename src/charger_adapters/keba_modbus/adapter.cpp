#include "charger_adapters/keba_modbus/adapter.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "modbus/codec.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters::keba {

namespace asio = boost::asio;
using ports::ChargerTelemetry;
using ports::PreparedWrite;
using ports::TelemetryGroup;

namespace {

constexpr std::string_view kGuidance =
    "Meter-equipped KEBA P30/P40 only. Enable Modbus, set EMS failsafe current to 0 A and timeout to 30–600 "
    "seconds. 1/3-phase switching needs a phase switch on contact X2 with Modbus as its source; the charger "
    "then returns to one phase whenever charging stops.";

constexpr std::uint8_t kOtherChargerError = 7;

ChargerIoError as_io_error(const AppError& e) {
  if (const auto* io = e.charger_io_error()) return *io;
  return ChargerIoError{ChargerIoClass::Unclassified, std::nullopt, e.to_string()};
}

// The reading group whose validity a failed read of `name` voids.
std::optional<TelemetryGroup> group_of(std::string_view name) {
  if (name == "currents_a") return TelemetryGroup::Currents;
  if (name == "energy_kwh") return TelemetryGroup::Energy;
  if (name == "power_w") return TelemetryGroup::Powers;
  if (name == "enabled") return TelemetryGroup::Setpoint;
  if (name == "status") return TelemetryGroup::Status;
  if (name == "phases") return TelemetryGroup::Phases;
  return std::nullopt;
}

void void_readings(ChargerTelemetry& t) {
  for (auto& v : t.validity) v.reset();
  t.faults_valid_until.reset();
}

void record(ChargerTelemetry& t, const char* name, const AppError& e) {
  t.reading_issues[name] = as_io_error(e);
}

bool modbus_refusal(const AppError& e) {
  const auto* io = e.charger_io_error();
  return io && io->cls == ChargerIoClass::ModbusException && io->code &&
         (*io->code == modbus::exception::kIllegalDataAddress ||
          *io->code == modbus::exception::kIllegalDataValue);
}

}  // namespace

AppResult<PreparedWrite> bound_permit(const ports::Clock& clock, const ChargerTelemetry& telemetry,
                                      const PreparedWrite& permit) {
  const std::array<std::optional<ports::MonoTime>, 3> needed{telemetry.validity_of(TelemetryGroup::Status),
                                                             telemetry.validity_of(TelemetryGroup::Currents),
                                                             telemetry.validity_of(TelemetryGroup::Powers)};
  return permit.narrow_to_readings(needed, clock);
}

ports::Duration renewal_period(std::uint32_t failsafe_timeout_s) {
  return std::chrono::milliseconds(std::uint64_t{failsafe_timeout_s} * 500);
}

bool renewal_due(std::optional<ports::MonoTime> last_renewal, ports::MonoTime now, ports::Duration period,
                 ports::Duration poll_spacing) {
  if (!last_renewal) return true;
  const auto age = now > *last_renewal ? now - *last_renewal : ports::Duration::zero();
  return age + poll_spacing >= period;
}

KebaInner::KebaInner(KebaSettings settings, std::shared_ptr<const ports::Clock> clock_port,
                     std::shared_ptr<ports::Timer> timer_port)
    : link_ok(std::make_shared<std::atomic<std::uint8_t>>(0)),
      timeout(settings.timeout),
      stale_after(settings.stale_after),
      clock(std::move(clock_port)),
      timer(std::move(timer_port)),
      renewal_permit(ports::PreparedWrite::standing(clock)) {
  // The state is built before the link flag exists; hand it over here.
  auto st = state.try_lock();
  (*st)->transport = std::make_unique<KebaTransport>(
      KebaTransport::Settings{settings.host, settings.port, settings.timeout}, timer, link_ok);
}

KebaCharger::KebaCharger(KebaSettings settings, std::shared_ptr<const ports::Clock> clock,
                         std::shared_ptr<ports::Timer> timer)
    : inner_(std::make_shared<KebaInner>(std::move(settings), std::move(clock), std::move(timer))) {}

KebaCharger::~KebaCharger() {
  std::lock_guard lk(inner_->watchdog_mu);
  inner_->watchdog.abort();
}

asio::awaitable<AppResult<void>> KebaCharger::hand_back_control() {
  auto st = co_await inner_->state.lock();
  st->charging_allowed = false;
  st->renewal_ended = true;
  std::lock_guard lk(inner_->watchdog_mu);
  inner_->watchdog_started = true;  // no identification starts it again
  inner_->watchdog.abort();
  co_return AppResult<void>{};
}

// ---------------------------------------------------------------------------
// Identification and readings

asio::awaitable<AppResult<void>> KebaCharger::initialize() {
  co_return co_await identify();
}

asio::awaitable<AppResult<void>> KebaCharger::identify() {
  auto st = co_await inner_->state.lock();
  if (st->identified) co_return AppResult<void>{};
  auto& transport = *st->transport;

  auto product = co_await transport.read_value(reg::kProductType, 2);
  if (!product) co_return Err(std::move(product).error());
  auto type = decode_product_type(*product);
  if (!type) co_return Err(std::move(type).error());
  st->model = type->model;
  st->extended_status = type->extended_status;
  st->model_text = fmt::format("KEBA {}", model_name(type->model));
  st->energy_divisor = kDefaultEnergyDivisor;

  if (type->model == KebaModel::P30) {
    auto state = co_await transport.read_value(reg::kChargingState, 2);
    if (!state) co_return Err(std::move(state).error());
    st->enabled = *state == 5 ? 0 : 1;
  } else {
    auto firmware = co_await transport.read_value(reg::kFirmware, 2);
    if (!firmware) co_return Err(std::move(firmware).error());
    st->firmware_text = std::to_string(*firmware);
    st->energy_divisor = p40_energy_divisor(*firmware);
  }

  // A charger without the phase-switch register simply has no X2 wiring.
  auto source = co_await transport.read_value(reg::kPhaseSource, 2);
  const bool x2 = source && *source == 3;
  inner_->x2_phase_switching.store(x2 ? kX2Present : kX2Absent);
  st->revert_pending = x2;

  auto failsafe = co_await transport.read_value(reg::kFailsafeTimeout, 2);
  if (!failsafe) co_return Err(std::move(failsafe).error());
  st->failsafe_timeout_s = *failsafe;

  st->identified = true;
  inner_->link_ok->store(1);
  if (*failsafe != 0) start_renewal(co_await asio::this_coro::executor, *failsafe);
  co_return AppResult<void>{};
}

void KebaCharger::start_renewal(const asio::any_io_executor& executor, std::uint32_t failsafe_timeout_s) {
  std::lock_guard lk(inner_->watchdog_mu);
  if (inner_->watchdog_started) return;
  inner_->watchdog_started = true;
  inner_->watchdog = runtime::spawn(runtime::base_executor(executor),
                                    keba_renewal_task(inner_, renewal_period(failsafe_timeout_s)));
}

asio::awaitable<AppResult<std::uint32_t>> KebaCharger::read_field(std::string_view name,
                                                                  std::uint16_t address,
                                                                  std::uint16_t count) {
  auto st = co_await inner_->state.lock();
  auto value = co_await st->transport->read_value(address, count);
  if (!value) {
    if (auto group = group_of(name)) st->cached_telemetry.validity_of(*group).reset();
  }
  co_return value;
}

asio::awaitable<AppResult<std::uint8_t>> KebaCharger::read_phase_state() {
  auto raw = co_await read_field("phases", reg::kPhaseState, 2);
  if (!raw) co_return Err(std::move(raw).error());
  KebaModel model;
  {
    auto st = co_await inner_->state.lock();
    model = st->model;
  }
  co_return phase_count(model, *raw);
}

asio::awaitable<ChargerTelemetry> KebaCharger::read_telemetry() {
  ChargerTelemetry t;
  if (auto id = co_await identify(); !id) {
    {
      auto st = co_await inner_->state.lock();
      const auto note = st->identify_trouble.failed(*inner_->clock);
      CORVANE_LOG(note.level, kKebaTarget,
                  note.still ? "KEBA initialization still unavailable" : "KEBA initialization unavailable",
                  logging::display("error", id.error().to_string()),
                  logging::value("failures", note.failures));
    }
    const auto error = as_io_error(id.error());
    for (const char* name : {"status", "enabled", "power_w", "energy_kwh", "currents_a"})
      t.reading_issues[name] = error;
    co_return t;
  }

  auto poll = co_await inner_->poll_lock.lock();
  KebaModel model;
  bool extended;
  double divisor;
  std::uint64_t failures;
  {
    auto st = co_await inner_->state.lock();
    if (const auto failed = st->identify_trouble.succeeded())
      LOG_INFO(kKebaTarget, "KEBA initialization succeeded", logging::value("failures", failed));
    ++st->polls_begun;
    model = st->model;
    extended = st->extended_status;
    divisor = st->energy_divisor;
    failures = st->write_failures;
    const auto started = inner_->clock->now_monotonic();
    if (st->last_poll && started > *st->last_poll) st->poll_spacing = started - *st->last_poll;
    st->last_poll = started;
  }
  const auto expiry = inner_->clock->now_monotonic() + inner_->stale_after;

  const auto status = co_await read_status(t, expiry);
  if (extended && status == 1u) co_await read_status_reason(t);
  if (extended && (status == 1u || status == 2u)) co_await read_card_id(t);
  co_await read_enabled(t, model, expiry);
  const bool power_ok = co_await read_power(t, expiry);
  co_await read_energy(t, divisor, expiry);
  const bool currents_ok = co_await read_currents(t, expiry);
  if (inner_->x2_phase_switching.load() == kX2Present) co_await read_x2_phases(t, expiry);

  t.per_phase_complete = currents_ok && power_ok;

  auto st = co_await inner_->state.lock();
  if (st->write_failures != failures) void_readings(t);
  const std::uint8_t clean = t.reading_issues.empty() ? 1 : 0;
  inner_->link_ok->store(clean);
  inner_->current_control_ok.store(clean);
  t.expire_stale(inner_->clock->now_monotonic());
  st->cached_telemetry = t;
  co_await renew_failsafe(*inner_, *st);
  ++st->polls_ended;
  inner_->polled.notify_one();
  co_return t;
}

// Status: no vehicle without a plugged cable; else charging or connected.
asio::awaitable<std::optional<std::uint32_t>> KebaCharger::read_status(ChargerTelemetry& t,
                                                                       ports::MonoTime expiry) {
  std::optional<std::uint32_t> status;
  if (auto cable = co_await read_field("status", reg::kCableState, 2); !cable) {
    record(t, "status", cable.error());
  } else if (!cable_plugged(*cable)) {
    status = 0;
  } else if (auto state = co_await read_field("status", reg::kChargingState, 2); !state) {
    record(t, "status", state.error());
  } else {
    status = *state == 3 ? 2 : 1;
    t.status_raw = std::to_string(*state);
    if (*state == 4) {
      t.active_faults = {kOtherChargerError};
      t.faults_valid_until = expiry;
    }
  }
  if (status) {
    t.status_code = status;
    t.validity_of(TelemetryGroup::Status) = expiry;
  }
  co_return status;
}

// Why a connected vehicle does not charge: waiting for an RFID card.
asio::awaitable<void> KebaCharger::read_status_reason(ChargerTelemetry& t) {
  auto cable = co_await read_field("status_reason", reg::kCableState, 2);
  std::optional<AppError> failed;
  if (!cable) {
    failed = cable.error();
  } else if (cable_plugged(*cable)) {
    auto state = co_await read_field("status_reason", reg::kChargingState, 2);
    if (!state)
      failed = state.error();
    else if (*state == 1)
      t.awaiting_rfid = true;
  }
  if (failed)
    LOG_DEBUG(kKebaTarget, "KEBA status reason unavailable", logging::display("error", failed->to_string()));
}

asio::awaitable<void> KebaCharger::read_card_id(ChargerTelemetry& t) {
  if (auto card = co_await read_field("identifier", reg::kCardId, 2); card) {
    t.card_id = card_identifier(*card);
  } else {
    LOG_DEBUG(kKebaTarget, "KEBA card identifier unavailable",
              logging::display("error", card.error().to_string()));
  }
}

// Whether charging is allowed: the P40 tells it by its set current; the
// others by the last enable written, else by a plugged cable that charges.
asio::awaitable<void> KebaCharger::read_enabled(ChargerTelemetry& t, KebaModel model,
                                                ports::MonoTime expiry) {
  std::optional<bool> enabled;
  if (model == KebaModel::P40) {
    if (auto v = co_await read_field("enabled", reg::kSetCurrent, 1); v)
      enabled = *v != 0;
    else
      record(t, "enabled", v.error());
  } else {
    std::uint8_t known;
    {
      auto st = co_await inner_->state.lock();
      known = st->enabled;
    }
    if (known == 1) {
      enabled = true;
    } else if (auto cable = co_await read_field("enabled", reg::kCableState, 2); !cable) {
      record(t, "enabled", cable.error());
    } else if (!cable_plugged(*cable)) {
      enabled = false;
    } else if (auto state = co_await read_field("enabled", reg::kChargingState, 2); !state) {
      record(t, "enabled", state.error());
    } else {
      enabled = *state == 3;
    }
  }
  if (enabled) {
    t.setpoint_diagnostics.charging_allowed = *enabled;
    t.validity_of(TelemetryGroup::Setpoint) = expiry;
  }
}

// The active power in mW; true when it was read.
asio::awaitable<bool> KebaCharger::read_power(ChargerTelemetry& t, ports::MonoTime expiry) {
  auto p = co_await read_field("power_w", reg::kActivePower, 2);
  if (!p) {
    record(t, "power_w", p.error());
    co_return false;
  }
  t.power_w = static_cast<double>(*p) / 1000.0;
  t.validity_of(TelemetryGroup::Powers) = expiry;
  co_return true;
}

asio::awaitable<void> KebaCharger::read_energy(ChargerTelemetry& t, double divisor, ports::MonoTime expiry) {
  if (auto e = co_await read_field("energy_kwh", reg::kTotalEnergy, 2); e) {
    t.energy_kwh = static_cast<double>(*e) / divisor;
    t.validity_of(TelemetryGroup::Energy) = expiry;
  } else {
    record(t, "energy_kwh", e.error());
  }
}

// The three phase currents in mA, one register each; the first failure
// ends the read and leaves the currents unset. True when all three were read.
asio::awaitable<bool> KebaCharger::read_currents(ChargerTelemetry& t, ports::MonoTime expiry) {
  constexpr std::array<std::uint16_t, 3> kCurrents{reg::kCurrentL1, reg::kCurrentL2, reg::kCurrentL3};
  std::array<double, 3> currents{};
  for (std::size_t i = 0; i < kCurrents.size(); ++i) {
    auto c = co_await read_field("currents_a", kCurrents[i], 2);
    if (!c) {
      record(t, "currents_a", c.error());
      co_return false;
    }
    currents[i] = static_cast<double>(*c) / 1000.0;
  }
  t.currents_a = currents;
  t.validity_of(TelemetryGroup::Currents) = expiry;
  co_return true;
}

// The phases in use, where the X2 phase switch is present.
asio::awaitable<void> KebaCharger::read_x2_phases(ChargerTelemetry& t, ports::MonoTime expiry) {
  if (auto phases = co_await read_phase_state(); phases) {
    t.active_phases = *phases;
    t.validity_of(TelemetryGroup::Phases) = expiry;
  } else {
    record(t, "phases", phases.error());
  }
}

asio::awaitable<ports::ChargerIdentity> KebaCharger::read_identity() {
  auto st = co_await inner_->state.lock();
  ports::ChargerIdentity identity;
  identity.model = st->model_text;
  identity.firmware = st->firmware_text;
  co_return identity;
}

asio::awaitable<AppResult<std::optional<std::uint8_t>>> KebaCharger::read_phases() {
  if (inner_->x2_phase_switching.load() != kX2Present) co_return std::optional<std::uint8_t>{};
  auto phases = co_await read_phase_state();
  if (!phases) co_return Err(std::move(phases).error());
  co_return std::optional<std::uint8_t>{*phases};
}

// ---------------------------------------------------------------------------
// Capabilities and link

ports::ChargerCapabilities KebaCharger::capabilities() {
  using S = ports::CapabilitySupport;
  ports::ChargerCapabilities c;
  c.current_limit = inner_->current_control_ok.load() == 1 ? S::Supported : S::Unknown;
  c.charging_enabled = S::Supported;
  switch (inner_->x2_phase_switching.load()) {
    case kX2Present:
      c.phase_switching = S::Supported;
      break;
    case kX2Absent:
      c.phase_switching = S::Unsupported;
      break;
    default:
      c.phase_switching = S::Unknown;
  }
  c.current_range = ports::CurrentRange{6.0f, 32.0f, 0.001f};
  c.required_telemetry = ports::RequiredTelemetry{true, true, true};
  c.phase_switch_guidance = std::string(kGuidance);
  c.lifetime_energy = S::Supported;
  c.phase_readback = c.phase_switching;
  return c;
}

std::optional<ports::ChargerCommandStatus> KebaCharger::last_command() {
  return inner_->command_cell.snapshot();
}

ports::LinkHealth KebaCharger::link_healthy() {
  if (inner_->link_ok->load() == 0) return ports::LinkHealth::Unhealthy;
  auto st = inner_->state.try_lock();
  if (!st || !(*st)->transport->connected()) return ports::LinkHealth::Healthy;
  return (*st)->transport->idle_closed() ? ports::LinkHealth::Unhealthy : ports::LinkHealth::Healthy;
}

bool KebaCharger::reverts_to_one_phase_when_stopped() {
  return inner_->x2_phase_switching.load() == kX2Present;
}

// ---------------------------------------------------------------------------
// Control

asio::awaitable<AppResult<void>> KebaCharger::set_current(PreparedWrite permit, float amps) {
  co_return co_await command(std::move(permit), amps, EnablePart::None);
}

asio::awaitable<AppResult<void>> KebaCharger::set_enabled(bool enabled, PreparedWrite permit) {
  if (enabled) {
    co_return Err(
        keba_error(ChargerIoClass::NotPermitted, "KEBA resume requires an explicit current budget"));
  }
  co_return co_await command(std::move(permit), std::nullopt, EnablePart::Stop);
}

asio::awaitable<AppResult<void>> KebaCharger::set_enabled_with_current(bool enabled, PreparedWrite permit,
                                                                       float amps) {
  if (!enabled) co_return co_await command(std::move(permit), std::nullopt, EnablePart::Stop);
  co_return co_await command(std::move(permit), amps, EnablePart::Allow);
}

asio::awaitable<AppResult<void>> KebaCharger::command(PreparedWrite permit, std::optional<float> amps,
                                                      EnablePart enable) {
  std::optional<std::uint16_t> ma;
  if (amps) {
    auto converted = current_ma(*amps);
    if (!converted) co_return Err(std::move(converted).error());
    ma = *converted;
  }
  auto serial = co_await inner_->command_lock.lock();
  if (auto ok = permit.check(); !ok) co_return ok;
  const auto generation =
      inner_->command_cell.begin(ports::ChargerCommand::current_limit(amps.value_or(0.0f)));
  AppResult<void> outcome{};
  std::optional<KebaWrite> then_return;
  if (ma) outcome = co_await control_step(permit, ma, EnablePart::None, then_return);
  if (outcome && enable != EnablePart::None)
    outcome = co_await control_step(permit, std::nullopt, enable, then_return);
  if (outcome)
    inner_->command_cell.update(generation, ports::ChargerCommandState::Accepted);
  else
    inner_->command_cell.update(generation, ports::ChargerCommandState::Failed, outcome.error().to_string());
  if (then_return) {
    const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
    auto returning = return_to_one_phase(inner_, std::move(serial), *then_return);
    runtime::spawn_detached(ex, std::move(returning));
  }
  co_return outcome;
}

asio::awaitable<AppResult<void>> KebaCharger::control_step(const PreparedWrite& permit,
                                                           std::optional<std::uint16_t> current_ma,
                                                           EnablePart enable,
                                                           std::optional<KebaWrite>& then_return) {
  auto st = co_await inner_->state.lock();
  // A refusal leaves the readings it was decided on; an exchange that
  // failed voids them, and those of a poll it overlapped.
  auto fail = [&](AppError error) -> AppResult<void> {
    st->charging_allowed = false;
    if (no_answer(error)) {
      ++st->write_failures;
      void_readings(st->cached_telemetry);
    }
    inner_->current_control_ok.store(0);
    return Err(std::move(error));
  };
  if (st->model == KebaModel::Unknown) {
    co_return fail(
        keba_error(ChargerIoClass::NotInitialized, "Read the KEBA model before controlling charging"));
  }
  const bool allows = (current_ma && *current_ma != 0) || enable == EnablePart::Allow;
  PreparedWrite effective = permit;
  if (allows) {
    auto bounded = bound_permit(*inner_->clock, st->cached_telemetry, permit);
    if (!bounded) co_return fail(std::move(bounded).error());
    effective = std::move(*bounded);
  }

  const bool p40 = st->model == KebaModel::P40;
  auto stop_write = [&] {
    return p40 ? std::pair<std::uint16_t, std::uint16_t>{reg::kSetCurrent, 0}
               : std::pair<std::uint16_t, std::uint16_t>{reg::kEnable, 0};
  };
  std::pair<std::uint16_t, std::uint16_t> write;
  if (current_ma) {
    write = {reg::kSetCurrent, *current_ma};
  } else if (enable == EnablePart::Allow) {
    write = p40 ? std::pair<std::uint16_t, std::uint16_t>{reg::kSetCurrent, st->last_current_ma}
                : std::pair<std::uint16_t, std::uint16_t>{reg::kEnable, 1};
  } else {
    write = stop_write();
  }
  if (auto w = co_await st->transport->write_register(write.first, write.second, effective); !w)
    co_return fail(std::move(w).error());

  if (current_ma) {
    st->last_current_ma = *current_ma;
  } else if (enable != EnablePart::None) {
    st->enabled = enable == EnablePart::Allow ? 1 : 0;
  }
  if (enable == EnablePart::Allow) {
    st->revert_pending = inner_->x2_phase_switching.load() == kX2Present;
  } else if (enable == EnablePart::Stop && st->revert_pending) {
    st->revert_pending = false;
    then_return = stop_write();
  }

  st->charging_allowed = allows;
  // A new adapter (a settings save, a new process) renews at the driver's
  // first write rather than half a failsafe timeout later.
  if (allows) co_await renew_failsafe(*inner_, *st);
  co_return AppResult<void>{};
}

// An X2 installation goes back to one phase whenever charging stops: the
// return, two seconds for the relays, and the stop once more. The stop is on
// the charger already and booked by the driver, so the return only finishes
// it: a charger that refuses it or answers late keeps the stop, and the
// return is tried again at the stop after the next start. Its trouble is
// told on its own. A poll that begins after the stop goes first, so that
// the driver reads the stopped charger however slowly the return is
// answered; the state lock is held for each write, not for the waits.
asio::awaitable<void> return_to_one_phase(std::shared_ptr<KebaInner> inner,
                                          [[maybe_unused]] runtime::MutexGuard serial, KebaWrite stop) {
  std::uint64_t wanted = 0;
  {
    auto st = co_await inner->state.lock();
    wanted = st->polls_begun + 1;
  }
  const auto until = inner->clock->now_monotonic() + kPhaseSettle;
  for (;;) {
    {
      auto st = co_await inner->state.lock();
      if (st->polls_ended >= wanted) break;
    }
    const auto now = inner->clock->now_monotonic();
    if (now >= until) break;
    auto slept = inner->timer->sleep(until - now);
    auto noticed = inner->polled.notified();
    (void)co_await runtime::race(std::move(slept), std::move(noticed));
  }

  AppResult<void> outcome{};
  {
    auto st = co_await inner->state.lock();
    const auto revert = finishing_permit(*inner);
    outcome = co_await st->transport->write_register(reg::kPhaseSwitch, 0, revert);
  }
  if (outcome) {
    const auto finish = finishing_permit(*inner);
    co_await inner->timer->sleep(kPhaseSettle);
    auto st = co_await inner->state.lock();
    outcome = co_await st->transport->write_register(stop.first, stop.second, finish);
  }
  auto st = co_await inner->state.lock();
  if (outcome) {
    if (const auto failures = st->revert_trouble.succeeded())
      LOG_INFO(kKebaTarget, "KEBA returns to one phase after the stop again",
               logging::value("failures", failures));
    co_return;
  }
  const auto note = st->revert_trouble.failed(*inner->clock);
  CORVANE_LOG(note.level, kKebaTarget,
              note.still ? "KEBA still does not return to one phase after the stop"
                         : "KEBA did not return to one phase after the stop",
              logging::display("error", outcome.error().to_string()),
              logging::value("failures", note.failures));
}

// The writes that finish one the charger has taken repeat or complete what
// is in force: no later decision of the driver supersedes them (its next
// write waits for the command lock), so no revision voids them. Their bound
// is their own time, not the deadline of the driver's polls.
PreparedWrite finishing_permit(const KebaInner& inner) {
  auto permit = PreparedWrite::standing(inner.clock);
  permit.deadline = inner.clock->now_monotonic() + kPhaseSettle + inner.timeout;
  return permit;
}

asio::awaitable<ports::PhaseWriteReport> KebaCharger::set_phases(std::uint8_t phases, PreparedWrite permit) {
  auto serial = co_await inner_->command_lock.lock();
  const auto generation = inner_->command_cell.begin(ports::ChargerCommand::set_phases(phases));
  ports::PhaseWriteReport report;
  auto outcome = co_await phase_switch(phases, permit, report);
  if (outcome) {
    inner_->command_cell.update(generation, ports::ChargerCommandState::Accepted);
  } else {
    inner_->command_cell.update(generation, ports::ChargerCommandState::Failed, outcome.error().to_string());
  }
  co_return report;
}

asio::awaitable<AppResult<void>> KebaCharger::phase_switch(std::uint8_t phases, const PreparedWrite& permit,
                                                           ports::PhaseWriteReport& report) {
  auto refuse = [&](AppError error, bool rejected) -> AppResult<void> {
    report.write_error = error.to_string();
    report.write_rejected = rejected;
    return Err(std::move(error));
  };
  if (auto ok = permit.check(); !ok) co_return refuse(std::move(ok).error(), false);
  if (auto id = co_await identify(); !id) co_return refuse(std::move(id).error(), false);
  if (inner_->x2_phase_switching.load() != kX2Present) {
    co_return refuse(keba_error(ChargerIoClass::NotPermitted,
                                "KEBA phase switching needs contact X2 with Modbus as its phase source"),
                     true);
  }
  const int value = phase_switch_value(phases);
  if (value == kNoPhaseValue)
    co_return refuse(keba_error(ChargerIoClass::InvalidValue, "KEBA supports only 1 or 3 phases"), true);

  auto st = co_await inner_->state.lock();
  if (auto w = co_await st->transport->write_register(reg::kPhaseSwitch, static_cast<std::uint16_t>(value),
                                                      permit);
      !w) {
    const bool rejected = modbus_refusal(w.error());
    co_return refuse(std::move(w).error(), rejected);
  }
  report.write_succeeded = true;
  report.switch_applied = true;
  // While charging the charger switches on its own; there is nothing to
  // read back until it has.
  if (st->enabled == 1) co_return AppResult<void>{};

  auto readback_failed = [&](AppError error) -> AppResult<void> {
    report.readback_error = error.to_string();
    return Err(std::move(error));
  };
  if (st->model == KebaModel::Unknown) {
    co_return readback_failed(
        keba_error(ChargerIoClass::NotInitialized, "Read the KEBA model before switching phases"));
  }
  // The charger has taken the switch: the stop and the read-back finish it.
  auto finish = finishing_permit(*inner_);
  co_await inner_->timer->sleep(kPhaseSettle);
  const auto stop = st->model == KebaModel::P40 ? reg::kSetCurrent : reg::kEnable;
  if (auto w = co_await st->transport->write_register(stop, 0, finish); !w)
    co_return readback_failed(std::move(w).error());
  st.unlock();

  auto read = co_await read_phase_state();
  if (!read) co_return readback_failed(std::move(read).error());
  report.reported_phases = *read;
  if (*read != phases) {
    co_return readback_failed(
        keba_error(ChargerIoClass::InvalidResponse,
                   fmt::format("KEBA phase readback mismatch: expected {}, got {}", phases, *read)));
  }
  report.verified = true;
  co_return AppResult<void>{};
}

// ---------------------------------------------------------------------------
// Failsafe renewal

// What the renewal keeps alive is what the service means: the driver's last
// control step allowed charging (every decision that stops charging is a
// write, a stop or 0 A, and a failed step counts as none), the charger is not
// handed back, and the status, currents and power of the latest poll are
// fresh, which they stay only while the driver polls and the charger answers.
// When any of these goes, nothing is written and the charger falls back to
// its failsafe current within its timeout: a stopped or stalled driver, a
// service that lost its readings of the charger, or a charger let go of ends
// in the charger's own safe state.
//
// It rests neither on the deadline of the driver's last permit nor on its
// revision. That deadline is the freshness of the readings behind that
// write, and the driver writes an unchanged current again only once its
// re-assert interval has passed, which may be after it; the revision moves on
// with changes that leave the current as it is, after which the driver
// writes nothing. Either left the charger a whole failsafe timeout without a
// renewal while the service meant it to charge. The latest poll's readings
// bound the renewal instead, and a renewal is due early enough that the next
// poll still comes before half the timeout has passed (renewal_due).
asio::awaitable<void> renew_failsafe(KebaInner& inner, KebaState& st) {
  if (st.failsafe_timeout_s == 0 || st.renewal_ended) co_return;
  if (!st.charging_allowed) {
    // Not meant to charge: the failsafe may act, and that is no failure.
    st.renewal_trouble = {};
    co_return;
  }
  const auto now = inner.clock->now_monotonic();
  if (!renewal_due(st.last_renewal, now, renewal_period(st.failsafe_timeout_s), st.poll_spacing)) co_return;

  AppResult<void> outcome{};
  if (auto permit = bound_permit(*inner.clock, st.cached_telemetry, inner.renewal_permit); !permit) {
    outcome = Err(std::move(permit).error());
  } else {
    const auto value = static_cast<std::uint16_t>(st.failsafe_timeout_s & 0xFFFF);
    outcome = co_await st.transport->write_register(reg::kFailsafeRenew, value, *permit);
  }
  if (outcome) {
    st.last_renewal = now;
    if (const auto failures = st.renewal_trouble.succeeded())
      LOG_INFO(kKebaTarget, "KEBA watchdog renewal resumed", logging::value("failures", failures));
    co_return;
  }
  // Meant to charge, and the renewal cannot be made; a renewal that is due
  // is tried again at every poll.
  const auto note = st.renewal_trouble.failed(*inner.clock);
  CORVANE_LOG(note.level, kKebaTarget,
              note.still ? "KEBA watchdog renewal still failing" : "KEBA watchdog renewal failed",
              logging::display("error", outcome.error().to_string()),
              logging::value("failures", note.failures));
}

asio::awaitable<void> keba_renewal_task(std::shared_ptr<KebaInner> inner, ports::Duration period) {
  auto interval = inner->timer->interval(period);
  for (;;) {
    co_await interval->tick();
    auto st = co_await inner->state.lock();
    co_await renew_failsafe(*inner, *st);
  }
}

}  // namespace corvane::charger_adapters::keba
