// The GX Modbus TCP site poller: one connection to the GX's own Modbus TCP
// server, the system registers read once per second, a search for the
// inverter/charger among a fixed list of units, and the values stored into
// the reader's GxSiteState. On a failure the connection is dropped and made
// again after 5 s, for as long as the task runs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "logging/recurring_failure.hpp"
#include "logging/structured.hpp"
#include "ports/clock.hpp"
#include "victron_gx/site_state.hpp"

namespace corvane::modbus {
class Connection;
}

namespace corvane::victron_gx {

// The failure of one Modbus step.
struct GxModbusError {
  enum class Kind : std::uint8_t {
    NotConnected,
    ConnectFailed,
    Timeout,
    Exception,
    Transport,
    ShortResponse
  };
  Kind kind = Kind::NotConnected;
  std::string cause;  // the cause's text, the exception's text
  std::uint16_t expected = 0;
  std::uint16_t received = 0;

  // "not connected", "connect failed: {}", "no response within 5s",
  // "Modbus exception: {}", "transport error: {}", "expected {} registers,
  // received {}".
  std::string text() const;
};

// A failed read of a block, with the block for the log texts.
struct GxReadFailure {
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  GxModbusError error;
};

struct GxInverterCandidate {
  std::uint8_t unit_id;
  std::uint16_t start;
  std::uint16_t count;
};

// The units an inverter/charger may answer at, with the block read from it.
inline constexpr std::array<GxInverterCandidate, 10> kGxInverterCandidates{{
    {227, 22, 40},
    {5, 4522, 17},
    {246, 22, 40},
    {100, 4522, 17},
    {242, 22, 40},
    {6, 4522, 17},
    {228, 22, 40},
    {7, 4522, 17},
    {229, 22, 40},
    {230, 22, 40},
}};

// The inverter search and the last inverter readings; they survive
// reconnections.
struct GxInverterSearch {
  std::uint64_t candidate = 0;
  std::uint8_t misses = 0;
  bool found = false;
  std::optional<std::uint8_t> unit_id;  // of the last inverter that answered
  std::uint16_t current_limit = 0;
  std::uint16_t state = 0;
  std::uint16_t high_temperature_alarm = 0;
  std::uint16_t overload_alarm = 0;
  std::uint16_t temperature = 0;
  std::uint8_t kind = kInverterUnknown;
};

class GxModbusLink {
 public:
  static constexpr std::chrono::seconds kStepTimeout{5};
  static constexpr std::chrono::seconds kRetryDelay{5};
  static constexpr std::chrono::seconds kCyclePeriod{1};

  GxModbusLink(std::string host, std::uint16_t port, std::uint8_t unit_id, std::shared_ptr<GxSiteState> state,
               std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer,
               logging::LogContext log);
  ~GxModbusLink();
  GxModbusLink(GxModbusLink&&) noexcept;
  GxModbusLink& operator=(GxModbusLink&&) noexcept;

  // Drops any old connection, then connects to (host, port) within 5 s; a
  // host name is resolved and each of its addresses tried in turn.
  boost::asio::awaitable<Result<void, GxModbusError>> connect();
  void disconnect();
  bool connected() const { return connection_ != nullptr; }

  // Function code 3 on `unit`, within 5 s; exactly `count` words or the
  // failure.
  boost::asio::awaitable<Result<std::vector<std::uint16_t>, GxReadFailure>> read_register_block(
      std::uint8_t unit, std::uint16_t start, std::uint16_t count);

  // One cycle: the system blocks, one inverter candidate, then a store.
  boost::asio::awaitable<Result<void, GxReadFailure>> poll();

  const GxInverterSearch& inverter() const { return inverter_; }
  std::uint64_t attempts() const { return attempts_.failures(); }
  const std::shared_ptr<GxSiteState>& state() const { return state_; }

  // The task loop: connect, cycle once per second, retry after 5 s. Never
  // returns; it ends when its task is cancelled.
  boost::asio::awaitable<void> run();

 private:
  void retry_warning(const std::string& text);
  void take_inverter_block(const GxInverterCandidate& c, const std::vector<std::uint16_t>& words);
  void search_inverter_failed(const GxInverterCandidate& c, const GxModbusError& error);

  std::string host_;
  std::uint16_t port_;
  std::uint8_t unit_id_;
  std::unique_ptr<modbus::Connection> connection_;
  logging::RecurringFailure attempts_;
  GxInverterSearch inverter_;
  std::shared_ptr<GxSiteState> state_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  logging::LogContext log_;
};

// The values of one cycle from the four system blocks (808x19, 840x7, 850x1)
// and the inverter readings.
GxSiteValues gx_values_from_registers(const std::vector<std::uint16_t>& b808,
                                      const std::vector<std::uint16_t>& b840, std::uint16_t r850,
                                      const GxInverterSearch& inverter);

// The task body: runs the link until cancelled.
boost::asio::awaitable<void> run_gx_modbus_poller(GxModbusLink link);

}  // namespace corvane::victron_gx
