/*
 * Carries Modbus requests to the charger over a TCP connection that is opened on demand. Reads and
 * writes all go through transact, which connects if needed, checks a write permit and waits a
 * limited time for the answer; the calling method then checks that the reply fits its request.
 * Failures that leave the link in doubt go through fail, which drops the connection so that the
 * next request opens a new one. Calls must not overlap, because they share the connection and its
 * idle handle.
 */
#include "charger_adapters/peblar_modbus/transport.hpp"

#include <cerrno>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "charger_adapters/modbus_transport_errors.hpp"
#include "charger_adapters/peblar_modbus/decode.hpp"
#include "modbus/connection.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters::peblar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

AppError io_error(const modbus::IoFailure& failure) {
  return AppError::charger_io(io_error_to_charger_io_error(failure));
}

AppError system_error(int err) {
  return io_error(modbus::io_failure(std::error_code(err, std::system_category())));
}

}  // namespace

PeblarTransport::PeblarTransport(std::string host, std::uint16_t port, std::uint8_t unit_id,
                                 std::chrono::milliseconds timeout, std::shared_ptr<ports::Timer> timer,
                                 std::shared_ptr<std::atomic<bool>> link_healthy)
    : host_(std::move(host)),
      port_(port),
      unit_id_(unit_id),
      timeout_(timeout),
      timer_(std::move(timer)),
      link_healthy_(std::move(link_healthy)) {}

PeblarTransport::~PeblarTransport() {
  drop();
}

// A stored connection is not proof of a link, since the idle state can be closed while the object
// still exists.
bool PeblarTransport::is_connected() const {
  return connection_ && idle_ && idle_->state && !idle_->state->closed();
}

// Each member is tested first, so a second call, such as the destructor's after a failure, does
// nothing.
void PeblarTransport::drop() {
  if (connection_) connection_->close();
  connection_.reset();
  if (idle_) idle_->close();
  idle_.reset();
}

// Hands the error back so that callers can drop the link and report in one expression. It only
// clears the shared health flag; reconnecting in connect does not raise it again.
AppError PeblarTransport::fail(AppError error) {
  drop();
  if (link_healthy_) link_healthy_->store(false);
  return error;
}

