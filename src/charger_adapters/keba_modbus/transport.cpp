/*
 * Performs one- and two-register reads and single-register writes over a Modbus TCP connection
 * that is dialled on demand and then reused. A request first runs connect(), which re-arms the
 * idle close of the present connection or dials a new one, and then races the call against the
 * timeout. read_value() and write_register() wrap the single attempts and decide whether a failure
 * drops the connection. client_ and idle_ are set together after a successful dial and dropped
 * together, and drop_connection() also clears the shared link flag.
 */
#include "charger_adapters/keba_modbus/transport.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "charger_adapters/keba_modbus/decode.hpp"
#include "charger_adapters/modbus_transport_errors.hpp"
#include "modbus/codec.hpp"
#include "modbus/connection.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters::keba {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

AppError io_error(const modbus::IoFailure& failure) {
  return AppError::charger_io(io_error_to_charger_io_error(failure));
}

AppError request_error(const modbus::Failure& failure) {
  return AppError::charger_io(modbus_failure_to_charger_io_error(failure));
}

// The I/O failures after which a read is sent once more on a new connection.
bool lost_connection(const modbus::Failure& failure) {
  auto* io = std::get_if<modbus::IoFailure>(&failure);
  // A timeout is not in this list, so a charger that stays silent gets no second request.
  return io && (io->kind == modbus::IoKind::ConnectionReset || io->kind == modbus::IoKind::BrokenPipe ||
                io->kind == modbus::IoKind::UnexpectedEof);
}

}  // namespace

// Outcome of one read attempt. lost is set only when the Modbus call itself failed as
// lost_connection() describes; a failed dial, a timeout or a malformed answer leaves it false, and
// read_value() then does not repeat the read.
struct KebaTransport::Attempt {
  AppResult<std::uint32_t> value;
  bool lost = false;
};

KebaTransport::KebaTransport(Settings settings, std::shared_ptr<ports::Timer> timer,
                             std::shared_ptr<std::atomic<std::uint8_t>> link_ok)
    : settings_(std::move(settings)), timer_(std::move(timer)), link_ok_(std::move(link_ok)) {}

// Closing the idle handle aborts its task, which shares ownership of the idle state and could
// otherwise keep the duplicated descriptor until its sleep ends. The link flag is left as it is,
// unlike in drop_connection().
KebaTransport::~KebaTransport() {
  if (client_) client_->close();
  if (idle_) idle_->close();
}

// client_ stays set after the idle close, so connected() can be true at the same time; the next
// connect() notices the closed state and replaces both.
bool KebaTransport::idle_closed() const {
  return client_ && idle_ && idle_->state && idle_->state->closed();
}

void KebaTransport::drop_connection() {
  if (client_) client_->close();
  client_.reset();
  if (idle_) idle_->close();
  idle_.reset();
  link_ok_->store(0);
}

asio::awaitable<void> KebaTransport::drop_and_yield() {
  drop_connection();
  // Posting to the executor gives handlers already queued there a turn before the caller goes on,
  // for instance to dial again.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<AppResult<void>> KebaTransport::connect() {
  if (client_ && idle_) {
    auto ex = co_await asio::this_coro::executor;
    // Re-arming comes before the request, so the 60 s count from its start: requests at 0 s and 50
    // s put the idle close at 110 s. A false result means the socket is already shut down and must
    // not be reused.
    if (spawn_modbus_idle_close(*idle_, timer_, runtime::base_executor(ex))) co_return AppResult<void>{};
    drop_connection();  // the idle close shut it meanwhile
  }
  co_return co_await open_connection();
}

asio::awaitable<AppResult<void>> KebaTransport::open_connection() {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns a
  // reference to the socket and keeps it alive for as long as the dial exists.
  auto dial = [](std::shared_ptr<tcp::socket> s,
                 tcp::endpoint e) -> asio::awaitable<boost::system::error_code> {
    co_return co_await modbus::connect_cloexec(*s, e);
  };
  tcp::endpoint endpoint{settings_.host, settings_.port};
  auto connected = co_await runtime::timeout(timer_->sleep(settings_.timeout), dial(socket, endpoint));
  // Two layers of result: an empty outer value means the timer won, while an error code inside
  // means the dial itself failed.
  if (!connected) co_return Err(keba_error(ChargerIoClass::Timeout, "KEBA connection timed out"));
  if (*connected) co_return Err(io_error(modbus::io_failure(*connected)));

  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return Err(io_error(modbus::io_failure(ec)));
  // The descriptor must be duplicated before the socket moves into the Connection. Both
  // descriptors refer to the same socket, so a shutdown through the duplicate ends the connection
  // without the idle task touching client_.
  int dup = duplicate_cloexec(socket->native_handle());
  if (dup < 0) co_return Err(io_error(modbus::io_failure(std::error_code(errno, std::system_category()))));

  ModbusIdleHandle handle{std::make_shared<ModbusIdleState>(dup), {}};
  spawn_modbus_idle_close(handle, timer_, runtime::base_executor(ex));
  if (idle_) idle_->close();
  idle_ = std::move(handle);
  client_ = std::make_unique<modbus::Connection>(std::move(*socket), kKebaUnitId);
  if (!client_) co_return Err(keba_error(ChargerIoClass::ConnectionLost, "KEBA disconnected"));
  co_return AppResult<void>{};
}

