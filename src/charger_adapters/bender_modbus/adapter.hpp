// BenderCharger: the adapter of a Bender CC612/CC613 charge controller with
// the Ebee/Bender Modbus TCP register set and a primary meter. It keeps one
// connection (unit 255, holding registers only), detects the register set by
// reading the model text and probing the registers its family answers, and
// reads a telemetry cycle of seven register groups that never fails: a
// charger that stops answering yields missing readings, each explained by an
// error under its label, and a dropped connection.
//
// Control goes through one register, the current-limit set-point 1000
// (0 stops, 6..32 A lets the vehicle charge); every write is bounded by the
// caller's permit and the freshness of the adapter's own readings, and is
// confirmed by a later reading of 1000. Phase switching is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "logging/recurring_failure.hpp"
#include "modbus/failure.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"

namespace corvane::modbus {
class Connection;
}

namespace corvane::charger_adapters {

inline constexpr std::string_view kBenderTarget = "corvane::charger_adapters::bender_modbus";
inline constexpr std::uint8_t kBenderUnit = 255;
inline constexpr std::uint16_t kBenderSetpointRegister = 1000;
inline constexpr std::string_view kBenderPhaseRefusal = "Bender phase switching is not qualified";

struct BenderSettings {
  boost::asio::ip::address address;
  std::uint16_t port = 502;
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds stale_after{15000};
};

// The text of registers, two characters each, high byte first: valid UTF-8,
// NULs and spaces trimmed at both ends; none when empty or holding a control
// character (U+0000..U+001F, U+007F..U+009F).
std::optional<std::string> parse_register_text(std::span<const std::uint16_t> words);

// "CP={}; OCPP=Some({}); ERR=0x{32 hex digits}" from the control-pilot word
// 122, the status word 104 and the error words 105-112 (each pair taken as a
// 32-bit value with its bytes reversed, the first pair most significant).
std::string bender_status_text(std::uint16_t pilot, std::uint16_t status_word,
                               std::span<const std::uint16_t, 8> error_words);

// The I/O failure classification of the Bender link: as
// io_error_to_charger_io_error, with an incomplete response and EINPROGRESS
// counted as ConnectionLost.
ChargerIoError bender_io_error_to_charger_io_error(const modbus::IoFailure& failure);

// The capabilities of every Bender adapter (the factory's row).
ports::ChargerCapabilities bender_capabilities();

class BenderCharger final : public ports::ChargerPort {
 public:
  enum class EnableState : std::uint8_t { Unknown, Disabled, Enabled };

  // `timer` bounds connecting and every request (the system clock when null).
  BenderCharger(BenderSettings settings, std::shared_ptr<const ports::Clock> clock,
                std::shared_ptr<ports::Timer> timer = nullptr);
  ~BenderCharger() override;

  boost::asio::awaitable<AppResult<void>> initialize() override;
  ports::ChargerCapabilities capabilities() override;
  std::optional<ports::ChargerCommandStatus> last_command() override;
  ports::LinkHealth link_healthy() override;
  boost::asio::awaitable<ports::ChargerTelemetry> read_telemetry() override;
  boost::asio::awaitable<ports::ChargerIdentity> read_identity() override;
  boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() override;
  boost::asio::awaitable<AppResult<void>> set_current(ports::PreparedWrite permit, float amps) override;
  boost::asio::awaitable<AppResult<void>> set_enabled(bool enabled, ports::PreparedWrite permit) override;
  boost::asio::awaitable<AppResult<void>> set_enabled_with_current(bool enabled, ports::PreparedWrite permit,
                                                                   float amps) override;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override;

  const BenderSettings& settings() const { return settings_; }

 private:
  struct State {
    ports::ChargerTelemetry cached;
    std::optional<std::string> product;
    std::optional<std::string> firmware;
    std::optional<std::string> serial;  // never filled
    std::unique_ptr<modbus::Connection> client;
    bool detected = false;
    bool firmware_attempted = false;
    EnableState last_enable = EnableState::Unknown;
    // Polls that found no Bender to read (another make at the address fails
    // every one).
    logging::RecurringFailure detect_trouble;
  };
  struct ReadFailure {
    AppError error;
    bool retry = false;
  };
  using Words = std::vector<std::uint16_t>;
  using Lock = runtime::MutexLock<State>;

  boost::asio::awaitable<AppResult<void>> connect(State& s);
  boost::asio::awaitable<Result<Words, ReadFailure>> read_registers(State& s, std::uint16_t address,
                                                                    std::uint16_t count);
  boost::asio::awaitable<AppResult<Words>> read_with_retry(State& s, std::uint16_t address,
                                                           std::uint16_t count);
  boost::asio::awaitable<AppResult<std::optional<Words>>> read_optional(State& s, std::uint16_t address,
                                                                        std::uint16_t count);
  boost::asio::awaitable<AppResult<void>> detect(State& s);
  // The register blocks of one telemetry read. After a required block
  // fails, the rest are not asked; every block not read holds 0xFFFF words.
  struct Blocks {
    Words status, pilot, currents, power, energy, voltages, setpoint;
    std::map<std::string, ChargerIoError> errors;  // by reading name
    bool degraded = false;                         // a required block failed
  };
  boost::asio::awaitable<Blocks> read_blocks(State& s);
  // Marks an accepted current limit confirmed once the charger reports it.
  void confirm_current_limit(std::uint16_t limit);
  void drop_client(State& s);
  void reset_link(State& s);

  boost::asio::awaitable<AppResult<void>> write_current(float amps, const ports::PreparedWrite& permit);
  boost::asio::awaitable<AppResult<void>> write_setpoint(State& s, std::uint16_t amps,
                                                         const ports::PreparedWrite& permit, int writes);

  BenderSettings settings_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  runtime::Mutex<State> state_;
  ports::ChargerCommandCell command_;
  std::atomic<bool> link_healthy_{false};
};

}  // namespace corvane::charger_adapters
