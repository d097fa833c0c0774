/*
 * Carries register reads and writes to the charger through one connection that is reused between
 * operations. The public operations go through read() or write_once(), which first call connect()
 * and then run the request against a time limit and compare the answer with what was asked; their
 * callers decide whether a failure costs the connection. client_ owns the socket and idle_ a
 * handle built on a duplicate of its descriptor, and the two are replaced and dropped together.
 * Nothing here locks them, so operations on one transport must not overlap: a failure in one would
 * destroy the connection another is waiting on.
 */
#include "charger_adapters/alfen/transport.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "charger_adapters/modbus_transport_errors.hpp"
#include "modbus/codec.hpp"
#include "modbus/connection.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes awaited operations return their error code as a value instead of throwing, so that a
// failed lookup can become an IoFailure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

AppError charger_error(ChargerIoClass cls, std::string message) {
  return AppError::charger_io(ChargerIoError{cls, std::nullopt, std::move(message)});
}

AppError io_error(const modbus::IoFailure& failure) {
  return AppError::charger_io(io_error_to_charger_io_error(failure));
}

// The outcome of one request as the Alfen transport reports it.
AppError request_error(const modbus::Failure& failure) {
  // An exception answer goes through alfen_exception_error to gain its name in the message; other
  // failures use the shared mapping.
  if (auto* e = std::get_if<modbus::ExceptionAnswer>(&failure))
    return AppError::charger_io(alfen_exception_error(e->code));
  return AppError::charger_io(modbus_failure_to_charger_io_error(failure));
}

// Host and service of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_address(std::string_view text) {
  // Splits at the last colon because an IPv6 host contains colons itself: "[::1]:502" gives "::1"
  // and "502". A missing colon or an empty port gives nothing.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// Holds either a socket or the failure, and open_connection relies on this when it dereferences
// the failure without a test.
struct Connected {
  std::shared_ptr<tcp::socket> socket;
  std::optional<modbus::IoFailure> failure;
};

// Resolves `address` and connects to each resolved endpoint in turn.
asio::awaitable<Connected> resolve_and_connect(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto parts = split_address(address);
  if (!parts)
    co_return Connected{nullptr, modbus::IoFailure{modbus::IoKind::InvalidInput, "invalid socket address"}};
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(parts->first, parts->second, kAwait);
  if (rec) co_return Connected{nullptr, modbus::io_failure(rec)};
  if (results.empty()) {
    co_return Connected{nullptr,
                        modbus::IoFailure{modbus::IoKind::InvalidInput, "could not resolve to any address"}};
  }
  std::optional<modbus::IoFailure> last;
  for (const auto& entry : results) {
    // A new socket for each endpoint, since the addresses of one name can belong to different
    // families and a failed socket is not reused.
    auto socket = std::make_shared<tcp::socket>(ex);
    auto ec = co_await modbus::connect_cloexec(*socket, entry.endpoint());
    if (!ec) co_return Connected{std::move(socket), std::nullopt};
    last = modbus::io_failure(ec);
  }
  // Reports the failure of the last endpoint tried. It is set here, because an empty result list
  // has already returned above.
  co_return Connected{nullptr, std::move(last)};
}

}  // namespace

ChargerIoError alfen_exception_error(std::uint8_t code) {
  std::string message(modbus::exception_text(code));
  auto name = modbus::exception_name(code);
  // The name is added only where it differs from the text, so that a code described by its bare
  // name does not show it twice.
  if (name != message) message = fmt::format("{} ({})", message, name);
  return ChargerIoError{ChargerIoClass::ModbusException, code, std::move(message)};
}

AlfenTransport::AlfenTransport(std::string address, std::shared_ptr<ports::Timer> timer)
    : address_(std::move(address)), timer_(std::move(timer)) {}

AlfenTransport::~AlfenTransport() {
  drop_connection();
}

bool AlfenTransport::is_connected() const {
  return client_ && idle_ && idle_->state && !idle_->state->closed();
}

