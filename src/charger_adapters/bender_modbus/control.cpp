// The Bender adapter's writes: the current-limit set-point 1000, guarded by
// the caller's permit and the freshness of the adapter's own readings, and
// acknowledged by the charger.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "charger_adapters/bender_modbus/adapter.hpp"
#include "charger_adapters/modbus_transport_errors.hpp"
#include "modbus/codec.hpp"
#include "modbus/connection.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters {

namespace asio = boost::asio;
using ports::TelemetryGroup;

namespace {

// The empty second field is the exception code. These errors carry none, because the code is
// filled in only where the charger itself answered with a Modbus exception.
AppError control_error(ChargerIoClass cls, std::string message) {
  return AppError::charger_io(ChargerIoError{cls, std::nullopt, std::move(message)});
}

// Zero, or 6 A up to the register's 32 A, rounded to whole amperes (halves
// away from zero).
AppResult<std::uint16_t> bender_setpoint_of(float amps) {
  const double a = amps;
  // The gap between 0 and 6 is refused before rounding, so 5.9 fails instead of becoming 6. NaN,
  // infinities and negative values fail here too.
  if (!std::isfinite(a) || !(a == 0.0 || (a >= 6.0 && a < 65536.0))) {
    return Err(control_error(ChargerIoClass::InvalidValue, "Bender current must be zero or at least 6 A"));
  }
  const double rounded = std::round(a);
  // The limit is checked on the rounded value: 32.4 becomes 32 and passes, 32.5 becomes 33 and is
  // refused. What remains is 0 or 6 to 32, so the cast below cannot overflow.
  if (rounded > 32.0)
    return Err(control_error(ChargerIoClass::InvalidValue, "Bender current must be at most 32 A"));
  return static_cast<std::uint16_t>(rounded);
}

}  // namespace

// Sends the set-point `writes` times and records the outcome in command_. The caller must hold the
// state lock throughout, since `s` is used across every suspension.
asio::awaitable<AppResult<void>> BenderCharger::write_setpoint(State& s, std::uint16_t amps,
                                                               const ports::PreparedWrite& permit,
                                                               int writes) {
  // Checked before begin(), so a permit refused here leaves no new command on record.
  if (auto ok = permit.check(); !ok) co_return ok;
  const auto generation = command_.begin(ports::ChargerCommand::current_limit(static_cast<float>(amps)));

  // Wrapping the exchange in a lambda brings every early exit back to one place, where the command
  // is marked Accepted or Failed. It captures by reference, which holds because it is awaited
  // within this same frame.
  auto attempt = [&]() -> asio::awaitable<AppResult<void>> {
    ports::PreparedWrite bounded = permit;
    // A stop (0 A) skips this block and needs only the permit, so missing readings cannot block
    // it.
    if (amps != 0) {
      const auto& c = s.cached;
      const auto& status = c.validity_of(TelemetryGroup::Status);
      const auto& currents = c.validity_of(TelemetryGroup::Currents);
      const auto& power = c.validity_of(TelemetryGroup::Powers);
      if (!status || !currents || !power || !s.detected) {
        co_return Err(control_error(ChargerIoClass::NotPermitted, "Bender control telemetry is unavailable"));
      }
      // The earliest expiry wins: readings valid until 12 s, 10 s and 11 s with a permit until 15
      // s give a deadline of 10 s. A permit without a deadline leaves the readings' own.
      auto deadline = std::min({*status, *currents, *power});
      if (permit.deadline) deadline = std::min(deadline, *permit.deadline);
      bounded.deadline = deadline;
    }
    for (int i = 0; i < writes; ++i) {
      if (auto ok = bounded.check(); !ok) co_return ok;
      if (auto c = co_await connect(s); !c) co_return c;
      // Checked again because connecting may suspend long enough for the deadline to pass.
      if (auto ok = bounded.check(); !ok) co_return ok;
      modbus::Request request = modbus::WriteMultipleRegisters{kBenderSetpointRegister, {amps}};
      auto answer =
          co_await runtime::timeout(timer_->sleep(settings_.timeout), s.client->call(std::move(request)));
      // The outer result is empty when the timer won; the inner one holds the charger's answer or
      // the link's failure.
      if (!answer) co_return Err(control_error(ChargerIoClass::Timeout, "Bender write timed out"));
      if (!*answer) {
        const auto& failure = answer->error();
        if (auto* e = std::get_if<modbus::ExceptionAnswer>(&failure)) {
          co_return Err(AppError::charger_io(ChargerIoError{
              ChargerIoClass::ModbusException, e->code,
              fmt::format("Bender rejected current limit: {}", modbus::exception_text(e->code))}));
        }
        if (auto* m = std::get_if<modbus::ProtocolMismatch>(&failure)) {
          co_return Err(control_error(ChargerIoClass::InvalidResponse, m->description));
        }
        co_return Err(
            AppError::charger_io(bender_io_error_to_charger_io_error(std::get<modbus::IoFailure>(failure))));
      }
      auto* ack = std::get_if<modbus::WriteMultipleRegistersResponse>(&answer->value());
      // The acknowledgement must echo the register and a count of one; any other reply counts as a
      // failed write.
      if (!ack || ack->address != kBenderSetpointRegister || ack->quantity != 1) {
        co_return Err(
            control_error(ChargerIoClass::InvalidResponse, "Unexpected Bender write acknowledgement"));
      }
    }
    co_return AppResult<void>{};
  };

  auto r = co_await attempt();
  if (r) {
    // Accepted means acknowledged only; confirmation waits for a later reading of the register.
    command_.update(generation, ports::ChargerCommandState::Accepted);
  } else {
    // A refusal leaves the link and the readings it was decided on; an
    // exchange that failed takes them down.
    if (no_answer(r.error())) reset_link(s);
    command_.update(generation, ports::ChargerCommandState::Failed, r.error().to_string());
  }
  co_return r;
}