asio::awaitable<KebaTransport::Attempt> KebaTransport::read_once(std::uint16_t address, std::uint16_t count) {
  if (auto c = co_await connect(); !c) co_return Attempt{Err(std::move(c).error())};
  modbus::Request request = modbus::ReadHoldingRegisters{address, count};
  // The dial and the request each get the full timeout, so with 3000 ms one attempt can take about
  // 6 s.
  auto answer =
      co_await runtime::timeout(timer_->sleep(settings_.timeout), client_->call(std::move(request)));
  if (!answer) {
    co_return Attempt{
        Err(keba_error(ChargerIoClass::Timeout, fmt::format("KEBA register {} read timed out", address)))};
  }
  if (!*answer) co_return Attempt{Err(request_error(answer->error())), lost_connection(answer->error())};
  auto* words = std::get_if<modbus::ReadRegistersResponse>(&answer->value());
  if (!words || words->function != modbus::function::kReadHoldingRegisters) {
    co_return Attempt{Err(keba_error(ChargerIoClass::InvalidResponse, "Unexpected KEBA read response"))};
  }
  const auto& w = words->words;
  if (count == 1 && w.size() == 1) co_return Attempt{std::uint32_t{w[0]}};
  // High word first: the words 0x0001 and 0x86A0 give 0x000186A0, which is 100000. An answer whose
  // length differs from count falls through to the error below.
  if (count == 2 && w.size() == 2) co_return Attempt{(std::uint32_t{w[0]} << 16) | w[1]};
  co_return Attempt{Err(keba_error(ChargerIoClass::InvalidResponse, "Incomplete KEBA register value"))};
}

asio::awaitable<AppResult<std::uint32_t>> KebaTransport::read_value(std::uint16_t address,
                                                                    std::uint16_t count) {
  auto first = co_await read_once(address, count);
  if (first.value) co_return std::move(first.value);
  // A failed read drops the connection whatever the cause, even after a Modbus exception; only the
  // retry depends on lost.
  co_await drop_and_yield();
  if (!first.lost) co_return std::move(first.value);
  auto second = co_await read_once(address, count);
  if (!second.value) co_await drop_and_yield();
  co_return std::move(second.value);
}

asio::awaitable<AppResult<void>> KebaTransport::write_register(std::uint16_t address, std::uint16_t value,
                                                               const ports::PreparedWrite& permit) {
  auto r = co_await write_once(address, value, permit);
  // A refusal (an exception, a permit that lapsed) leaves the connection.
  if (!r && no_answer(r.error())) co_await drop_and_yield();
  co_return r;
}

asio::awaitable<AppResult<void>> KebaTransport::write_once(std::uint16_t address, std::uint16_t value,
                                                           const ports::PreparedWrite& permit) {
  if (auto c = co_await connect(); !c) co_return c;
  // Dialling may have taken a while, so the permit is checked after connect() and not before it.
  // Nothing is awaited between this check and the start of the call.
  if (auto ok = permit.check(); !ok) co_return ok;
  // Through call() rather than write_single_register(): the echo is compared
  // here, with this adapter's own message.
  modbus::Request request = modbus::WriteSingleRegister{address, value};
  auto answer =
      co_await runtime::timeout(timer_->sleep(settings_.timeout), client_->call(std::move(request)));
  if (!answer) {
    co_return Err(
        keba_error(ChargerIoClass::Timeout, fmt::format("KEBA register {} write timed out", address)));
  }
  if (!*answer) co_return Err(request_error(answer->error()));
  auto* echo = std::get_if<modbus::WriteSingleRegisterResponse>(&answer->value());
  // A normal answer to a single-register write repeats the address and value, so a difference in
  // either means the write is not confirmed.
  if (!echo || echo->address != address || echo->value != value) {
    co_return Err(
        keba_error(ChargerIoClass::InvalidResponse, "KEBA write acknowledgement does not echo the request"));
  }
  co_return AppResult<void>{};
}

}  // namespace corvane::charger_adapters::keba
