/*
 * Reads and controls one charger over Modbus and keeps account of how often charging is paused.
 * Operations that talk to the charger hold the link lock for their whole run, so the state kept in
 * the link matches the exchanges on its transport. Wiring is detected once and decides how many
 * phase values are read and whether phases can be switched. read_telemetry() stores the record
 * that control_steps() later demands: a current or a resume needs fresh status, current and power
 * readings, a pause does not. write_current() is the one path to the current register and does the
 * pause accounting.
 */
#include "charger_adapters/peblar_modbus/adapter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "charger_adapters/peblar_modbus/decode.hpp"

namespace corvane::charger_adapters::peblar {

namespace asio = boost::asio;
using ports::TelemetryGroup;

namespace {

constexpr std::string_view kGuidance =
    "Peblar firmware 1.6 or later. Enable Modbus ReadWrite access, use the Default charging strategy and "
    "configure a zero-current fallback. Independent-relay hardware is required for 1/3-phase switching.";

// The reading names of the telemetry steps, in the order they run.
constexpr std::string_view kStatus = "status";
constexpr std::string_view kEnabled = "enabled";
constexpr std::string_view kPower = "power_w";
constexpr std::string_view kEnergy = "energy_kwh";
constexpr std::string_view kCurrents = "currents_a";
constexpr std::string_view kVoltages = "voltages_v";
constexpr std::string_view kPhases = "phases";

// Reading issues are stored as ChargerIoError, so an error of another sort is wrapped as
// Unclassified with its text kept.
ChargerIoError as_charger_io(const AppError& error) {
  if (const auto* io = error.charger_io_error()) return *io;
  return ChargerIoError{ChargerIoClass::Unclassified, std::nullopt, error.to_string()};
}

// Errors decided without a successful exchange being in doubt: set_phases() reports them as a
// rejected write. A Modbus exception is not counted here.
bool is_refusal(const AppError& error) {
  const auto* io = error.charger_io_error();
  return io && (io->cls == ChargerIoClass::InvalidValue || io->cls == ChargerIoClass::NotPermitted);
}

bool is_modbus_exception(const AppError& error) {
  const auto* io = error.charger_io_error();
  return io && io->cls == ChargerIoClass::ModbusException;
}

// Voids every reading of `telemetry`, so that the next charging write needs a
// new one.
void void_validity(ports::ChargerTelemetry& telemetry) {
  for (auto& instant : telemetry.validity) instant.reset();
  telemetry.faults_valid_until.reset();
}

}  // namespace

// Converts amperes to whole milliamperes, rounding down unless the float stands for the next whole
// value. 6.001f times 1000 lies just below 6001, but 6001 / 1000 converts back to the same float,
// so the result is 6001. 6.0006 scales to 6000.6; 6001 does not convert back to it, so the result
// is 6000.
std::uint32_t milliamperes_of(float amps) {
  const double scaled = static_cast<double>(amps) * 1000.0;
  // Written as a negated comparison so that NaN also ends here and gives 0.
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 65535.0) return 65535;
  const double exact = std::round(scaled);
  if (static_cast<float>(exact / 1000.0) == amps) return static_cast<std::uint32_t>(exact);
  return static_cast<std::uint32_t>(std::floor(scaled));
}

PeblarCharger::PeblarCharger(PeblarSettings settings, std::shared_ptr<const ports::Clock> clock,
                             std::shared_ptr<ports::Timer> timer)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      timer_(std::move(timer)),
      link_(settings_.host, settings_.port, settings_.unit_id, settings_.timeout, timer_, link_healthy_),
      pause_limit_(std::make_shared<RollingPauseLimit>(clock_->now_monotonic())) {}

PeblarCharger::~PeblarCharger() = default;

// ---------------------------------------------------------------- wiring

