// AlfenTransport: the register transport of an Alfen charger over Modbus
// TCP. It keeps at most one connection, opens it on the first operation that
// needs one, addresses each request to the unit its caller names, bounds the
// connection set-up and each request by 3 s, checks that every answer
// matches its request, and drops the connection after any failure so that
// the next operation starts afresh. A connection unused for 60 s is closed
// by the idle close. No retries, no log lines: the register engine and the
// Alfen adapter decide what a failure means.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "charger_adapters/modbus_idle.hpp"
#include "charger_adapters/modbus_transport/register_transport.hpp"
#include "ports/clock.hpp"

namespace corvane::modbus {
class Connection;
}

namespace corvane::charger_adapters {

class AlfenTransport final : public RegisterTransport {
 public:
  static constexpr std::chrono::seconds kStepTimeout{3};

  // `address` is "host:port" (an IPv6 host in brackets), resolved again for
  // every new connection. `timer` runs the idle close and the time limits.
  AlfenTransport(std::string address, std::shared_ptr<ports::Timer> timer);
  ~AlfenTransport() override;

  // True only while a connection exists whose idle close has not shut it.
  bool is_connected() const override;

  boost::asio::awaitable<AppResult<Words>> read_registers(std::uint8_t slave, std::uint16_t address,
                                                          std::uint16_t count) override;
  boost::asio::awaitable<AppResult<void>> write_registers(std::uint8_t slave, std::uint16_t address,
                                                          Words values) override;
  boost::asio::awaitable<AppResult<void>> write_register(std::uint8_t slave, std::uint16_t address,
                                                         std::uint16_t value) override;
  // The permit is checked once the connection is ready, immediately before
  // the request is sent; a void permit fails as NotPermitted with the
  // permit error's display text.
  boost::asio::awaitable<AppResult<void>> write_registers_prepared(std::uint8_t slave, std::uint16_t address,
                                                                   Words values,
                                                                   ports::PreparedWrite permit) override;
  boost::asio::awaitable<AppResult<void>> write_register_prepared(std::uint8_t slave, std::uint16_t address,
                                                                  std::uint16_t value,
                                                                  ports::PreparedWrite permit) override;

  const std::string& address() const { return address_; }

 private:
  boost::asio::awaitable<AppResult<void>> connect(std::uint8_t unit);
  boost::asio::awaitable<AppResult<void>> open_connection(std::uint8_t unit);
  boost::asio::awaitable<AppResult<Words>> read(std::uint8_t unit, std::uint16_t address,
                                                std::uint16_t count);
  boost::asio::awaitable<AppResult<void>> write(std::uint8_t unit, std::uint16_t address, Words values,
                                                bool single, std::optional<ports::PreparedWrite> permit);
  boost::asio::awaitable<AppResult<void>> write_once(std::uint8_t unit, std::uint16_t address, Words values,
                                                     bool single, std::optional<ports::PreparedWrite> permit);
  void drop_connection();

  std::string address_;
  std::shared_ptr<ports::Timer> timer_;
  std::unique_ptr<modbus::Connection> client_;
  std::optional<ModbusIdleHandle> idle_;
};

// The charger I/O error of a Modbus exception answer as the Alfen transport
// reports it: class ModbusException with the code, and the exception's text
// followed by its name in parentheses ("Illegal data value
// (IllegalDataValue)") so that refusals are recognised by name.
ChargerIoError alfen_exception_error(std::uint8_t code);

}  // namespace corvane::charger_adapters
