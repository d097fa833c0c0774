/*
 * Implements the charger operations on top of a shared register transport and a profile that says
 * where each value lives. Telemetry and identity are read in batches under the transport's lock
 * and decoded after it is released, so slow requests and pure decoding stay apart. Writes encode
 * the value first, send it with the caller's permit and record their progress in the command
 * tracker under a generation number. A phase change is also read back, since its acknowledgement
 * alone does not prove the switch.
 */
#include "charger_adapters/register_engine/register_io.hpp"

#include <algorithm>
#include <cmath>

#include "charger_adapters/register_engine/codecs.hpp"
#include "core/unicode_space.hpp"
#include "logging/log.hpp"

namespace corvane::charger_adapters {

namespace {

using ports::TelemetryGroup;

constexpr std::string_view kIoTarget = "corvane::charger_adapters::alfen::register_io::io";

// Entry positions in the telemetry batch.
enum Entry : std::size_t {
  // These positions index kTelemetryReadPoints as well as both vectors of the batch, so the enum
  // and that list must change together.
  kVoltage = 0,  // L1..L3 at 0..2
  kCurrent = 3,  // L1..L3 at 3..5
  kPower = 6,    // L1..L3 at 6..8
  kEnergy = 9,
  kStatus = 10,
  kPhases = 11,
  kTotalPower = 12,
  // Sits behind the profile's own points and exists only when an extension supplied a block.
  kBlock = 13,
};

bool finite(const std::optional<double>& v) {
  return v && std::isfinite(*v);
}

// Gives 0 for an absent, NaN or infinite reading, so a stored 0 is ambiguous; the validity of its
// group tells whether it was really read.
double stored(const std::optional<double>& v) {
  return finite(v) ? *v : 0.0;
}

// The largest of the durations that are present.
std::optional<std::uint64_t> longest(const BatchResult& batch, std::initializer_list<std::size_t> entries) {
  // The points of one quantity may arrive in different requests, so the slowest one counts;
  // entries whose read failed are skipped, and with none left the result is absent.
  std::optional<std::uint64_t> out;
  for (std::size_t e : entries) {
    const auto& d = batch.durations_ms[e];
    if (d && (!out || *d > *out)) out = d;
  }
  return out;
}

// 1 or 3 from a decoded phase number (to the nearest integer, ties away
// from zero); anything else is none.
std::optional<std::uint8_t> phase_count(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  // 2.5 rounds to 3 and is accepted, 2.4 rounds to 2 and gives none. NaN equals neither number and
  // gives none too.
  double n = std::round(*v);
  if (n == 1.0) return std::uint8_t{1};
  if (n == 3.0) return std::uint8_t{3};
  return std::nullopt;
}

// A text point's text when its words were delivered; a decoding failure
// and an empty text give none.
std::optional<std::string> point_text(const DataPoint& point, const std::optional<Words>& words) {
  if (!words || words->size() < point.count) return std::nullopt;
  auto text = decode_text(*words);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

ports::ChargerCapabilities fixed_capabilities() {
  ports::ChargerCapabilities c;
  c.current_limit = ports::CapabilitySupport::Supported;
  c.charging_enabled = ports::CapabilitySupport::Supported;
  c.phase_switching = ports::CapabilitySupport::Unknown;
  c.lifetime_energy = ports::CapabilitySupport::Supported;
  c.phase_readback = ports::CapabilitySupport::Supported;
  return c;
}

}  // namespace

// Works on the batch alone and does no I/O. The batch must hold an entry for each telemetry point,
// failed ones included, because the entries are indexed without a check.
ports::ChargerTelemetry decode_telemetry(const ChargerProfile& profile, const RegisterExtension* extension,
                                         const BatchResult& batch, ports::MonoTime started) {
  ports::ChargerTelemetry t;
  // Counted from before the lock was requested, so time spent waiting and reading shortens the
  // validity instead of making old values look fresh.
  const ports::MonoTime valid_until = started + kTelemetryValidity;
  auto decoded = [&](std::size_t entry) {
    return decode_number(profile.point(kTelemetryReadPoints[entry]), batch.values[entry]);
  };

  t.read_voltages_ms = longest(batch, {kVoltage, kVoltage + 1, kVoltage + 2});
  t.read_currents_ms = longest(batch, {kCurrent, kCurrent + 1, kCurrent + 2});
  t.read_powers_ms = longest(batch, {kPower, kPower + 1, kPower + 2, kTotalPower});
  t.read_energy_ms = batch.durations_ms[kEnergy];
  t.read_status_ms = longest(batch, {kStatus, kPhases});

  std::array<std::optional<double>, 3> volts, amps, watts;
  for (std::size_t i = 0; i < 3; ++i) {
    volts[i] = decoded(kVoltage + i);
    amps[i] = decoded(kCurrent + i);
    watts[i] = decoded(kPower + i);
    t.voltages_v[i] = stored(volts[i]);
    t.currents_a[i] = stored(amps[i]);
    t.phase_powers_w[i] = stored(watts[i]);
  }
  // Completeness is judged on the raw readings, before missing values are replaced below; a power
  // derived from voltage and current therefore never makes the phase powers count as read.
  const bool volts_complete = std::all_of(volts.begin(), volts.end(), finite);
  const bool amps_complete = std::all_of(amps.begin(), amps.end(), finite);
  const bool watts_complete = std::all_of(watts.begin(), watts.end(), finite);

  // A phase power below 1 W is taken from voltage times current.
  for (std::size_t i = 0; i < 3; ++i) {
    // A missing power was stored as 0 and so qualifies too. The absolute value keeps a real
    // negative reading such as -500 W untouched.
    if (std::fabs(t.phase_powers_w[i]) < 1.0)
      t.phase_powers_w[i] = ports::phase_power_from(t.voltages_v[i], t.currents_a[i]);
  }
  t.per_phase_complete = amps_complete && watts_complete;

  const std::optional<double> total = decoded(kTotalPower);
  bool powers_valid = true;
  // The charger's own total comes first, then the sum of the raw phase powers. Without a total,
  // raw readings of 0.5 W each give 1.5 W, even if the stored phase powers were replaced above.
  // The last resort adds those stored values and leaves the group without validity.
  if (finite(total)) {
    t.power_w = *total;
  } else if (watts_complete) {
    t.power_w = *watts[0] + *watts[1] + *watts[2];
  } else {
    t.power_w = t.phase_powers_w[0] + t.phase_powers_w[1] + t.phase_powers_w[2];
    powers_valid = false;
  }

  const std::optional<double> energy = decoded(kEnergy);
  // A negative reading is stored as 0 and still counts as valid, whereas a missing one leaves the
  // field as it was.
  if (finite(energy)) t.energy_kwh = *energy < 0.0 ? 0.0 : *energy;

  bool status_matched = false;
  if (auto text = point_text(profile.point(Point::Status), batch.values[kStatus])) {
    const std::string_view trimmed = core::trim_unicode_space(*text);
    for (const auto& m : profile.status_mapping) {
      // Both sides are trimmed, so padding in the profile or the register does not matter. The
      // first match wins if the mapping holds duplicates.
      if (core::trim_unicode_space(m.charger_status) == trimmed) {
        t.status_code = m.status;
        status_matched = true;
        break;
      }
    }
    if (trimmed == "F") LOG_WARN(kIoTarget, "Alfen reports fault state F; charging control is unavailable");
    // Must stay after the last use of `trimmed`, which is a view into this text.
    t.status_raw = std::move(*text);
  }

  t.active_phases = phase_count(decoded(kPhases));

  if (extension != nullptr) {
    // Binding the result to a reference keeps the chosen optional alive until the end of this
    // branch, so the span made from it stays valid during decoding. An absent block becomes an
    // empty span, for which the extension gives absent fields.
    const auto& block = batch.values.size() > kBlock ? batch.values[kBlock] : std::optional<Words>{};
    t.setpoint_diagnostics = extension->decode_block(block ? std::span<const std::uint16_t>(*block)
                                                           : std::span<const std::uint16_t>());
    // A total above 25 W in either direction rules out idling without asking the extension. An
    // absent or NaN total does not, since an idle charger may have no usable power reading.
    const bool loud_total = total && !std::isnan(*total) && std::fabs(*total) > 25.0;
    if (!loud_total) {
      IdleCheckInputs in;
      // The raw readings are passed, not the stored ones: the idle check looks for NaN, which the
      // stored values have already turned into 0.
      in.phase_currents = amps;
      in.phase_powers = watts;
      in.status_matched = status_matched;
      in.status_code = t.status_code;
      in.setpoint = &t.setpoint_diagnostics;
      t.zero_current_idle = extension->idle_check(in);
    }
  }

  auto set = [&](TelemetryGroup g, bool valid) {
    // A group that is not valid keeps its default expiry; its values remain in the result
    // regardless.
    if (valid) t.validity_of(g) = valid_until;
  };
  set(TelemetryGroup::Voltages, volts_complete);
  set(TelemetryGroup::Currents, amps_complete);
  set(TelemetryGroup::Powers, powers_valid);
  set(TelemetryGroup::PhasePowers, watts_complete);
  set(TelemetryGroup::Energy, finite(energy));
  set(TelemetryGroup::Status, status_matched);
  set(TelemetryGroup::Phases, t.active_phases.has_value());
  set(TelemetryGroup::Setpoint, t.setpoint_diagnostics.requested_current_a.has_value());
  return t;
}

RegisterIoAdapter::RegisterIoAdapter(ChargerProfile profile,
                                     std::shared_ptr<SharedRegisterTransport> transport,
                                     std::shared_ptr<const ports::Clock> clock,
                                     std::shared_ptr<const RegisterExtension> extension)
    : profile_(std::move(profile)),
      extension_(std::move(extension)),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {}

ports::ChargerCapabilities RegisterIoAdapter::capabilities() {
  return fixed_capabilities();
}

std::optional<ports::ChargerCommandStatus> RegisterIoAdapter::last_command() {
  return commands_.snapshot();
}

ports::LinkHealth RegisterIoAdapter::link_healthy() {
  switch (transport_->link()) {
    case kLinkOpen:
      return ports::LinkHealth::Healthy;
    case kLinkClosed:
      return ports::LinkHealth::Unhealthy;
    default:
      return ports::LinkHealth::Unknown;
  }
}

boost::asio::awaitable<ports::ChargerTelemetry> RegisterIoAdapter::read_telemetry() {
  const ports::MonoTime started = clock_->now_monotonic();
  // Local copies give the block's made-up point and the profile's points one common array. It
  // lives in the coroutine frame, so the pointers in `refs` hold across the awaits.
  std::array<DataPoint, kTelemetryReadPoints.size() + 1> points;
  std::array<const DataPoint*, kTelemetryReadPoints.size() + 1> refs;
  for (std::size_t i = 0; i < kTelemetryReadPoints.size(); ++i) {
    points[i] = profile_.point(kTelemetryReadPoints[i]);
    refs[i] = &points[i];
  }
  std::size_t n = kTelemetryReadPoints.size();
  if (extension_) {
    const RegisterBlock b = extension_->block();
    // Unscaled U16 is only a neutral wrapper, as the batch uses just unit, address and count; the
    // extension interprets the words.
    points[n] = DataPoint{false, 1.0, b.start, b.count, ValueType::U16, b.unit_id};
    refs[n] = &points[n];
    ++n;
  }
  BatchResult batch;
  {
    // The lock covers the whole batch, so other users of the shared transport cannot slip in
    // between its requests. It ends with this scope, before decoding.
    auto held = co_await transport_->lock();
    batch = co_await read_batch(held.transport(), std::span<const DataPoint* const>(refs.data(), n), *clock_);
    // Has to happen while the lock is held, because read_batch swallows failures and leaves the
    // link state to its caller.
    held.record_link();
  }
  co_return decode_telemetry(profile_, extension_.get(), batch, started);
}

boost::asio::awaitable<ports::ChargerIdentity> RegisterIoAdapter::read_identity() {
  const std::array<const DataPoint*, 3> refs = {&profile_.point(Point::Manufacturer),
                                                &profile_.point(Point::FirmwareVersion),
                                                &profile_.point(Point::StationSerial)};
  BatchResult batch;
  {
    auto held = co_await transport_->lock();
    batch = co_await read_batch(held.transport(), refs, *clock_);
    held.record_link();
  }
  ports::ChargerIdentity id;
  // The model is filled from the Manufacturer point; each of the three texts can be absent without
  // affecting the others.
  id.model = point_text(*refs[0], batch.values[0]);
  id.firmware = point_text(*refs[1], batch.values[1]);
  id.serial = point_text(*refs[2], batch.values[2]);
  co_return id;
}

// Separates two outcomes: an error means the read failed, while success with an empty value means
// the register held something other than 1 or 3 phases.
boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> RegisterIoAdapter::read_phases() {
  const DataPoint& p = profile_.point(Point::Phases);
  auto words = co_await transport_->read_locked(p.unit_id, p.address, p.count);
  if (!words) co_return Err(std::move(words).error());
  co_return phase_count(decode_number(p, std::span<const std::uint16_t>(*words)));
}

boost::asio::awaitable<AppResult<void>> RegisterIoAdapter::write_current(ports::PreparedWrite permit,
                                                                         float amps) {
  const DataPoint& p = profile_.point(Point::AmpsConfig);
  auto words = encode_number(p, static_cast<double>(amps));
  // Returning before the command is begun means a value that cannot be encoded leaves the last
  // recorded command unchanged.
  if (!words) co_return Err(std::move(words).error());
  const std::uint64_t generation = commands_.begin(ports::ChargerCommand::current_limit(amps));
  auto written =
      co_await transport_->write_prepared_locked(p.unit_id, p.address, std::move(*words), std::move(permit));
  if (!written) {
    commands_.update(generation, ports::ChargerCommandState::Failed, written.error().to_string());
    co_return written;
  }
  // Accepted rather than confirmed, because the limit is not read back.
  commands_.update(generation, ports::ChargerCommandState::Accepted);
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> RegisterIoAdapter::set_current(ports::PreparedWrite permit,
                                                                       float amps) {
  co_return co_await write_current(std::move(permit), amps);
}

boost::asio::awaitable<AppResult<void>> RegisterIoAdapter::set_enabled(bool enabled,
                                                                       ports::PreparedWrite permit) {
  // Charging is allowed by the next non-zero current limit; enabling only
  // confirms that the permit still holds.
  if (enabled) co_return permit.check();
  // Disabling is a current limit of 0 A, so it shows up in the command record as a current limit.
  co_return co_await write_current(std::move(permit), 0.0f);
}

boost::asio::awaitable<AppResult<void>> RegisterIoAdapter::set_enabled_with_current(
    bool enabled, ports::PreparedWrite permit, float amps) {
  co_return co_await write_current(std::move(permit), enabled ? amps : 0.0f);
}

boost::asio::awaitable<ports::PhaseWriteReport> RegisterIoAdapter::set_phases(std::uint8_t phases,
                                                                              ports::PreparedWrite permit) {
  using State = ports::ChargerCommandState;
  ports::PhaseWriteReport report;
  // Begun before encoding, unlike in write_current, so that an encoding failure is recorded as a
  // failed command as well.
  const std::uint64_t generation = commands_.begin(ports::ChargerCommand::set_phases(phases));
  const DataPoint& p = profile_.point(Point::Phases);
  auto words = encode_number(p, static_cast<double>(phases));
  if (!words) {
    std::string text = words.error().to_string();
    report.write_error = text;
    report.readback_error = text;
    commands_.update(generation, State::Failed, std::move(text));
    co_return report;
  }
  auto written =
      co_await transport_->write_prepared_locked(p.unit_id, p.address, std::move(*words), std::move(permit));
  if (!written) {
    std::string text = written.error().to_string();
    // The kind of refusal is recognised by name within the error text, so this depends on the
    // wording of that text. Other failures, such as a lost link, leave write_rejected unset.
    report.write_rejected = text.find("IllegalDataValue") != std::string::npos ||
                            text.find("IllegalDataAddress") != std::string::npos;
    report.write_error = text;
    commands_.update(generation, State::Failed, std::move(text));
    co_return report;
  }
  report.write_succeeded = true;
  auto read_back = co_await read_phases();
  if (!read_back) {
    // The write was acknowledged and nothing contradicts it, so the switch counts as applied but
    // not as verified, and the command stays at accepted.
    report.switch_applied = true;
    report.readback_error = read_back.error().to_string();
    commands_.update(generation, State::Accepted);
    co_return report;
  }
  report.reported_phases = *read_back;
  // An empty read-back never equals the request. If 1 phase was requested and 3 is read, the write
  // has succeeded, yet the switch is neither verified nor applied.
  report.verified = *read_back == phases;
  report.switch_applied = report.verified;
  commands_.update(generation, report.verified ? State::Confirmed : State::Accepted);
  co_return report;
}

}  // namespace corvane::charger_adapters
