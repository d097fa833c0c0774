// ModbusClient: a small stand-alone Modbus TCP client for the connection and
// integration probes of the settings API. Fixed time limits (5 s to connect,
// 2 s per request), no retries; every failure is AppError::Modbus or
// AppError::Timeout, logged with the component "modbus".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "logging/structured.hpp"
#include "modbus/failure.hpp"
#include "ports/clock.hpp"

namespace corvane::modbus {

class Connection;

class ModbusClient {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kIoTimeout{2};

  // `clock` and `timer` read and wait the time; null means the system clock.
  ModbusClient(std::string host, std::uint16_t port, std::shared_ptr<const ports::Clock> clock = nullptr,
               std::shared_ptr<ports::Timer> timer = nullptr);
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // Connects to host:port (an IP address literal and a port; an IPv6 host is
  // bracketed when joined with the port).
  boost::asio::awaitable<AppResult<void>> connect();
  // Function code 3 on unit `slave`.
  boost::asio::awaitable<AppResult<std::vector<std::uint16_t>>> read_holding_registers(std::uint8_t slave,
                                                                                       std::uint16_t address,
                                                                                       std::uint16_t count);
  // Function code 16 on unit `slave`.
  boost::asio::awaitable<AppResult<void>> write_multiple_registers(std::uint8_t slave, std::uint16_t address,
                                                                   std::vector<std::uint16_t> values);
  void disconnect();

  bool is_connected() const { return connection_ != nullptr; }
  // The monotonic instant of the last successful read or write.
  std::optional<ports::MonoTime> last_activity() const { return last_activity_; }
  // How the latest connect, read or write failed, as the connection saw it
  // (a time limit reached is an I/O failure of kind TimedOut); none after
  // one that succeeded.
  const std::optional<Failure>& last_failure() const { return last_failure_; }

 private:
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  logging::LogContext log_context_;
  std::unique_ptr<Connection> connection_;
  std::optional<ports::MonoTime> last_activity_;
  std::optional<Failure> last_failure_;
};

}  // namespace corvane::modbus
