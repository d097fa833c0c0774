// GoeCharger: the adapter of a go-e wallbox over its local HTTP API v2.
//
// One filtered GET of "/api/status" per poll feeds telemetry, identity and
// the phase setting; writes are single GETs of "/api/set" (amp, frc, psm).
// A write answered with true is accepted; only a later status that shows the
// value confirms it. The adapter never leaves the charger's automatic phase
// mode: switching needs the phase mode fixed in the go-e app.
//
// Every exchange with the charger runs under the adapter's state lock, so two
// requests never overlap; capabilities, last command and link health never
// wait on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "charger_adapters/goe_http/decode.hpp"
#include "logging/recurring_failure.hpp"
#include "net/http_client.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"

namespace corvane::charger_adapters::goe {

inline constexpr float kMinCurrentA = 6.0f;
inline constexpr float kMaxCurrentA = 32.0f;
// An unreadable status is warned about when reading first fails, then at
// most this often while it keeps failing.

struct GoeConfig {
  std::string origin;  // "http://host[:port]" without trailing "/"
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds stale_after{15000};
  // Addresses the origin's host name resolves to; empty: the name service.
  std::vector<boost::asio::ip::address> addresses;
};

class GoeCharger final : public ports::ChargerPort {
 public:
  GoeCharger(GoeConfig config, std::shared_ptr<const ports::Clock> clock,
             std::shared_ptr<ports::Timer> timer);
  ~GoeCharger() override;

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
  // Force state neutral (frc=0): the charger's own settings decide again.
  boost::asio::awaitable<AppResult<void>> hand_back_control() override;
  // The charger answered its status with 401 or 403: its local HTTP API v2
  // is switched off, or protected by a password, at the charger. A go-e has
  // no user name or password of Corvane's to refuse.
  ports::AccessRefusal access_refusal() override;

 private:
  struct State {
    ports::ChargerTelemetry telemetry;
    std::optional<std::string> product;
    std::optional<std::string> firmware;
    std::optional<std::string> serial;
    PhaseModeReadback phase_mode;
    // Telemetry reads that failed since the last that did not.
    logging::RecurringFailure failed_reads;
  };

  boost::asio::awaitable<AppResult<void>> refresh_status(State& state);
  boost::asio::awaitable<AppResult<void>> write_setting(ports::ChargerCommand command, const char* key,
                                                        unsigned value, const ports::PreparedWrite& permit);
  // One GET of "/api/set"; succeeds when the answer's member `key` is true.
  boost::asio::awaitable<AppResult<void>> send_setting(const char* key, unsigned value);
  void status_failed(State& state);

  GoeConfig config_;
  std::shared_ptr<const ports::Clock> clock_;
  net::Client client_;
  std::string status_url_;
  runtime::Mutex<State> state_;
  ports::ChargerCommandCell command_cell_;
  std::atomic<bool> link_ok_{false};
  std::atomic<bool> api_closed_{false};
};

}  // namespace corvane::charger_adapters::goe