// Validates the value before taking the lock, so a bad current fails without waiting for a running
// exchange.
asio::awaitable<AppResult<void>> BenderCharger::write_current(float amps,
                                                              const ports::PreparedWrite& permit) {
  auto value = bender_setpoint_of(amps);
  if (!value) co_return Err(std::move(value).error());
  auto lock = co_await state_.lock();
  State& s = *lock;
  const auto& c = s.cached;
  // The last successful enable or stop decides. Only while that is Unknown does the set-point
  // reading count, and without a valid one the charger is taken as stopped, giving two writes for
  // a non-zero limit.
  const bool enabled = s.last_enable == EnableState::Enabled ||
                       (s.last_enable == EnableState::Unknown && c.validity_of(TelemetryGroup::Setpoint) &&
                        c.setpoint_diagnostics.charging_allowed == true);
  // A charger taken to be stopped gets a new limit twice, so that it resumes.
  const int writes = (*value == 0 || enabled) ? 1 : 2;
  auto r = co_await write_setpoint(s, *value, permit, writes);
  // Updated only once every requested write was acknowledged.
  if (r) s.last_enable = *value > 0 ? EnableState::Enabled : EnableState::Disabled;
  co_return r;
}

// Sends a single write whatever the enable state; the named lock keeps the state held until the
// exchange ends.
asio::awaitable<AppResult<void>> BenderCharger::set_current(ports::PreparedWrite permit, float amps) {
  auto value = bender_setpoint_of(amps);
  if (!value) co_return Err(std::move(value).error());
  auto lock = co_await state_.lock();
  co_return co_await write_setpoint(*lock, *value, permit, 1);
}

asio::awaitable<AppResult<void>> BenderCharger::set_enabled(bool enabled, ports::PreparedWrite permit) {
  // Refused before any exchange, because this call carries no current to resume with.
  if (enabled) co_return Err(AppError::modbus("Bender resume requires an explicit current budget").refusal());
  co_return co_await write_current(0.0f, permit);
}

asio::awaitable<AppResult<void>> BenderCharger::set_enabled_with_current(bool enabled,
                                                                         ports::PreparedWrite permit,
                                                                         float amps) {
  // When disabling, `amps` is dropped before validation, so even an invalid value cannot prevent a
  // stop.
  co_return co_await write_current(enabled ? amps : 0.0f, permit);
}

// Answers without taking the lock or contacting the charger, and marks the write as rejected.
asio::awaitable<ports::PhaseWriteReport> BenderCharger::set_phases(std::uint8_t, ports::PreparedWrite) {
  ports::PhaseWriteReport report;
  report.write_error = std::string(kBenderPhaseRefusal);
  report.write_rejected = true;
  co_return report;
}

}  // namespace corvane::charger_adapters