asio::awaitable<AppResult<void>> PeblarCharger::detect_wiring(PeblarLink& link) {
  // The caller must hold the link lock. Detection runs until it has succeeded once; the fields are
  // filled after both reads, so a failure leaves the link undetected and the next operation tries
  // again.
  if (link.wiring_detected) co_return AppResult<void>{};
  auto phases = co_await link.transport.read_input_registers(kPhaseCountRegister, 1);
  if (!phases) co_return Err(std::move(phases).error());
  const auto count = phases->front();
  if (count != 1 && count != 3) {
    co_return Err(peblar_error(ChargerIoClass::InvalidValue,
                               fmt::format("No Peblar answered at this address: the device reports {} "
                                           "connected phases, where a Peblar reports one or three",
                                           count)));
  }
  auto relays = co_await link.transport.read_input_registers(kRelaysRegister, 1);
  if (!relays) co_return Err(std::move(relays).error());
  link.phase_count = count;
  link.relays = relays->front() == 1;
  link.wiring_detected = true;
  // independent_relays_ is stored before relays_known_ because capabilities() reads them in the
  // opposite order without the link lock: once the wiring counts as known, the relay value is
  // there.
  independent_relays_.store(link.relays);
  relays_known_.store(true);
  link_healthy_->store(true);
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<std::uint8_t>> PeblarCharger::read_phase_setting(PeblarLink& link) {
  // Without independent relays there is no setting to ask for, and the connected phase count is
  // the answer. With them, the register value 0 means three phases and 1 means one; set_phases()
  // writes the same coding.
  if (!link.relays) co_return static_cast<std::uint8_t>(link.phase_count);
  auto setting = co_await link.transport.read_holding_register(kPhaseSettingRegister);
  if (!setting) co_return Err(std::move(setting).error());
  switch (*setting) {
    case 0:
      co_return std::uint8_t{3};
    case 1:
      co_return std::uint8_t{1};
    default:
      co_return Err(peblar_error(ChargerIoClass::InvalidValue,
                                 fmt::format("Invalid Peblar phase setting: {}", *setting)));
  }
}

asio::awaitable<AppResult<void>> PeblarCharger::initialize() {
  auto link = co_await link_.lock();
  co_return co_await detect_wiring(*link);
}

asio::awaitable<AppResult<std::optional<std::uint8_t>>> PeblarCharger::read_phases() {
  auto link = co_await link_.lock();
  if (auto detected = co_await detect_wiring(*link); !detected) co_return Err(std::move(detected).error());
  auto phases = co_await read_phase_setting(*link);
  if (!phases) co_return Err(std::move(phases).error());
  co_return std::optional<std::uint8_t>(*phases);
}

// ---------------------------------------------------------------- queries

std::optional<ports::MonoTime> PeblarCharger::resume_not_before() {
  return pause_limit_->resume_not_before(clock_->now_monotonic());
}

std::optional<ports::ResumeWait> PeblarCharger::resume_wait() {
  const auto now = clock_->now_monotonic();
  const auto until = pause_limit_->resume_not_before(now);
  // At the very instant of until the wait is over, which matches the comparison in
  // write_current(), so the reported wait and the refusal end together.
  if (!until || !(now < *until)) return std::nullopt;
  std::string why = "its charger allows only 3 pauses in 10 minutes";
  if (pause_limit_->held_by_startup(now)) why += ", and those before Corvane started are not known";
  return ports::ResumeWait{"Peblar", std::move(why)};
}

// Carries the pause history from a replaced adapter to this one, so that replacing it does not
// reset the limit. The limit object is shared, the link fields are copied under both locks. Wiring
// and telemetry are not carried over: this adapter must detect and read for itself before it
// accepts a current.
asio::awaitable<void> PeblarCharger::take_over(ports::ChargerPort& previous) {
  auto* before = dynamic_cast<PeblarCharger*>(&previous);
  // Another adapter type has nothing to hand over, and taking over from itself would request the
  // same link lock twice.
  if (before == nullptr || before == this) co_return;
  pause_limit_ = before->pause_limit_;
  auto old_link = co_await before->link_.lock();
  auto link = co_await link_.lock();
  link->resumed = old_link->resumed;
  link->pause_unconfirmed = old_link->pause_unconfirmed;
  link->seen_charging = old_link->seen_charging;
  link->last_current_ma = old_link->last_current_ma;
  link->enabled_by_adapter = old_link->enabled_by_adapter;
}

std::size_t PeblarCharger::recorded_pauses() {
  return pause_limit_->pauses(clock_->now_monotonic());
}

ports::ChargerCapabilities PeblarCharger::capabilities() {
  using ports::CapabilitySupport;
  ports::ChargerCapabilities caps;
  caps.phase_switch_guidance = std::string(kGuidance);
  caps.current_range = ports::CurrentRange{kMinCurrentA, kMaxCurrentA, 0.001f};
  caps.required_telemetry = ports::RequiredTelemetry{true, true, true};
  caps.current_limit = CapabilitySupport::Supported;
  caps.charging_enabled = CapabilitySupport::Supported;
  caps.lifetime_energy = CapabilitySupport::Supported;
  caps.phase_readback = CapabilitySupport::Supported;
  // Until detection has succeeded, the answer is Unknown and not Unsupported, since the relays
  // have not been read yet.
  if (!relays_known_.load()) {
    caps.phase_switching = CapabilitySupport::Unknown;
  } else {
    caps.phase_switching =
        independent_relays_.load() ? CapabilitySupport::Supported : CapabilitySupport::Unsupported;
  }
  return caps;
}

std::optional<ports::ChargerCommandStatus> PeblarCharger::last_command() {
  return command_cell_.snapshot();
}

ports::LinkHealth PeblarCharger::link_healthy() {
  return link_healthy_->load() ? ports::LinkHealth::Healthy : ports::LinkHealth::Unhealthy;
}

// ---------------------------------------------------------------- readings

namespace {

// The words at `address` decoded by `decode`; a failed request fails the same way.
template <class Decode>
auto read_decoded(PeblarTransport& transport, std::uint16_t address, std::uint16_t count, Decode decode)
    -> asio::awaitable<decltype(decode(Words{}))> {
  auto words = co_await transport.read_input_registers(address, count);
  if (!words) co_return Err(std::move(words).error());
  co_return decode(*words);
}

// Not a coroutine itself: it passes on the awaitable of read_decoded(), which holds the transport
// by reference, so the transport must outlive the await.
asio::awaitable<AppResult<PilotState>> read_pilot(PeblarTransport& transport) {
  return read_decoded(transport, kPilotRegister, 1,
                      [](const Words& w) { return decode_pilot_state(w.front()); });
}

// The record one read fills, and until when its readings count as fresh.
struct TelemetryRead {
  ports::ChargerTelemetry& t;
  ports::MonoTime valid_until;

  void issue(std::string_view name, const AppError& error) {
    t.reading_issues[std::string(name)] = as_charger_io(error);
  }

  // A reading into its field with its group fresh, or its failure recorded
  // under `name`; true when it was stored.
  template <class T, class Field>
  bool put(const AppResult<T>& value, Field& field, TelemetryGroup group, std::string_view name) {
    // A failure leaves the field and the validity of its group untouched, so in a new record that
    // group stays without an instant and control_steps() treats it as incomplete.
    if (!value) {
      issue(name, value.error());
      return false;
    }
    field = *value;
    t.validity_of(group) = valid_until;
    return true;
  }
};

}  // namespace

// Returns a record even when the charger cannot be reached; failures appear in reading_issues
// under the name of the step. One failed step does not stop the later ones.
asio::awaitable<ports::ChargerTelemetry> PeblarCharger::read_telemetry() {
  auto link = co_await link_.lock();
  ports::ChargerTelemetry t;
  std::optional<std::uint32_t> status_code;
  if (auto detected = co_await detect_wiring(*link); !detected) {
    for (auto name : {kStatus, kEnabled, kPower, kEnergy, kCurrents, kVoltages})
      t.reading_issues[std::string(name)] = as_charger_io(detected.error());
  } else {
    status_code = co_await read_readings(*link, t);
  }

  // One failed reading is enough to mark the link unhealthy until a later read or wiring detection
  // succeeds.
  link_healthy_->store(t.reading_issues.empty());
  // Without a status the earlier seen_charging stands. A status of 2 counts as charging and shows
  // that an unconfirmed pause is not in effect, so the next pause is recorded as a new one.
  if (status_code) {
    link->seen_charging = *status_code == 2;
    if (link->seen_charging) link->pause_unconfirmed = false;
  }
  t.expire_stale(clock_->now_monotonic());
  // Stored after stale groups have been expired, because control_steps() bases its decision on
  // this copy.
  link->last_telemetry = t;
  co_return t;
}

asio::awaitable<std::optional<std::uint32_t>> PeblarCharger::read_readings(PeblarLink& link,
                                                                           ports::ChargerTelemetry& t) {
  PeblarTransport& transport = link.transport;
  // The validity runs from before the first request, so slow reads shorten the time the readings
  // count as fresh and do not extend it.
  TelemetryRead r{t, clock_->now_monotonic() + settings_.stale_after};
  // A phase value takes two registers: three connected phases give 6 words, one gives 2.
  const auto phase_words = static_cast<std::uint16_t>(2 * link.phase_count);

  // The pilot state.
  std::optional<std::uint32_t> status_code;
  auto pilot = co_await read_pilot(transport);
  if (pilot) {
    t.status_raw = pilot->raw;
    t.status_code = pilot->code;
    status_code = pilot->code;
    t.validity_of(TelemetryGroup::Status) = r.valid_until;
  } else {
    r.issue(kStatus, pilot.error());
  }

  // Whether charging is allowed: what the adapter last wrote, else whether
  // the charger is charging.
  if (link.enabled_by_adapter) {
    t.setpoint_diagnostics.charging_allowed = true;
    t.validity_of(TelemetryGroup::Setpoint) = r.valid_until;
  } else {
    auto state = co_await read_pilot(transport);
    if (state) {
      // After a pause by this adapter enabled_by_adapter is false, so the pilot state decides; raw
      // state "C" is the one that counts as allowed.
      t.setpoint_diagnostics.charging_allowed = state->raw == "C";
      t.validity_of(TelemetryGroup::Setpoint) = r.valid_until;
    } else {
      r.issue(kEnabled, state.error());
    }
  }

  const bool power_read =
      r.put(co_await read_decoded(transport, kPowerRegister, 2,
                                  [](const Words& w) { return decode_electrical(w, kUnitScale); }),
            t.power_w, TelemetryGroup::Powers, kPower);
  r.put(co_await read_decoded(transport, kEnergyRegister, 4, [](const Words& w) { return decode_energy(w); }),
        t.energy_kwh, TelemetryGroup::Energy, kEnergy);
  const bool currents_read =
      r.put(co_await read_decoded(transport, kCurrentsRegister, phase_words,
                                  [](const Words& w) { return decode_phase_values(w, kMilliScale); }),
            t.currents_a, TelemetryGroup::Currents, kCurrents);
  r.put(co_await read_decoded(transport, kVoltagesRegister, phase_words,
                              [](const Words& w) { return decode_phase_values(w, kUnitScale); }),
        t.voltages_v, TelemetryGroup::Voltages, kVoltages);
  r.put(co_await read_phase_setting(link), t.active_phases, TelemetryGroup::Phases, kPhases);
  // Needs both the phase currents and the total power from this same pass.
  t.per_phase_complete = currents_read && power_read;
  co_return status_code;
}

asio::awaitable<ports::ChargerIdentity> PeblarCharger::read_identity() {
  auto link = co_await link_.lock();
  ports::ChargerIdentity identity;
  // A failed read empties only its own field and the next text is still tried. The lambda captures
  // link by reference, so its awaitable must finish before this function returns.
  auto text = [&](std::uint16_t address) -> asio::awaitable<std::optional<std::string>> {
    auto words = co_await link->transport.read_input_registers(address, kTextRegisters);
    if (!words) co_return std::nullopt;
    co_return decode_peblar_text(*words);
  };
  identity.serial = co_await text(kSerialRegister);
  identity.model = co_await text(kModelRegister);
  identity.firmware = co_await text(kFirmwareRegister);
  co_return identity;
}

// ---------------------------------------------------------------- control

asio::awaitable<AppResult<void>> PeblarCharger::set_current(ports::PreparedWrite permit, float amps) {
  co_return co_await apply_control(amps, std::nullopt, std::move(permit));
}

asio::awaitable<AppResult<void>> PeblarCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  // Enabling alone carries no current, so it is refused; set_enabled_with_current() is the way to
  // resume.
  if (enabled) {
    co_return Err(
        peblar_error(ChargerIoClass::NotPermitted, "Peblar resume requires an explicit current budget"));
  }
  co_return co_await apply_control(std::nullopt, false, std::move(permit));
}

