// The Alfen telemetry read: a fixed list of registers, one request each, in
// order; a failed request only affects its own reading.
#include <bit>
#include <cmath>

#include "charger_adapters/alfen/adapter.hpp"
#include "charger_adapters/register_engine/alfen_setpoint_block.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace corvane::charger_adapters {

namespace asio = boost::asio;
using ports::TelemetryGroup;

namespace {

AppError incomplete_value() {
  return AppError::charger_io(
      ChargerIoError{ChargerIoClass::InvalidResponse, std::nullopt, "Incomplete Alfen register value"});
}

// The high word comes first: 0x41C8, 0x0000 gives 25.0. NaN and infinity decode without an error,
// so callers test for them.
AppResult<double> decode_f32(std::span<const std::uint16_t> w) {
  if (w.size() < 2) return Err(AppError::modbus("Insufficient registers for 32-bit float"));
  return static_cast<double>(std::bit_cast<float>((std::uint32_t{w[0]} << 16) | w[1]));
}

// Four words, the highest first: 0x408F, 0x4000, 0, 0 gives 1000.0.
AppResult<double> decode_f64(std::span<const std::uint16_t> w) {
  if (w.size() < 4) return Err(AppError::modbus("Insufficient registers for 64-bit float"));
  // Each shifted word is widened before its shift, because a 16-bit value promotes only to int and
  // a shift by 32 or 48 would be undefined.
  std::uint64_t bits =
      (std::uint64_t{w[0]} << 48) | (std::uint64_t{w[1]} << 32) | (std::uint64_t{w[2]} << 16) | w[3];
  return std::bit_cast<double>(bits);
}

AppResult<std::uint32_t> decode_u32(std::span<const std::uint16_t> w) {
  if (w.size() < 2) return Err(AppError::modbus("Insufficient registers for u32"));
  return (std::uint32_t{w[0]} << 16) | w[1];
}

AppResult<std::array<double, 3>> decode_three_f32(std::span<const std::uint16_t> w) {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // A subspan that starts past the end is undefined, so input that is too short becomes an empty
    // span and decode_f32 turns it into an error.
    auto v = decode_f32(w.size() >= 2 * i ? w.subspan(2 * i) : std::span<const std::uint16_t>{});
    if (!v) return Err(std::move(v).error());
    out[i] = *v;
  }
  return out;
}

// Keeps the class and code of a charger I/O error; another kind of error is reduced to its text
// under Unclassified.
ChargerIoError as_issue(const AppError& e) {
  if (const auto* io = e.charger_io_error()) return *io;
  return ChargerIoError{ChargerIoClass::Unclassified, std::nullopt, e.to_string()};
}

bool all_finite(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

std::array<double, 3> zero_non_finite(std::array<double, 3> v) {
  for (auto& x : v) {
    if (!std::isfinite(x)) x = 0.0;
  }
  return v;
}

}  // namespace

