/*
 * Runs Modbus TCP request and answer exchanges over one socket, as coroutines that return failures
 * as values. The typed register calls build a Request, pass it to call and narrow the Response to
 * the one kind they expect. call writes the frame, then reads the header and the PDU through
 * read_exact, checks both against the request and decodes the PDU. The transaction counter, the
 * received byte count and the PDU buffer are shared between exchanges, so one call must finish
 * before the next starts.
 */
#include "modbus/connection.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Makes each awaited operation return its error code in a tuple instead of throwing, so the byte
// count is available even when it fails.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Err<Failure> mismatch(std::string text) {
  return Err(Failure{ProtocolMismatch{std::move(text)}});
}
}  // namespace

Connection::Connection(tcp::socket socket, std::uint8_t unit_id)
    : socket_(std::move(socket)), unit_id_(unit_id) {}

Connection::~Connection() = default;

int Connection::native_handle() {
  return socket_.native_handle();
}

// The error_code overload keeps a failing close from throwing. A read or write still pending on
// the socket completes with an error, which ends its call with a failure.
void Connection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Outcome<void>> Connection::read_exact(std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(data + got, size - got), kAwait);
    // Counted before the error check, so that bytes which arrive ahead of a close decide which
    // failure is reported.
    received_ += n;
    got += n;
    // received_ spans header and PDU: a peer that closes right after the 7 header bytes gives an
    // incomplete response, although this read of the PDU got nothing.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      // The peer closed while the buffer still had room.
      co_return Err(Failure{received_ > 0 ? incomplete_response() : closed_before_response()});
    }
    if (ec) co_return Err(Failure{io_failure(ec)});
  }
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<Response>> Connection::call(Request request) {
  const std::uint8_t fc = function_code(request);
  const std::uint16_t tid = next_transaction_++;
  // Copied because set_unit_id may run while this coroutine is suspended; the answer is compared
  // with the unit that was sent.
  const std::uint8_t unit = unit_id_;
  // The write buffer only refers to these bytes, so the frame must stay a local here until the
  // write completes.
  auto frame = encode_frame(tid, unit, encode_request(request));

  auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(frame), kAwait);
  // Without the reset, bytes of the previous answer would make a close before this one look like
  // an incomplete response.
  if (written > 0) received_ = 0;
  if (wec) co_return Err(Failure{io_failure(wec)});

  std::array<std::uint8_t, kHeaderSize> head{};
  if (auto r = co_await read_exact(head.data(), head.size()); !r) co_return Err(std::move(r).error());
  Header h{};
  h.transaction_id = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
  h.protocol_id = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  h.length = static_cast<std::uint16_t>((head[4] << 8) | head[5]);
  h.unit_id = head[6];
  if (h.protocol_id != 0)
    co_return mismatch(fmt::format("Invalid Modbus protocol id {} in response", h.protocol_id));
  // The length covers the unit id, already read with the header, and at least a function code. An
  // answer with two registers has a 6-byte PDU and so length 7; the accepted range 2 to 254 leaves
  // 1 to 253 bytes to read.
  if (h.length < 2 || h.length > kMaxPduSize + 1) {
    co_return mismatch(fmt::format("Invalid Modbus response length {}", h.length));
  }
  buffer_.resize(h.length - 1u);
  if (auto r = co_await read_exact(buffer_.data(), buffer_.size()); !r) co_return Err(std::move(r).error());

  if (h.transaction_id != tid) {
    co_return mismatch(fmt::format("Modbus response transaction id {} does not match the request's {}",
                                   h.transaction_id, tid));
  }
  if (h.unit_id != unit) {
    co_return mismatch(
        fmt::format("Modbus response unit id {} does not match the request's {}", h.unit_id, unit));
  }
  auto decoded = decode_response(buffer_);
  if (!decoded) co_return mismatch(std::move(decoded).error());
  // An exception passes this check too: 0x83 answers request 0x03 and becomes a failure below.
  if (!answers(*decoded, fc)) {
    co_return mismatch(fmt::format("Modbus response function code 0x{:02X} does not answer request 0x{:02X}",
                                   buffer_[0], fc));
  }
  if (auto* e = std::get_if<ExceptionResponse>(&*decoded)) {
    co_return Err(Failure{ExceptionAnswer{e->function, e->code}});
  }
  co_return std::move(*decoded);
}

asio::awaitable<Outcome<std::vector<std::uint16_t>>> Connection::read_holding_registers(std::uint16_t address,
                                                                                        std::uint16_t count) {
  Request request = ReadHoldingRegisters{address, count};
  auto r = co_await call(std::move(request));
  if (!r) co_return Err(std::move(r).error());
  auto* words = std::get_if<ReadRegistersResponse>(&*r);
  if (!words) co_return mismatch("Unexpected answer to a holding-register read");
  co_return std::move(words->words);
}

asio::awaitable<Outcome<std::vector<std::uint16_t>>> Connection::read_input_registers(std::uint16_t address,
                                                                                      std::uint16_t count) {
  Request request = ReadInputRegisters{address, count};
  auto r = co_await call(std::move(request));
  if (!r) co_return Err(std::move(r).error());
  auto* words = std::get_if<ReadRegistersResponse>(&*r);
  if (!words) co_return mismatch("Unexpected answer to an input-register read");
  co_return std::move(words->words);
}

asio::awaitable<Outcome<void>> Connection::write_single_register(std::uint16_t address, std::uint16_t value) {
  Request request = WriteSingleRegister{address, value};
  auto r = co_await call(std::move(request));
  if (!r) co_return Err(std::move(r).error());
  auto* echo = std::get_if<WriteSingleRegisterResponse>(&*r);
  if (!echo || echo->address != address || echo->value != value) {
    co_return mismatch("Write-single-register answer does not echo the request");
  }
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<void>> Connection::write_multiple_registers(std::uint16_t address,
                                                                    std::vector<std::uint16_t> values) {
  // Taken before the move, which leaves the size of values unspecified; the echo is compared with
  // it.
  const std::size_t quantity = values.size();
  Request request = WriteMultipleRegisters{address, std::move(values)};
  auto r = co_await call(std::move(request));
  if (!r) co_return Err(std::move(r).error());
  auto* echo = std::get_if<WriteMultipleRegistersResponse>(&*r);
  if (!echo || echo->address != address || echo->quantity != quantity) {
    co_return mismatch("Write-multiple-registers answer does not echo the request");
  }
  co_return Outcome<void>{};
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 literal, whose last group would otherwise run into the port, as in
  // "::1:502". The host must come without a port, or it would be bracketed as well.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace corvane::modbus
