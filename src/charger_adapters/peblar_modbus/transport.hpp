// The Modbus TCP side of a Peblar charger: its register map and one
// kept-open connection over which requests travel one at a time. Input
// registers are read with function 4, the phase setting with function 3; the
// current limit is written with function 16 (two words, high word first) and
// the phase setting with function 6. Every request carries the configured
// unit id and is bounded by the configured time-out, as is connecting.
//
// After any failed request or unexpected reply the connection is dropped and
// the link is marked unhealthy; the next request connects again. There is no
// retry. A connection unused for 60 s is closed by the idle close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "charger_adapters/modbus_idle.hpp"
#include "core/error.hpp"
#include "modbus/codec.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"

namespace corvane::modbus {
class Connection;
}

namespace corvane::charger_adapters::peblar {

// Input registers.
inline constexpr std::uint16_t kEnergyRegister = 30000;    // 4 words, Wh
inline constexpr std::uint16_t kPowerRegister = 30014;     // 2 words, W
inline constexpr std::uint16_t kVoltagesRegister = 30016;  // 2 per phase, V
inline constexpr std::uint16_t kCurrentsRegister = 30022;  // 2 per phase, mA
inline constexpr std::uint16_t kSerialRegister = 30050;    // 12 words of text
inline constexpr std::uint16_t kModelRegister = 30062;     // 12 words of text
inline constexpr std::uint16_t kFirmwareRegister = 30074;  // 12 words of text
inline constexpr std::uint16_t kTextRegisters = 12;
inline constexpr std::uint16_t kPhaseCountRegister = 30092;  // 1 or 3
inline constexpr std::uint16_t kRelaysRegister = 30093;      // 1: independent relays
inline constexpr std::uint16_t kPilotRegister = 30110;       // "A", "B" or "C"
// Holding registers.
inline constexpr std::uint16_t kCurrentLimitRegister = 40000;  // 2 words, mA; 0 pauses
inline constexpr std::uint16_t kPhaseSettingRegister = 40002;  // 0 three phases, 1 one phase

using Words = std::vector<std::uint16_t>;

class PeblarTransport {
 public:
  // `host` is an IP address literal. `link_healthy` (may be null) is cleared
  // on every failure.
  PeblarTransport(std::string host, std::uint16_t port, std::uint8_t unit_id,
                  std::chrono::milliseconds timeout, std::shared_ptr<ports::Timer> timer,
                  std::shared_ptr<std::atomic<bool>> link_healthy);
  ~PeblarTransport();
  PeblarTransport(const PeblarTransport&) = delete;
  PeblarTransport& operator=(const PeblarTransport&) = delete;

  // Exactly `count` input-register words, else "Incomplete or unexpected
  // Peblar input-register reply".
  boost::asio::awaitable<AppResult<Words>> read_input_registers(std::uint16_t address, std::uint16_t count);
  // One holding-register word, else "Incomplete or unexpected Peblar
  // holding-register reply".
  boost::asio::awaitable<AppResult<std::uint16_t>> read_holding_register(std::uint16_t address);
  // The current limit to 40000-40001; the acknowledgement must name 40000
  // and quantity 2, else "Unexpected Peblar current-write acknowledgement".
  // `delivered` becomes true once the request may have reached the charger
  // (the permit was checked after connecting, just before sending).
  boost::asio::awaitable<AppResult<void>> write_current_register(std::uint32_t milliamperes,
                                                                 ports::PreparedWrite permit,
                                                                 bool& delivered);
  // The phase setting to 40002; the acknowledgement must echo address and
  // value, else "Unexpected Peblar phase-write acknowledgement".
  boost::asio::awaitable<AppResult<void>> write_phase_register(std::uint16_t value,
                                                               ports::PreparedWrite permit, bool& delivered);

  // A connection exists whose idle close has not shut it.
  bool is_connected() const;
  // Closes the connection and stops its idle close.
  void drop();

 private:
  // One exchange, connecting first when needed; the permit (writes) is
  // checked after connecting, immediately before sending.
  boost::asio::awaitable<AppResult<modbus::Response>> transact(modbus::Request request,
                                                               std::optional<ports::PreparedWrite> permit,
                                                               bool& delivered);
  boost::asio::awaitable<AppResult<void>> connect();
  // Drops the connection and marks the link unhealthy; gives `error`.
  AppError fail(AppError error);

  std::string host_;
  std::uint16_t port_;
  std::uint8_t unit_id_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<ports::Timer> timer_;
  std::shared_ptr<std::atomic<bool>> link_healthy_;
  std::unique_ptr<modbus::Connection> connection_;
  std::optional<ModbusIdleHandle> idle_;
};

}  // namespace corvane::charger_adapters::peblar