// Each word holds two characters, high byte first: 0x4332 followed by zero words gives "C2". NULs
// and spaces are cut from both ends, while those inside the text stay.
std::string alfen_status_text(std::span<const std::uint16_t> words) {
  std::string bytes;
  for (auto w : words) {
    bytes.push_back(static_cast<char>(w >> 8));
    bytes.push_back(static_cast<char>(w & 0xFF));
  }
  std::string text = utf8_lossy(bytes);
  auto trimmed = [](char c) { return c == '\0' || c == ' '; };
  std::size_t b = 0, e = text.size();
  while (b < e && trimmed(text[b])) ++b;
  while (e > b && trimmed(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// The first letter decides, except for C and D, where the whole text counts: "C1" gives 1 but "C2"
// or a bare "C" gives 2. Empty text and other letters, F and lower case included, are an
// InvalidValue error, so a fault state has no number.
AppResult<std::uint32_t> map_alfen_status(std::string_view text) {
  auto invalid = [&] {
    return Err(AppError::charger_io(ChargerIoError{ChargerIoClass::InvalidValue, std::nullopt,
                                                   fmt::format("Invalid Alfen status: {}", text)}));
  };
  if (text.empty()) return invalid();
  switch (text.front()) {
    case 'A':
    case 'E':
      return std::uint32_t{0};
    case 'B':
      return std::uint32_t{1};
    case 'C':
    case 'D':
      return (text == "C1" || text == "D1") ? std::uint32_t{1} : std::uint32_t{2};
    default:
      return invalid();
  }
}

namespace {

// One telemetry read in progress: the requests to one socket, the record
// they fill and until when its readings count as fresh.
struct TelemetryRead {
  SharedRegisterTransport& transport;
  std::uint8_t unit;
  // One expiry shared by the whole round, fixed before the first request, so a slow round does not
  // make its readings look younger than they are.
  ports::MonoTime valid_until;
  // Refers to the record in read_telemetry's coroutine frame, so this object must not outlive that
  // call.
  ports::ChargerTelemetry& t;

  // One request, with the word count checked.
  asio::awaitable<AppResult<Words>> words(std::uint16_t address, std::uint16_t count) {
    auto words = co_await transport.read_locked(unit, address, count);
    // The readers below dereference their decoded values without a test; this check is what makes
    // that valid, as a decoder fails only on too few words.
    if (words && words->size() != count) co_return Err(incomplete_value());
    co_return words;
  }

  void issue(const char* name, const AppError& e) { t.reading_issues[name] = as_issue(e); }
};

// The status text (1201..1205), under the io lock so that no write falls
// between the read and the freshness it sets; gives the status number when
// the text maps to one.
asio::awaitable<std::optional<std::uint32_t>> read_status(TelemetryRead& r,
                                                          runtime::Mutex<AlfenIoState>& io_state,
                                                          const ports::Clock& clock) {
  std::optional<std::string> status_text;
  {
    auto io = co_await io_state.lock();
    auto words = co_await r.words(1201, 5);
    if (words) {
      io->status_text = alfen_status_text(*words);
    } else {
      // A failed read also forgets the previous text, so the shared state turns faulted below
      // instead of resting on an old status.
      io->status_text.reset();
      r.issue("status", words.error());
    }
    if (io->status_text && !io->status_text->empty() && io->status_text->front() == 'F') {
      LOG_WARN(kAlfenReadsTarget, "Alfen reports fault state F; charging control is unavailable");
    }
    const bool mapped = io->status_text && map_alfen_status(*io->status_text).has_value();
    // Counted from the answer, not from the start of the round as r.valid_until is. The heartbeat
    // bounds its permit by this expiry, and text that does not map leaves it without one.
    io->status_valid_until =
        mapped ? AlfenStatusValidity::valid_until(clock.now_monotonic() + kAlfenStatusFreshness)
               : AlfenStatusValidity::faulted();
    // Copied so that the record can be filled in after the lock is released.
    status_text = io->status_text;
  }
  // The raw text is kept even when it maps to no number; the code and the Status freshness are set
  // only when it does.
  r.t.status_raw = status_text;
  if (!status_text) co_return std::nullopt;
  auto code = map_alfen_status(*status_text);
  if (!code) co_return std::nullopt;
  r.t.status_code = *code;
  r.t.validity_of(TelemetryGroup::Status) = r.valid_until;
  co_return *code;
}

// The requested current (1210): charging is allowed above zero.
asio::awaitable<void> read_requested_current(TelemetryRead& r) {
  auto words = co_await r.words(1210, 2);
  if (!words) co_return r.issue("enabled", words.error());
  const double v = *decode_f32(*words);
  auto& sp = r.t.setpoint_diagnostics;
  // A NaN compares false and so counts as not allowed; the requested current and the freshness of
  // the group need a finite value.
  sp.charging_allowed = v > 0.0;
  if (std::isfinite(v)) {
    sp.requested_current_a = v;
    r.t.validity_of(TelemetryGroup::Setpoint) = r.valid_until;
  }
}

// The total power (344), also when it is not finite.
asio::awaitable<std::optional<double>> read_total_power(TelemetryRead& r) {
  auto words = co_await r.words(344, 2);
  if (!words) {
    r.issue("power_w", words.error());
    co_return std::nullopt;
  }
  const double v = *decode_f32(*words);
  r.t.power_w = std::isfinite(v) ? v : 0.0;
  if (std::isfinite(v)) r.t.validity_of(TelemetryGroup::Powers) = r.valid_until;
  // The record gets 0 for a value that is not finite, but the caller gets the value as read, for
  // the idle check.
  co_return v;
}

// The energy meter (374, Wh as a 64-bit float).
asio::awaitable<void> read_energy(TelemetryRead& r) {
  auto words = co_await r.words(374, 4);
  if (!words) co_return r.issue("energy_kwh", words.error());
  const double v = *decode_f64(*words);
  if (std::isfinite(v)) {
    r.t.energy_kwh = v / 1000.0;
    r.t.validity_of(TelemetryGroup::Energy) = r.valid_until;
  }
}

using PhaseReadings = std::array<std::optional<double>, 3>;

// Three per-phase floats from `address` into `into` (values that are not
// finite as 0, the group fresh only when all three are); gives the values
// as read, none when the request failed.
asio::awaitable<PhaseReadings> read_per_phase(TelemetryRead& r, std::uint16_t address, const char* name,
                                              std::array<double, 3>& into, TelemetryGroup group) {
  PhaseReadings read{};
  auto words = co_await r.words(address, 6);
  if (!words) {
    r.issue(name, words.error());
    co_return read;
  }
  const auto v = *decode_three_f32(*words);
  for (std::size_t i = 0; i < 3; ++i) read[i] = v[i];
  // For example 16, NaN, 16 is stored as 16, 0, 16 and the group is not marked fresh, while the
  // returned values keep the NaN so that complete() rejects them.
  into = zero_non_finite(v);
  if (all_finite(v)) r.t.validity_of(group) = r.valid_until;
  co_return read;
}

// The phases in use (1215): 1 or 3, anything else unknown.
asio::awaitable<void> read_active_phases(TelemetryRead& r) {
  auto words = co_await r.words(1215, 1);
  if (!words) co_return r.issue("phases", words.error());
  const auto v = (*words)[0];
  // Another number leaves the phase count and its freshness untouched and records no issue, since
  // the request itself succeeded.
  if (v == 1 || v == 3) {
    r.t.active_phases = static_cast<std::uint8_t>(v);
    r.t.validity_of(TelemetryGroup::Phases) = r.valid_until;
  }
}

// The applied current and the set-point's remaining validity (1206..1209).
asio::awaitable<void> read_applied_current(TelemetryRead& r) {
  auto words = co_await r.words(1206, 4);
  if (!words) co_return r.issue("applied_current_and_validity", words.error());
  auto& sp = r.t.setpoint_diagnostics;
  const double applied = *decode_f32(*words);
  if (std::isfinite(applied)) sp.actual_applied_current_a = applied;
  // The first two words hold the applied current, so the remaining time starts at the third,
  // register 1208.
  sp.valid_time_s = *decode_u32(std::span<const std::uint16_t>(*words).subspan(2));
}

// The safe current and whether the set-point is accounted (1212..1214).
asio::awaitable<void> read_safe_current(TelemetryRead& r) {
  auto words = co_await r.words(1212, 3);
  if (!words) co_return r.issue("safe_current_and_accounted", words.error());
  auto& sp = r.t.setpoint_diagnostics;
  const double safe = *decode_f32(*words);
  if (std::isfinite(safe)) sp.safe_current_a = safe;
  // The flag is the third word, register 1214; a value other than 1 counts as not accounted.
  sp.setpoint_accounted = (*words)[2] == 1;
}

// Needs three values that were read and are finite, so both a failed request and a NaN on one
// phase make the set incomplete.
bool complete(const PhaseReadings& v) {
  return v[0] && v[1] && v[2] && std::isfinite(*v[0]) && std::isfinite(*v[1]) && std::isfinite(*v[2]);
}

// Whether the socket idles at zero current: never above 25 W total power,
// else as the set-point block's idle check finds.
bool zero_current_idle(const ports::ChargerTelemetry& t, std::uint8_t unit, std::optional<double> total_power,
                       const PhaseReadings& currents, const PhaseReadings& powers,
                       std::optional<std::uint32_t> status_code) {
  // The size counts, not the sign: -30 W rules out idling just as 30 W does. A missing or NaN
  // total does not, and leaves the decision to the idle check.
  if (total_power && std::abs(*total_power) > 25.0) return false;
  IdleCheckInputs inputs;
  inputs.phase_currents = currents;
  inputs.phase_powers = powers;
  inputs.status_matched = status_code.has_value();
  inputs.status_code = status_code;
  inputs.setpoint = &t.setpoint_diagnostics;
  return AlfenSetpointExtension(unit).idle_check(inputs);
}

}  // namespace

asio::awaitable<ports::ChargerTelemetry> AlfenCharger::read_telemetry() {
  ports::ChargerTelemetry t;
  // If the set-up steps fail, no telemetry register is asked for, and the reason is reported under
  // "status".
  if (auto init = co_await initialize_steps(); !init) {
    t.reading_issues["status"] = as_issue(init.error());
    co_return t;
  }
  // Held to the end of the round, so that rounds which overlap run one after the other.
  auto read_guard = co_await read_lock_.lock();
  const std::uint8_t unit = socket_unit();
  TelemetryRead r{*engine_->transport(), unit, clock_->now_monotonic() + kAlfenStatusFreshness, t};

  const auto status_code = co_await read_status(r, *io_, *clock_);
  co_await read_requested_current(r);
  const auto total_power = co_await read_total_power(r);
  co_await read_energy(r);
  const auto currents = co_await read_per_phase(r, 320, "currents_a", t.currents_a, TelemetryGroup::Currents);
  // The returned voltages are dropped, because completeness and the idle check use currents and
  // powers alone.
  co_await read_per_phase(r, 306, "voltages_v", t.voltages_v, TelemetryGroup::Voltages);
  co_await read_active_phases(r);
  const auto powers =
      co_await read_per_phase(r, 338, "phase_power_w", t.phase_powers_w, TelemetryGroup::PhasePowers);
  co_await read_applied_current(r);
  co_await read_safe_current(r);

  t.per_phase_complete = complete(currents) && complete(powers);
  // Must follow the requested, applied and safe current reads, since the idle check looks at the
  // set-point diagnostics they fill in.
  t.zero_current_idle = zero_current_idle(t, unit, total_power, currents, powers, status_code);
  t.awaiting_rfid = false;

  // Takes the time again after the last request, as a round longer than kAlfenStatusFreshness has
  // outlived the expiry fixed at its start.
  t.expire_stale(clock_->now_monotonic());
  co_return t;
}

}  // namespace corvane::charger_adapters