asio::awaitable<AppResult<void>> PeblarCharger::set_enabled_with_current(bool enabled,
                                                                         ports::PreparedWrite permit,
                                                                         float amps) {
  // amps is ignored when disabling, so even an out-of-range value cannot hold up a pause.
  if (!enabled) co_return co_await apply_control(std::nullopt, false, std::move(permit));
  co_return co_await apply_control(amps, true, std::move(permit));
}

asio::awaitable<AppResult<void>> PeblarCharger::apply_control(std::optional<float> amps,
                                                              std::optional<bool> enable,
                                                              ports::PreparedWrite permit) {
  // Range checks come before the lock and before command_cell_.begin(), so a bad value neither
  // waits for a running exchange nor appears as the last command. NaN needs the isfinite test,
  // because its comparisons with the limits are both false.
  if (amps) {
    if (*amps == 0.0f) {
      co_return Err(peblar_error(ChargerIoClass::InvalidValue,
                                 "Peblar current limit must be at least 6 A; use Stop to pause"));
    }
    if (!std::isfinite(*amps) || *amps < kMinCurrentA || *amps > kMaxCurrentA) {
      co_return Err(AppError::validation("current", "Current must be zero or 6–32 A").refusal());
    }
  }

  auto link = co_await link_.lock();
  // Waiting for the lock can outlast the permit, so it is checked after the lock is held. A pause
  // is then recorded as a current limit of 0 A.
  if (auto ok = permit.check(); !ok) co_return Err(std::move(ok).error());
  const auto generation = command_cell_.begin(ports::ChargerCommand::current_limit(amps.value_or(0.0f)));
  auto result = co_await control_steps(*link, amps, enable, permit);
  if (!result) {
    // A refusal leaves the readings it was decided on; an exchange that
    // failed voids them.
    if (no_answer(result.error())) void_validity(link->last_telemetry);
    command_cell_.update(generation, ports::ChargerCommandState::Failed, result.error().to_string());
  } else {
    command_cell_.update(generation, ports::ChargerCommandState::Accepted);
  }
  co_return result;
}

