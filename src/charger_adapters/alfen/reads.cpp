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

AppResult<double> decode_f32(std::span<const std::uint16_t> w) {
  if (w.size() < 2) return Err(AppError::modbus("Insufficient registers for 32-bit float"));
  return static_cast<double>(std::bit_cast<float>((std::uint32_t{w[0]} << 16) | w[1]));
}

AppResult<double> decode_f64(std::span<const std::uint16_t> w) {
  if (w.size() < 4) return Err(AppError::modbus("Insufficient registers for 64-bit float"));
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
    auto v = decode_f32(w.size() >= 2 * i ? w.subspan(2 * i) : std::span<const std::uint16_t>{});
    if (!v) return Err(std::move(v).error());
    out[i] = *v;
  }
  return out;
}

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

asio::awaitable<ports::ChargerTelemetry> AlfenCharger::read_telemetry() {
  ports::ChargerTelemetry t;
  if (auto init = co_await initialize_steps(); !init) {
    t.reading_issues["status"] = as_issue(init.error());
    co_return t;
  }
  auto read_guard = co_await read_lock_.lock();
  const std::uint8_t unit = socket_unit();
  auto& transport = *engine_->transport();
  const auto started = clock_->now_monotonic();
  const auto valid_until = started + kAlfenStatusFreshness;

  // One request, with the word count checked.
  auto read = [&](std::uint16_t address, std::uint16_t count) -> asio::awaitable<AppResult<Words>> {
    auto words = co_await transport.read_locked(unit, address, count);
    if (words && words->size() != count) co_return Err(incomplete_value());
    co_return words;
  };
  auto issue = [&](const char* name, const AppError& e) { t.reading_issues[name] = as_issue(e); };

  // Status, under the io lock so that no write falls between the read and
  // the freshness it sets.
  std::optional<std::string> status_text;
  {
    auto io = co_await io_->lock();
    auto words = co_await read(1201, 5);
    if (words) {
      io->status_text = alfen_status_text(*words);
    } else {
      io->status_text.reset();
      issue("status", words.error());
    }
    if (io->status_text && !io->status_text->empty() && io->status_text->front() == 'F') {
      LOG_WARN(kAlfenReadsTarget, "Alfen reports fault state F; charging control is unavailable");
    }
    const bool mapped = io->status_text && map_alfen_status(*io->status_text).has_value();
    io->status_valid_until =
        mapped ? AlfenStatusValidity::valid_until(clock_->now_monotonic() + kAlfenStatusFreshness)
               : AlfenStatusValidity::faulted();
    status_text = io->status_text;
  }
  t.status_raw = status_text;
  std::optional<std::uint32_t> status_code;
  if (status_text) {
    if (auto code = map_alfen_status(*status_text)) {
      status_code = *code;
      t.status_code = *code;
      t.validity_of(TelemetryGroup::Status) = valid_until;
    }
  }

  auto& sp = t.setpoint_diagnostics;
  if (auto words = co_await read(1210, 2)) {
    double v = *decode_f32(*words);
    sp.charging_allowed = v > 0.0;
    if (std::isfinite(v)) {
      sp.requested_current_a = v;
      t.validity_of(TelemetryGroup::Setpoint) = valid_until;
    }
  } else {
    issue("enabled", words.error());
  }

  std::optional<double> total_power;
  if (auto words = co_await read(344, 2)) {
    double v = *decode_f32(*words);
    total_power = v;
    t.power_w = std::isfinite(v) ? v : 0.0;
    if (std::isfinite(v)) t.validity_of(TelemetryGroup::Powers) = valid_until;
  } else {
    issue("power_w", words.error());
  }

  if (auto words = co_await read(374, 4)) {
    double v = *decode_f64(*words);
    if (std::isfinite(v)) {
      t.energy_kwh = v / 1000.0;
      t.validity_of(TelemetryGroup::Energy) = valid_until;
    }
  } else {
    issue("energy_kwh", words.error());
  }

  std::array<std::optional<double>, 3> currents_read{};
  if (auto words = co_await read(320, 6)) {
    auto v = *decode_three_f32(*words);
    for (std::size_t i = 0; i < 3; ++i) currents_read[i] = v[i];
    t.currents_a = zero_non_finite(v);
    if (all_finite(v)) t.validity_of(TelemetryGroup::Currents) = valid_until;
  } else {
    issue("currents_a", words.error());
  }

  if (auto words = co_await read(306, 6)) {
    auto v = *decode_three_f32(*words);
    t.voltages_v = zero_non_finite(v);
    if (all_finite(v)) t.validity_of(TelemetryGroup::Voltages) = valid_until;
  } else {
    issue("voltages_v", words.error());
  }

  if (auto words = co_await read(1215, 1)) {
    auto v = (*words)[0];
    if (v == 1 || v == 3) {
      t.active_phases = static_cast<std::uint8_t>(v);
      t.validity_of(TelemetryGroup::Phases) = valid_until;
    }
  } else {
    issue("phases", words.error());
  }

  std::array<std::optional<double>, 3> powers_read{};
  if (auto words = co_await read(338, 6)) {
    auto v = *decode_three_f32(*words);
    for (std::size_t i = 0; i < 3; ++i) powers_read[i] = v[i];
    t.phase_powers_w = zero_non_finite(v);
    if (all_finite(v)) t.validity_of(TelemetryGroup::PhasePowers) = valid_until;
  } else {
    issue("phase_power_w", words.error());
  }

  if (auto words = co_await read(1206, 4)) {
    double applied = *decode_f32(*words);
    if (std::isfinite(applied)) sp.actual_applied_current_a = applied;
    sp.valid_time_s = *decode_u32(std::span<const std::uint16_t>(*words).subspan(2));
  } else {
    issue("applied_current_and_validity", words.error());
  }

  if (auto words = co_await read(1212, 3)) {
    double safe = *decode_f32(*words);
    if (std::isfinite(safe)) sp.safe_current_a = safe;
    sp.setpoint_accounted = (*words)[2] == 1;
  } else {
    issue("safe_current_and_accounted", words.error());
  }

  auto complete = [](const std::array<std::optional<double>, 3>& v) {
    return v[0] && v[1] && v[2] && std::isfinite(*v[0]) && std::isfinite(*v[1]) && std::isfinite(*v[2]);
  };
  t.per_phase_complete = complete(currents_read) && complete(powers_read);

  if (total_power && std::abs(*total_power) > 25.0) {
    t.zero_current_idle = false;
  } else {
    IdleCheckInputs inputs;
    inputs.phase_currents = currents_read;
    inputs.phase_powers = powers_read;
    inputs.status_matched = status_code.has_value();
    inputs.status_code = status_code;
    inputs.setpoint = &sp;
    t.zero_current_idle = AlfenSetpointExtension(unit).idle_check(inputs);
  }
  t.awaiting_rfid = false;

  t.expire_stale(clock_->now_monotonic());
  co_return t;
}

}  // namespace corvane::charger_adapters