asio::awaitable<AppResult<void>> PeblarTransport::connect() {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Parses an address literal without any name lookup, so a host name fails here before a socket
  // is opened.
  const auto address = asio::ip::make_address(host_, ec);
  if (ec) co_return Err(io_error(modbus::io_failure(ec)));
  const tcp::endpoint endpoint(address, port_);

  auto socket = std::make_shared<tcp::socket>(ex);
  auto connected =
      co_await runtime::timeout(timer_->sleep(timeout_), runtime::connect_cloexec(*socket, endpoint));
  // There are two layers of result: an empty outer value means the timer won, while a set error
  // code inside it means the connect itself failed.
  if (!connected) co_return Err(peblar_error(ChargerIoClass::Timeout, "Peblar connection timed out"));
  if (*connected) co_return Err(io_error(modbus::io_failure(*connected)));

  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return Err(io_error(modbus::io_failure(ec)));
  // Must come before the socket is moved into the connection below. The duplicate is a second
  // descriptor of the same TCP connection, kept by the idle state.
  const int dup = duplicate_cloexec(socket->native_handle());
  if (dup < 0) co_return Err(system_error(errno));

  ModbusIdleHandle handle{std::make_shared<ModbusIdleState>(dup), {}};
  spawn_modbus_idle_close(handle, timer_, runtime::base_executor(ex));
  // The members change only after every step that can return an error has passed, so a failed
  // connect never stores a half-built link.
  if (idle_) idle_->close();
  idle_ = std::move(handle);
  connection_ = std::make_unique<modbus::Connection>(std::move(*socket), unit_id_);
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<modbus::Response>> PeblarTransport::transact(
    modbus::Request request, std::optional<ports::PreparedWrite> permit, bool& delivered) {
  if (connection_ && idle_) {
    auto ex = co_await asio::this_coro::executor;
    // If the idle close cannot be spawned again for this handle, the link is dropped and the next
    // block opens a new one for the same request.
    if (!spawn_modbus_idle_close(*idle_, timer_, runtime::base_executor(ex))) drop();
  }
  if (!connection_) {
    auto connected = co_await connect();
    if (!connected) co_return Err(fail(std::move(connected).error()));
  }
  // A permit that lapsed sends nothing, and an exception is the charger's
  // answer: the connection stands for both.
  if (permit) {
    // Checked after connecting, which may take up to timeout_, so a permit that lapses in the
    // meantime still stops the write.
    if (auto ok = permit->check(); !ok) co_return Err(std::move(ok).error());
  }
  // Set before the send, so true means the request may have reached the charger, not that it was
  // accepted. A failed connect or a refused permit leaves the caller's value untouched.
  delivered = true;
  // Connecting and answering each get the full timeout_, so at 3000 ms a request that first has to
  // connect can take about 6 s.
  auto answer = co_await runtime::timeout(timer_->sleep(timeout_), connection_->call(std::move(request)));
  // Dropping the connection also keeps a late answer to this request from meeting the next one.
  if (!answer) co_return Err(fail(peblar_error(ChargerIoClass::Timeout, "Peblar request timed out")));
  if (!*answer) {
    auto error = AppError::charger_io(modbus_failure_to_charger_io_error(answer->error()));
    co_return Err(no_answer(error) ? fail(std::move(error)) : std::move(error));
  }
  co_return std::move(*answer).value();
}

asio::awaitable<AppResult<Words>> PeblarTransport::read_input_registers(std::uint16_t address,
                                                                        std::uint16_t count) {
  bool delivered = false;
  modbus::ReadInputRegisters request{address, count};
  auto reply = co_await transact(std::move(request), std::nullopt, delivered);
  if (!reply) co_return Err(std::move(reply).error());
  auto* words = std::get_if<modbus::ReadRegistersResponse>(&*reply);
  // A reply of another kind, function or length drops the link, so callers can index up to count
  // without checking the size again.
  if (!words || words->function != modbus::function::kReadInputRegisters || words->words.size() != count) {
    co_return Err(fail(peblar_error(ChargerIoClass::InvalidResponse,
                                    "Incomplete or unexpected Peblar input-register reply")));
  }
  co_return std::move(words->words);
}

asio::awaitable<AppResult<std::uint16_t>> PeblarTransport::read_holding_register(std::uint16_t address) {
  bool delivered = false;
  modbus::ReadHoldingRegisters request{address, 1};
  auto reply = co_await transact(std::move(request), std::nullopt, delivered);
  if (!reply) co_return Err(std::move(reply).error());
  auto* words = std::get_if<modbus::ReadRegistersResponse>(&*reply);
  if (!words || words->function != modbus::function::kReadHoldingRegisters || words->words.size() != 1) {
    co_return Err(fail(peblar_error(ChargerIoClass::InvalidResponse,
                                    "Incomplete or unexpected Peblar holding-register reply")));
  }
  co_return words->words.front();
}

asio::awaitable<AppResult<void>> PeblarTransport::write_current_register(std::uint32_t milliamperes,
                                                                         ports::PreparedWrite permit,
                                                                         bool& delivered) {
  // The high word goes first: 16000 mA is sent as 0 and 16000, and 70000 mA as 1 and 4464.
  modbus::WriteMultipleRegisters request{
      kCurrentLimitRegister,
      {static_cast<std::uint16_t>(milliamperes >> 16), static_cast<std::uint16_t>(milliamperes & 0xFFFF)}};
  auto reply = co_await transact(std::move(request), std::move(permit), delivered);
  if (!reply) co_return Err(std::move(reply).error());
  auto* ack = std::get_if<modbus::WriteMultipleRegistersResponse>(&*reply);
  // This acknowledgement repeats the address and the register count but not the current, so a
  // match does not confirm the value itself. On a mismatch delivered stays true, as the charger
  // may have applied the write.
  if (!ack || ack->address != kCurrentLimitRegister || ack->quantity != 2) {
    co_return Err(fail(
        peblar_error(ChargerIoClass::InvalidResponse, "Unexpected Peblar current-write acknowledgement")));
  }
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> PeblarTransport::write_phase_register(std::uint16_t value,
                                                                       ports::PreparedWrite permit,
                                                                       bool& delivered) {
  modbus::WriteSingleRegister request{kPhaseSettingRegister, value};
  auto reply = co_await transact(std::move(request), std::move(permit), delivered);
  if (!reply) co_return Err(std::move(reply).error());
  auto* ack = std::get_if<modbus::WriteSingleRegisterResponse>(&*reply);
  // A single-register acknowledgement echoes the value, so here the written setting is compared
  // too.
  if (!ack || ack->address != kPhaseSettingRegister || ack->value != value) {
    co_return Err(
        fail(peblar_error(ChargerIoClass::InvalidResponse, "Unexpected Peblar phase-write acknowledgement")));
  }
  co_return AppResult<void>{};
}

}  // namespace corvane::charger_adapters::peblar
