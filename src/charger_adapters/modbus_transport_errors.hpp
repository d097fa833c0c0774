// How the Modbus charger transports report a failed request: every failure
// becomes a ChargerIoError whose class tells a charger that is off the
// network from one that refuses the request.
#pragma once

#include <utility>

#include "core/error.hpp"
#include "modbus/failure.hpp"

namespace corvane::charger_adapters {

// The message is the failure's text, unchanged, without a code. Class by
// kind: connection refused -> ConnectionRefused; reset, aborted, not
// connected, broken pipe, unexpected end of file -> ConnectionLost; invalid
// input, invalid data -> InvalidResponse; timed out -> Timeout; any other ->
// Unclassified.
ChargerIoError io_error_to_charger_io_error(const modbus::IoFailure& failure);

// An exception answer -> ModbusException with the code and the exception's
// text ("Illegal data address"; "Custom" for a code without a name); a
// protocol mismatch -> InvalidResponse with its description; an I/O failure
// by io_error_to_charger_io_error.
ChargerIoError modbus_failure_to_charger_io_error(const modbus::Failure& failure);

// The answer unchanged, or the failure as AppError::ChargerIo.
template <class T>
AppResult<T> modbus_result_to_charger_result(modbus::Outcome<T> outcome) {
  if (!outcome) return Err(AppError::charger_io(modbus_failure_to_charger_io_error(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return AppResult<void>{};
  } else {
    return std::move(outcome).value();
  }
}

}  // namespace corvane::charger_adapters
