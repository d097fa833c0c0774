// RegisterTransport: how the register engine and the Alfen adapter reach a
// charger's holding registers. Words travel in register order (lowest
// address first); decoding them is the caller's business. One transport per
// charger adapter, shared by reference counting and kept behind the lock of a
// SharedRegisterTransport so that one exchange is on the wire at a time.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "charger_adapters/modbus_transport/words.hpp"
#include "core/error.hpp"
#include "ports/charger.hpp"

namespace corvane::charger_adapters {

class RegisterTransport {
 public:
  virtual ~RegisterTransport() = default;

  // The concrete transport behind the interface, or null when it is of
  // another type.
  template <class T>
  T* as() {
    return dynamic_cast<T*>(this);
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }

  // True while a connection to the charger is open. Never blocks.
  virtual bool is_connected() const = 0;

  // Reads `count` holding registers. The answer may hold another number of
  // words; callers check the length.
  virtual boost::asio::awaitable<AppResult<Words>> read_registers(std::uint8_t slave, std::uint16_t address,
                                                                  std::uint16_t count) = 0;
  // Writes consecutive registers from `address` on (multiple-register write).
  virtual boost::asio::awaitable<AppResult<void>> write_registers(std::uint8_t slave, std::uint16_t address,
                                                                  Words values) = 0;
  // Writes one register.
  virtual boost::asio::awaitable<AppResult<void>> write_register(std::uint8_t slave, std::uint16_t address,
                                                                 std::uint16_t value) = 0;

  // As the plain writes, but only while the permit holds. By default the
  // permit is checked once before the write starts and its error returned
  // unchanged; a transport may check it later (right before sending).
  virtual boost::asio::awaitable<AppResult<void>> write_registers_prepared(std::uint8_t slave,
                                                                           std::uint16_t address,
                                                                           Words values,
                                                                           ports::PreparedWrite permit);
  virtual boost::asio::awaitable<AppResult<void>> write_register_prepared(std::uint8_t slave,
                                                                          std::uint16_t address,
                                                                          std::uint16_t value,
                                                                          ports::PreparedWrite permit);
};

}  // namespace corvane::charger_adapters
