// KebaTransport: the Modbus TCP connection of one KEBA P30/P40 charger. Unit
// 255, function 3 for every read and 6 for every write, register numbers as
// KEBA gives them. The connect and every request are bounded by the
// integration's timeout; a failed request drops the connection (and clears
// the adapter's link flag), a read is retried once on a fresh connection
// after the peer reset or closed it, a write never. The connection is shut
// 60 s after its last request by the idle close.
//
// It has no lock of its own: the adapter calls it only while holding its
// state lock, so one request at a time is on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "charger_adapters/modbus_idle.hpp"
#include "core/error.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::modbus {
class Connection;
}

namespace corvane::charger_adapters::keba {

inline constexpr std::uint8_t kKebaUnitId = 255;

class KebaTransport {
 public:
  struct Settings {
    boost::asio::ip::address host;
    std::uint16_t port = 502;
    std::chrono::milliseconds timeout{3000};
  };

  KebaTransport(Settings settings, std::shared_ptr<ports::Timer> timer,
                std::shared_ptr<std::atomic<std::uint8_t>> link_ok);
  ~KebaTransport();
  KebaTransport(const KebaTransport&) = delete;
  KebaTransport& operator=(const KebaTransport&) = delete;

  // One value of `count` registers (1 or 2, high word first), with one retry
  // on a new connection after a reset, broken pipe or unexpected end of
  // stream.
  boost::asio::awaitable<AppResult<std::uint32_t>> read_value(std::uint16_t address, std::uint16_t count);

  // Writes one holding register; the permit is checked once the connection
  // is ready, right before sending. The answer must echo the request.
  boost::asio::awaitable<AppResult<void>> write_register(std::uint16_t address, std::uint16_t value,
                                                         const ports::PreparedWrite& permit);

  bool connected() const { return client_ != nullptr; }
  // A connection exists and the idle close has shut it.
  bool idle_closed() const;

 private:
  struct Attempt;
  boost::asio::awaitable<AppResult<void>> connect();
  boost::asio::awaitable<AppResult<void>> open_connection();
  boost::asio::awaitable<Attempt> read_once(std::uint16_t address, std::uint16_t count);
  boost::asio::awaitable<AppResult<void>> write_once(std::uint16_t address, std::uint16_t value,
                                                     const ports::PreparedWrite& permit);
  // Drops the client and the idle handle and clears the link flag.
  void drop_connection();
  boost::asio::awaitable<void> drop_and_yield();

  Settings settings_;
  std::shared_ptr<ports::Timer> timer_;
  std::shared_ptr<std::atomic<std::uint8_t>> link_ok_;
  std::unique_ptr<modbus::Connection> client_;
  std::optional<ModbusIdleHandle> idle_;
};

}  // namespace corvane::charger_adapters::keba