asio::awaitable<AppResult<void>> PeblarCharger::control_steps(PeblarLink& link, std::optional<float> amps,
                                                              std::optional<bool> enable,
                                                              const ports::PreparedWrite& permit) {
  // enable is optional, and an empty optional differs from false, so a plain current change needs
  // detected wiring too. Only an explicit disable passes without it, which lets a pause go out
  // before initialization.
  if (!link.wiring_detected && enable != false) {
    co_return Err(
        peblar_error(ChargerIoClass::NotInitialized, "Initialize Peblar before controlling charging"));
  }

  // Works on a copy of the permit whose deadline becomes the earlier of its own and the end of the
  // telemetry's validity. Readings valid until 100 s with a permit deadline of 95 s give 95 s;
  // without a permit deadline they give 100 s. A pause skips this block and keeps the permit as it
  // came.
  ports::PreparedWrite narrowed = permit;
  if (amps || enable == true) {
    const auto& t = link.last_telemetry;
    std::optional<ports::MonoTime> earliest;
    for (auto group : {TelemetryGroup::Status, TelemetryGroup::Currents, TelemetryGroup::Powers}) {
      const auto& instant = t.validity_of(group);
      if (!instant) {
        co_return Err(peblar_error(ChargerIoClass::NotPermitted, "Peblar telemetry is incomplete"));
      }
      earliest = earliest ? std::min(*earliest, *instant) : *instant;
    }
    if (clock_->now_monotonic() >= *earliest) {
      co_return Err(peblar_error(ChargerIoClass::NotPermitted, "Peblar telemetry is stale"));
    }
    narrowed.deadline = narrowed.deadline ? std::min(*narrowed.deadline, *earliest) : *earliest;
    if (auto ok = narrowed.check(); !ok) co_return Err(std::move(ok).error());
  }

  if (amps) {
    const auto milliamperes = milliamperes_of(*amps);
    if (auto written = co_await write_current(link, milliamperes, narrowed); !written) co_return written;
    // Remembered only after a successful write, so a later enable does not repeat a value that
    // failed.
    link.last_current_ma = milliamperes;
  }
  if (enable) {
    // When amps came with the call, last_current_ma is the value just written above; a disable
    // sends 0 and keeps last_current_ma.
    const auto milliamperes = *enable ? link.last_current_ma : 0u;
    if (auto written = co_await write_current(link, milliamperes, narrowed); !written) co_return written;
    link.enabled_by_adapter = *enable;
  }
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> PeblarCharger::write_current(PeblarLink& link, std::uint32_t milliamperes,
                                                              const ports::PreparedWrite& permit) {
  if (milliamperes > 0) {
    // This applies to a nonzero current of any kind, also to a change of limit while charging.
    // Zero is not held back, so a pause can always be attempted.
    const auto not_before = resume_not_before();
    if (not_before && clock_->now_monotonic() < *not_before) {
      co_return Err(peblar_error(ChargerIoClass::NotPermitted,
                                 "Peblar rolling pause limit is active; resume must wait"));
    }
  }
  bool pause = false;
  if (milliamperes > 0) {
    // Set before the write, so a resume whose answer is lost still makes the next zero count as a
    // pause. Writing zero again after a confirmed pause does not count, since both flags are
    // cleared by then.
    link.resumed = true;
  } else {
    pause = link.resumed || link.seen_charging;
  }

  bool delivered = false;
  auto result = co_await link.transport.write_current_register(milliamperes, permit, delivered);
  // An exception is the charger's own answer that it did not carry out the request, so the write
  // is not counted as delivered.
  if (!result && is_modbus_exception(result.error())) delivered = false;

  if (milliamperes > 0 && delivered) link.pause_unconfirmed = false;
  if (pause && delivered) {
    // A pause that was sent but not confirmed is recorded as well, since it may have taken effect.
    // Example: a pause times out after sending, is recorded with false and sets pause_unconfirmed;
    // resumed stays true, so the repeat is recorded with true, which marks it as following an
    // unconfirmed one.
    pause_limit_->record_pause(clock_->now_monotonic(), link.pause_unconfirmed);
    if (!result) {
      link.pause_unconfirmed = true;
    } else {
      link.resumed = false;
      link.seen_charging = false;
    }
  }
  co_return result;
}

// ---------------------------------------------------------------- phases

asio::awaitable<ports::PhaseWriteReport> PeblarCharger::set_phases(std::uint8_t phases,
                                                                   ports::PreparedWrite permit) {
  auto link = co_await link_.lock();
  const auto generation = command_cell_.begin(ports::ChargerCommand::set_phases(phases));
  ports::PhaseWriteReport report;

  // Gathers the early exits into one result, so that the failure report is built in a single
  // place. The permit comes first, so a lapsed one causes no exchange.
  auto write = [&]() -> asio::awaitable<AppResult<void>> {
    if (auto ok = permit.check(); !ok) co_return Err(std::move(ok).error());
    if (auto detected = co_await detect_wiring(*link); !detected) co_return Err(std::move(detected).error());
    if (!link->relays) {
      co_return Err(
          peblar_error(ChargerIoClass::NotPermitted, "Peblar phase switching requires independent relays"));
    }
    if (phases != 1 && phases != 3) {
      co_return Err(peblar_error(ChargerIoClass::InvalidValue, "Peblar supports only 1 or 3 phases"));
    }
    bool delivered = false;
    // The flag only satisfies the transport's signature; a phase change takes no part in the pause
    // accounting.
    co_return co_await link->transport.write_phase_register(phases == 1 ? 1 : 0, permit, delivered);
  };
  if (auto written = co_await write(); !written) {
    report.write_error = written.error().to_string();
    report.write_rejected = is_refusal(written.error());
    command_cell_.update(generation, ports::ChargerCommandState::Failed, report.write_error);
    co_return report;
  }
  // From here on the write stands as applied. A failed or differing readback leaves these flags
  // set and only withholds verified.
  report.write_succeeded = true;
  report.switch_applied = true;

  auto read = co_await read_phase_setting(*link);
  if (!read) {
    report.readback_error = read.error().to_string();
  } else {
    report.reported_phases = *read;
    if (*read == phases) {
      report.verified = true;
    } else {
      report.readback_error =
          AppError::charger_io(
              ChargerIoError{
                  ChargerIoClass::InvalidResponse, std::nullopt,
                  fmt::format("Peblar phase readback mismatch: expected {}, got {}", phases, *read)})
              .to_string();
    }
  }
  // The command counts as accepted only when the readback matched, so a write that the charger
  // acknowledged can still end as Failed here.
  if (report.verified) {
    command_cell_.update(generation, ports::ChargerCommandState::Accepted);
  } else {
    command_cell_.update(generation, ports::ChargerCommandState::Failed, report.readback_error);
  }
  co_return report;
}

}  // namespace corvane::charger_adapters::peblar