// client_ and idle_ hold separate descriptors of the same socket, so both are closed. Without a
// connection this does nothing, which lets failure paths call it without checking first.
void AlfenTransport::drop_connection() {
  if (client_) client_->close();
  client_.reset();
  if (idle_) idle_->close();
  idle_.reset();
}

asio::awaitable<AppResult<void>> AlfenTransport::connect(std::uint8_t unit) {
  if (idle_) {
    auto ex = co_await asio::this_coro::executor;
    // Arms the idle close again for this operation. If that is refused, the old connection is
    // given up, and as this clears client_, the next block opens a new one.
    if (!spawn_modbus_idle_close(*idle_, timer_, runtime::base_executor(ex))) drop_connection();
  }
  if (!client_) {
    auto opened = co_await open_connection(unit);
    if (!opened) co_return opened;
  }
  // Set on each operation, as one connection serves several units: a socket opened for unit 1 can
  // carry the next request to unit 2.
  client_->set_unit_id(unit);
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> AlfenTransport::open_connection(std::uint8_t unit) {
  // One limit covers the name lookup and the attempts on all endpoints together, not each attempt
  // alone.
  auto attempt = co_await runtime::timeout(timer_->sleep(kStepTimeout), resolve_and_connect(address_));
  if (!attempt) co_return Err(charger_error(ChargerIoClass::Timeout, "Alfen connection timed out"));
  if (!attempt->socket) co_return Err(io_error(*attempt->failure));
  tcp::socket& socket = *attempt->socket;

  boost::system::error_code ec;
  // Sends small requests at once instead of letting the system hold them back to join them with
  // later data.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return Err(io_error(modbus::io_failure(ec)));
  // The duplicate has to be made here, because the socket moves into the Connection below and its
  // native handle is then out of reach.
  int dup = duplicate_cloexec(socket.native_handle());
  if (dup < 0) co_return Err(io_error(modbus::io_failure(std::error_code(errno, std::system_category()))));

  ModbusIdleHandle handle{std::make_shared<ModbusIdleState>(dup), {}};
  auto ex = co_await asio::this_coro::executor;
  spawn_modbus_idle_close(handle, timer_, runtime::base_executor(ex));
  if (idle_) idle_->close();
  idle_ = std::move(handle);
  client_ = std::make_unique<modbus::Connection>(std::move(socket), unit);
  if (!client_) co_return Err(charger_error(ChargerIoClass::ConnectionLost, "Alfen disconnected"));
  co_return AppResult<void>{};
}

// A failed read ends the connection whatever the reason, an exception answer included; write() is
// more lenient with refusals.
asio::awaitable<AppResult<Words>> AlfenTransport::read_registers(std::uint8_t slave, std::uint16_t address,
                                                                 std::uint16_t count) {
  auto r = co_await read(slave, address, count);
  if (!r) drop_connection();
  co_return r;
}

asio::awaitable<AppResult<Words>> AlfenTransport::read(std::uint8_t unit, std::uint16_t address,
                                                       std::uint16_t count) {
  if (auto c = co_await connect(unit); !c) co_return Err(std::move(c).error());
  modbus::Request request = modbus::ReadHoldingRegisters{address, count};
  // When the limit wins, the call is abandoned with its answer possibly still on the way. Dropping
  // the connection in read_registers keeps that late answer from meeting the next request.
  auto answer = co_await runtime::timeout(timer_->sleep(kStepTimeout), client_->call(std::move(request)));
  if (!answer) co_return Err(charger_error(ChargerIoClass::Timeout, "Alfen read timed out"));
  // The outer result tells whether the time limit was met, the inner one how the Modbus request
  // ended.
  if (!*answer) co_return Err(request_error(answer->error()));
  auto* words = std::get_if<modbus::ReadRegistersResponse>(&answer->value());
  // The type alone is not enough, as the response carries its own function code, which must be
  // that of the request.
  if (!words || words->function != modbus::function::kReadHoldingRegisters) {
    co_return Err(charger_error(ChargerIoClass::InvalidResponse, "Unexpected Alfen read response"));
  }
  if (words->words.size() != count) {
    co_return Err(charger_error(ChargerIoClass::InvalidResponse, "Incomplete Alfen register value"));
  }
  co_return std::move(words->words);
}

asio::awaitable<AppResult<void>> AlfenTransport::write(std::uint8_t unit, std::uint16_t address, Words values,
                                                       bool single,
                                                       std::optional<ports::PreparedWrite> permit) {
  auto r = co_await write_once(unit, address, std::move(values), single, std::move(permit));
  // A refusal (an exception, a permit that lapsed) leaves the connection.
  if (!r && no_answer(r.error())) drop_connection();
  co_return r;
}

asio::awaitable<AppResult<void>> AlfenTransport::write_once(std::uint8_t unit, std::uint16_t address,
                                                            Words values, bool single,
                                                            std::optional<ports::PreparedWrite> permit) {
  if (auto c = co_await connect(unit); !c) co_return Err(std::move(c).error());
  // Connecting can take up to 3 s, in which a permit may lapse, so a check before connect() would
  // say nothing about the moment of sending.
  if (permit) {
    if (auto ok = permit->check(); !ok)
      co_return Err(charger_error(ChargerIoClass::NotPermitted, ok.error().to_string()));
  }
  modbus::Request request;
  if (single) {
    if (values.empty())
      co_return Err(charger_error(ChargerIoClass::InvalidValue, "Missing single-register value"));
    request = modbus::WriteSingleRegister{address, values.front()};
  } else {
    // The words are copied rather than moved, because the acknowledgement is compared with them
    // below.
    request = modbus::WriteMultipleRegisters{address, values};
  }
  auto answer = co_await runtime::timeout(timer_->sleep(kStepTimeout), client_->call(request));
  if (!answer) co_return Err(charger_error(ChargerIoClass::Timeout, "Alfen write timed out"));
  if (!*answer) co_return Err(request_error(answer->error()));
  const auto& response = answer->value();
  bool echoed = false;
  if (single) {
    auto* echo = std::get_if<modbus::WriteSingleRegisterResponse>(&response);
    echoed = echo && echo->address == address && echo->value == values.front();
  } else {
    auto* echo = std::get_if<modbus::WriteMultipleRegistersResponse>(&response);
    // The answer to a multiple write repeats the address and the number of registers, not their
    // values: two words at 1210 must come back as 1210 and 2. A single write is checked by value
    // as well.
    echoed = echo && echo->address == address && echo->quantity == values.size();
  }
  if (!echoed) {
    co_return Err(
        charger_error(ChargerIoClass::InvalidResponse, "Alfen write acknowledgement differs from request"));
  }
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> AlfenTransport::write_registers(std::uint8_t slave, std::uint16_t address,
                                                                 Words values) {
  co_return co_await write(slave, address, std::move(values), false, std::nullopt);
}

asio::awaitable<AppResult<void>> AlfenTransport::write_register(std::uint8_t slave, std::uint16_t address,
                                                                std::uint16_t value) {
  // Round brackets make one word holding value; braces would make a list of two words, 1 and
  // value.
  Words values(1, value);
  co_return co_await write(slave, address, std::move(values), true, std::nullopt);
}

asio::awaitable<AppResult<void>> AlfenTransport::write_registers_prepared(std::uint8_t slave,
                                                                          std::uint16_t address, Words values,
                                                                          ports::PreparedWrite permit) {
  co_return co_await write(slave, address, std::move(values), false, std::move(permit));
}

asio::awaitable<AppResult<void>> AlfenTransport::write_register_prepared(std::uint8_t slave,
                                                                         std::uint16_t address,
                                                                         std::uint16_t value,
                                                                         ports::PreparedWrite permit) {
  Words values(1, value);
  co_return co_await write(slave, address, std::move(values), true, std::move(permit));
}

}  // namespace corvane::charger_adapters
