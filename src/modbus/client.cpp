/*
 * Speaks Modbus TCP to one server over a single connection, with every network step run against a
 * time limit. connect() turns host and port into an endpoint, opens a socket and hands it to a
 * Connection; reads and writes go through that object until disconnect() drops it.
 * runtime::timeout wraps each step: its empty result means that the limit ran out first, while the
 * inner result tells how the exchange itself went. A network failure is recorded twice, as an
 * AppError with text for the caller and as the cause kept in last_failure_.
 */
#include "modbus/client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "modbus/connection.hpp"
#include "runtime/timeout.hpp"

namespace corvane::modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The level is checked before context.render() runs, so the context is not rendered when trace
// output is off.
void log_trace(const logging::LogContext& context, std::string_view message) {
  if (!logging::enabled(logging::Level::Trace, logging::kStructuredTarget)) return;
  logging::detail::emit_enabled(logging::Level::Trace, logging::kStructuredTarget, message,
                                {logging::display("fields", context.render())});
}

// Parses "ip:port" or "[ipv6]:port" into an endpoint, with the parser's reason
// on failure.
Result<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  // The last colon splits off the port, so colons inside an IPv6 host stay with the host:
  // "[::1]:502" gives "[::1]" and "502".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Err(std::string("invalid socket address syntax"));
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return Err(std::string("invalid socket address syntax"));
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address without brackets is refused, since its last group could not be told from a
    // port, as in "::1:502".
    return Err(std::string("invalid socket address syntax"));
  }
  unsigned port = 0;
  // Five digits add up to 99999 at most, which fits an unsigned, so the sum below cannot overflow
  // before the range check.
  if (port_text.empty() || port_text.size() > 5) return Err(std::string("invalid socket address syntax"));
  for (char c : port_text) {
    if (c < '0' || c > '9') return Err(std::string("invalid socket address syntax"));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Err(std::string("invalid socket address syntax"));
  boost::system::error_code ec;
  // Only address literals are parsed and no name is looked up, so a host such as "localhost" ends
  // in an error.
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Err(std::string("invalid socket address syntax"));
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

ModbusClient::ModbusClient(std::string host, std::uint16_t port, std::shared_ptr<const ports::Clock> clock,
                           std::shared_ptr<ports::Timer> timer)
    : host_(std::move(host)),
      port_(port),
      clock_(clock ? std::move(clock) : ports::SystemClock::shared()),
      timer_(timer ? std::move(timer) : ports::SystemClock::shared()) {
  log_context_.component = "modbus";
}

// Defined here because the header only forward-declares Connection, and destroying the unique_ptr
// needs the complete type.
ModbusClient::~ModbusClient() = default;

asio::awaitable<AppResult<void>> ModbusClient::connect() {
  auto address = join_host_port(host_, port_);
  logging::log_debug(log_context_, fmt::format("Connecting to Modbus server at {}", address));
  auto endpoint = parse_socket_address(address);
  if (!endpoint) co_return Err(AppError::modbus(fmt::format("Invalid socket address: {}", endpoint.error())));

  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto target = *endpoint;
  // The coroutine reaches socket and target through the lambda object, so attempt is a named local
  // that stays alive across the await below.
  auto attempt = [socket, target]() -> asio::awaitable<boost::system::error_code> {
    co_return co_await connect_cloexec(*socket, target);
  };
  last_failure_.reset();
  // An empty r means that the timer finished first; otherwise *r is the error code of the connect,
  // which tests false on success.
  auto r = co_await runtime::timeout(timer_->sleep(kConnectTimeout), attempt());
  if (!r) {
    logging::log_debug(log_context_, "Connection timeout");
    last_failure_ = IoFailure{IoKind::TimedOut, "Connection timeout"};
    co_return Err(AppError::timeout("Connection timeout"));
  }
  if (*r) {
    last_failure_ = io_failure(*r);
    auto text = fmt::format("Failed to connect to Modbus server: {}", io_failure(*r).text);
    logging::log_debug(log_context_, text);
    co_return Err(AppError::modbus(std::move(text)));
  }
  boost::system::error_code ignored;
  // Lets small requests go out without waiting to be gathered; an error here is dropped because
  // the connection works without the option.
  socket->set_option(tcp::no_delay(true), ignored);
  // Only a completed connect gets here: a failed attempt leaves connection_ as it was, and a
  // successful one replaces it.
  connection_ = std::make_unique<Connection>(std::move(*socket));
  logging::log_info(log_context_, "Successfully connected to Modbus server");
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<std::vector<std::uint16_t>>> ModbusClient::read_holding_registers(
    std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  logging::log_debug(log_context_,
                     fmt::format("Reading {} registers from address {} on slave {}", count, address, slave));
  // Cleared before the connection check, so a call with no connection returns an error while
  // last_failure() stays empty.
  last_failure_.reset();
  if (!connection_) co_return Err(AppError::modbus("Not connected to Modbus server"));
  // The unit is state of the connection and not an argument of the request, so it has to be set
  // first.
  connection_->set_unit_id(slave);
  auto r = co_await runtime::timeout(timer_->sleep(kIoTimeout),
                                     connection_->read_holding_registers(address, count));
  if (!r) {
    logging::log_error(log_context_, "Read operation timeout");
    last_failure_ = IoFailure{IoKind::TimedOut, "Read operation timeout"};
    co_return Err(AppError::timeout("Read operation timeout"));
  }
  auto outcome = std::move(*r);
  if (!outcome) {
    const auto& failure = outcome.error();
    last_failure_ = failure;
    // An exception answer means that the other side replied but refused, so it is logged as a
    // warning; other failures are logged as errors.
    if (auto* e = std::get_if<ExceptionAnswer>(&failure)) {
      auto text =
          fmt::format("Modbus exception while reading holding registers: {} (slave={}, address={}, count={})",
                      exception_name(e->code), slave, address, count);
      logging::log_warn(log_context_, text);
      co_return Err(AppError::modbus(std::move(text)));
    }
    auto text = fmt::format("Failed to read holding registers: {}", describe(failure));
    logging::log_error(log_context_, text);
    co_return Err(AppError::modbus(std::move(text)));
  }
  // Reached only after a good answer, so a failed request leaves the earlier instant in place.
  last_activity_ = clock_->now_monotonic();
  log_trace(log_context_, fmt::format("Read {} registers: [{}]", count, fmt::join(*outcome, ", ")));
  co_return std::move(*outcome);
}

// Takes the same steps as read_holding_registers, with the same limit and the same sorting of
// failures. The values are a by-value parameter, so the coroutine frame keeps them alive across
// the await.
asio::awaitable<AppResult<void>> ModbusClient::write_multiple_registers(std::uint8_t slave,
                                                                        std::uint16_t address,
                                                                        std::vector<std::uint16_t> values) {
  logging::log_debug(log_context_, fmt::format("Writing {} values to registers starting at {} on slave {}",
                                               values.size(), address, slave));
  last_failure_.reset();
  if (!connection_) co_return Err(AppError::modbus("Not connected to Modbus server"));
  connection_->set_unit_id(slave);
  auto r = co_await runtime::timeout(timer_->sleep(kIoTimeout),
                                     connection_->write_multiple_registers(address, values));
  if (!r) {
    logging::log_error(log_context_, "Write operation timeout");
    last_failure_ = IoFailure{IoKind::TimedOut, "Write operation timeout"};
    co_return Err(AppError::timeout("Write operation timeout"));
  }
  auto outcome = std::move(*r);
  if (!outcome) {
    const auto& failure = outcome.error();
    last_failure_ = failure;
    if (auto* e = std::get_if<ExceptionAnswer>(&failure)) {
      auto text =
          fmt::format("Modbus exception while writing multiple registers: {}", exception_name(e->code));
      logging::log_warn(log_context_, text);
      co_return Err(AppError::modbus(std::move(text)));
    }
    auto text = fmt::format("Failed to write multiple registers: {}", describe(failure));
    logging::log_error(log_context_, text);
    co_return Err(AppError::modbus(std::move(text)));
  }
  last_activity_ = clock_->now_monotonic();
  logging::log_debug(log_context_, "Successfully wrote multiple registers");
  co_return AppResult<void>{};
}

void ModbusClient::disconnect() {
  logging::log_info(log_context_, "Disconnecting from Modbus server");
  // Requests fail from here until the next connect(). last_activity_ and last_failure_ keep their
  // values, and a second call finds nothing left to destroy.
  connection_.reset();
}

}  // namespace corvane::modbus
