/*
 * Maps Modbus failures to the charger error classes by which callers tell a lost connection from a
 * refusal. Exception answers keep their code, while protocol mismatches and I/O failures carry
 * none.
 */
#include "charger_adapters/modbus_transport_errors.hpp"

#include "modbus/codec.hpp"

namespace corvane::charger_adapters {

ChargerIoError io_error_to_charger_io_error(const modbus::IoFailure& failure) {
  using modbus::IoKind;
  ChargerIoClass cls = ChargerIoClass::Unclassified;
  // The switch has no default and cls starts as Unclassified, so a kind without a case still gives
  // a defined result.
  switch (failure.kind) {
    case IoKind::ConnectionRefused:
      cls = ChargerIoClass::ConnectionRefused;
      break;
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::NotConnected:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
      cls = ChargerIoClass::ConnectionLost;
      break;
    case IoKind::InvalidInput:
    case IoKind::InvalidData:
      cls = ChargerIoClass::InvalidResponse;
      break;
    case IoKind::TimedOut:
      cls = ChargerIoClass::Timeout;
      break;
    case IoKind::Other:
      cls = ChargerIoClass::Unclassified;
      break;
  }
  return ChargerIoError{cls, std::nullopt, failure.text};
}

ChargerIoError modbus_failure_to_charger_io_error(const modbus::Failure& failure) {
  if (auto* e = std::get_if<modbus::ExceptionAnswer>(&failure)) {
    return ChargerIoError{ChargerIoClass::ModbusException, e->code,
                          std::string(modbus::exception_text(e->code))};
  }
  if (auto* m = std::get_if<modbus::ProtocolMismatch>(&failure)) {
    return ChargerIoError{ChargerIoClass::InvalidResponse, std::nullopt, m->description};
  }
  // The two other alternatives have returned by now; std::get would throw if the variant held
  // something else than an IoFailure.
  return io_error_to_charger_io_error(std::get<modbus::IoFailure>(failure));
}

}  // namespace corvane::charger_adapters
