/*
 * Turns I/O error codes into an IoFailure, a kind that callers can branch on plus a display text,
 * and renders any Failure as text. Both io_failure overloads take the kind from kind_of_errno when
 * the code's category carries errno values. The functions keep no state.
 */
#include "modbus/failure.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "modbus/codec.hpp"

namespace corvane::modbus {

namespace {

IoKind kind_of_errno(int e) {
  switch (e) {
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    default:
      return IoKind::Other;
  }
}

}  // namespace

IoFailure io_failure(std::error_code ec) {
  const auto& cat = ec.category();
  if (cat == std::system_category() || cat == std::generic_category()) {
    return {kind_of_errno(ec.value()), io_error_text(ec)};
  }
  // Numbers in other categories are not errno values, so matching them could give a false kind.
  return {IoKind::Other, ec.message()};
}

IoFailure io_failure(const boost::system::error_code& ec) {
  // Asio's eof belongs to its own category, so without this test it would end as Other.
  if (ec == boost::asio::error::eof) return {IoKind::UnexpectedEof, "unexpected end of file"};
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
    return {kind_of_errno(ec.value()), io_error_text(std::error_code(ec.value(), std::system_category()))};
  }
  return {IoKind::Other, ec.message()};
}

IoFailure incomplete_response() {
  return {IoKind::InvalidData, "Modbus connection closed with an incomplete response"};
}

// Shares its kind with ECONNRESET; only the text tells them apart.
IoFailure closed_before_response() {
  return {IoKind::ConnectionReset, "Modbus connection closed before a response"};
}

std::string describe(const Failure& failure) {
  if (auto* e = std::get_if<ExceptionAnswer>(&failure)) return std::string(exception_text(e->code));
  if (auto* m = std::get_if<ProtocolMismatch>(&failure)) return m->description;
  // The other two alternatives are ruled out by now, so std::get finds an IoFailure.
  return std::get<IoFailure>(failure).text;
}

}  // namespace corvane::modbus
