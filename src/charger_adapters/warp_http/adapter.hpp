// The WARP2 Pro / WARP3 Pro adapter: current, start and stop all become
// writes of the charger's external current in milliamperes; telemetry comes
// from the event stream's cache, never from polling.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "charger_adapters/warp_http/http.hpp"
#include "charger_adapters/warp_http/state.hpp"
#include "config/charger_integration.hpp"
#include "ports/charger.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters::warp {

// The milliamperes written for `amps`: the smaller of the rounded-up product
// and the cut product of the shortest decimal text (8.001 -> 8000).
std::uint16_t warp_milliamperes(float amps);

class WarpCharger final : public ports::ChargerPort {
 public:
  // Checks the integration and builds client and state; contacts nothing.
  // With `pinned` not empty the origin's host is reached at those addresses
  // only. `transport` replaces the shared HTTP client (tests).
  static AppResult<std::shared_ptr<WarpCharger>> create(const config::ChargerIntegration& integration,
                                                        std::shared_ptr<const ports::Clock> clock,
                                                        std::shared_ptr<ports::Timer> timer,
                                                        std::vector<boost::asio::ip::address> pinned = {},
                                                        std::shared_ptr<WarpTransport> transport = nullptr);

  WarpCharger(const config::integration::WarpHttp& settings, std::shared_ptr<const ports::Clock> clock,
              std::shared_ptr<WarpClient> client, std::shared_ptr<WarpState> state);
  ~WarpCharger() override;

  boost::asio::awaitable<AppResult<void>> initialize() override;
  ports::ChargerCapabilities capabilities() override;
  std::optional<ports::ChargerCommandStatus> last_command() override { return command_.snapshot(); }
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
  // Opens the external current slot to its largest value, so that it limits
  // nothing and the charger's own current settings decide.
  boost::asio::awaitable<AppResult<void>> hand_back_control() override;
  bool credentials_refused() override;

  WarpState& state() { return *state_; }

 private:
  boost::asio::awaitable<void> ensure_telemetry_task(bool discovered);
  boost::asio::awaitable<AppResult<void>> write_current(float amps, int writes, ports::PreparedWrite permit);
  boost::asio::awaitable<AppResult<void>> enable_write(float amps, ports::PreparedWrite permit);

  ports::Duration stale_after_;
  ports::Duration timeout_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<WarpClient> client_;
  std::shared_ptr<WarpState> state_;
  std::mutex task_mu_;
  std::optional<runtime::JoinHandle<void>> task_;  // guarded by task_mu_
  ports::ChargerCommandCell command_;
  std::mutex belief_mu_;
  std::optional<bool> enable_belief_;  // guarded by belief_mu_
  std::atomic<bool> first_read_{true};
};

}  // namespace corvane::charger_adapters::warp
