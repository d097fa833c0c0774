// The Alfen control acceptance test: make sure the socket answers like an
// Alfen (its status registers read a charging state), read its
// load-balancing diagnostics (registers 1206-1214), write its current
// set-point back unchanged with function code 16, wait 200 ms, read them
// again and judge five checks. The steps run over an AlfenRegisterLink, a Modbus TCP client
// in the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "ports/clock.hpp"

namespace corvane::web::config_probe {

inline constexpr std::uint16_t kAlfenDiagnosticsStart = 1206;
inline constexpr std::uint16_t kAlfenDiagnosticsCount = 9;
inline constexpr std::uint16_t kAlfenSetpointRegister = 1210;

// One reading of registers 1206-1214; floats widened from single precision.
struct AlfenDiagnostics {
  double actual_applied_a = 0.0;
  std::uint32_t valid_time_s = 0;
  double setpoint_a = 0.0;
  double safe_current_a = 0.0;
  bool setpoint_accounted = false;

  // {"actual_applied_a","safe_current_a","setpoint_a","setpoint_accounted",
  // "valid_time_s"}; a non-finite number is null.
  nlohmann::json to_json() const;
};

// Decodes nine registers from 1206 (32-bit values high word first).
AlfenDiagnostics decode_alfen_diagnostics(std::span<const std::uint16_t, kAlfenDiagnosticsCount> words);

// The two registers of a set-point, high word first (16 A: 0x4180, 0x0000).
std::vector<std::uint16_t> alfen_setpoint_words(double amps);

// A set-point the test may write back: finite, 0 to 32 A.
bool is_writable_alfen_setpoint(double amps);

struct AlfenControlCheck {
  std::string key;
  bool ok = false;
  std::string severity;  // "info", "warning", "error"
  std::string summary;
  std::string recommendation;

  nlohmann::json to_json() const;
};

// The five checks in their order: modbus_write, setpoint_readback,
// validity_timer, safe_current, setpoint_accounted.
std::vector<AlfenControlCheck> judge_alfen_control(const AlfenDiagnostics& before,
                                                   const AlfenDiagnostics& after);

// Where the test runs.
struct AlfenTarget {
  std::string address;  // trimmed
  std::uint16_t port = 0;
  std::uint8_t socket = 0;
};

// The step names of the failure texts.
inline constexpr std::string_view kStepConnect = "TCP connect";
inline constexpr std::string_view kStepReadBefore = "read diagnostics before write, FC03 registers 1206-1214";
inline constexpr std::string_view kStepValidate = "validate setpoint, registers 1210-1211";
inline constexpr std::string_view kStepWrite = "reassert current setpoint, FC16 registers 1210-1211";
inline constexpr std::string_view kStepReadAfter = "read diagnostics after write, FC03 registers 1206-1214";

// AppError::Modbus "Alfen control test failed at {step}, endpoint
// {address}:{port}, unit {socket}: {error}", also logged at WARN.
AppError report_alfen_step_failure(std::string_view step, const AlfenTarget& target, const AppError& error);

// AppError::Modbus "No Alfen charger answered at {address}:{port}, socket
// {socket}: {because}. Nothing was written.", also logged at WARN: what the
// test answers, before it writes anything, when the socket's status
// registers give no answer or no Alfen charging state.
AppError not_alfen_error(const AlfenTarget& target, std::string_view because);

// The Modbus operations the test uses.
class AlfenRegisterLink {
 public:
  virtual ~AlfenRegisterLink() = default;
  virtual boost::asio::awaitable<AppResult<void>> connect() = 0;
  virtual boost::asio::awaitable<AppResult<std::vector<std::uint16_t>>> read_holding_registers(
      std::uint8_t unit, std::uint16_t address, std::uint16_t count) = 0;
  virtual boost::asio::awaitable<AppResult<void>> write_multiple_registers(
      std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> values) = 0;
  virtual void disconnect() = 0;
};

// Runs the steps and gives the report, the step failure, or the failure of
// a socket that does not answer like an Alfen (not_alfen_error). The link is
// disconnected whenever it connected. `after_rewrite` runs after the
// close when the set-point was written back.
boost::asio::awaitable<AppResult<nlohmann::json>> run_alfen_control_test(
    AlfenRegisterLink& link, const AlfenTarget& target, ports::Timer& timer,
    std::function<boost::asio::awaitable<void>()> after_rewrite);

}  // namespace corvane::web::config_probe
