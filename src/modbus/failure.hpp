// How one Modbus request can fail, as the client reports it: the peer's
// exception answer, an answer that does not belong to the request, or an
// I/O failure with its kind. Charger adapters classify these further.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace corvane::modbus {

// The kinds of I/O failure that callers tell apart.
enum class IoKind : std::uint8_t {
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  UnexpectedEof,
  InvalidInput,
  InvalidData,
  TimedOut,
  Other,
};

struct IoFailure {
  IoKind kind = IoKind::Other;
  std::string text;  // the display text

  friend bool operator==(const IoFailure&, const IoFailure&) = default;
};

// The failure of an operating-system or Asio error code: the kind from the
// code, the text as the I/O layer prints it ("Connection refused (os error
// 111)").
IoFailure io_failure(std::error_code ec);
IoFailure io_failure(const boost::system::error_code& ec);

// The two ways a peer can close a connection while a response is awaited.
// Kind invalid data, "Modbus connection closed with an incomplete response".
IoFailure incomplete_response();
// Kind connection reset, "Modbus connection closed before a response".
IoFailure closed_before_response();

struct ExceptionAnswer {
  std::uint8_t function = 0;
  std::uint8_t code = 0;
  friend bool operator==(const ExceptionAnswer&, const ExceptionAnswer&) = default;
};

struct ProtocolMismatch {
  std::string description;
  friend bool operator==(const ProtocolMismatch&, const ProtocolMismatch&) = default;
};

using Failure = std::variant<ExceptionAnswer, ProtocolMismatch, IoFailure>;

template <class T>
using Outcome = Result<T, Failure>;

// The display text: the exception's text ("Illegal data address"), the
// mismatch description or the I/O text.
std::string describe(const Failure& failure);

}  // namespace corvane::modbus
