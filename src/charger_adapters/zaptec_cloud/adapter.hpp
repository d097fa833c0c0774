// ZaptecCharger: a Zaptec Go, Go 2 or Pro charger driven through the Zaptec
// cloud. Readings come from the charger's state observations, fetched at most
// every 30 s; current is written as the setting "maxChargeCurrent", and a
// session is stopped and resumed with the lifecycle commands 506 and 507.
// The cloud only acknowledges a write: the command stays accepted until the
// observations show it (confirmed) or `stale_after` has passed (failed).
// Without a vehicle the cloud takes no current: a positive one waits until a
// session shows, and is written then. A stop while the vehicle does not
// charge sends nothing (the cloud takes a final stop only during charging):
// it is held, and sent once the state shows charging.
//
// Reads and writes hold the adapter's state lock for their whole run, cloud
// requests and waits included; capabilities, last command and link health
// never wait on it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "charger_adapters/zaptec_cloud/decode.hpp"
#include "charger_adapters/zaptec_cloud/http.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"

namespace corvane::charger_adapters::zaptec {

// What the Zaptec integration offers; also what the factory reports for a
// configured Zaptec integration before an adapter exists.
ports::ChargerCapabilities zaptec_capabilities();

struct ZaptecSettings {
  ZaptecClientSettings client;
  std::string charger_uuid;  // canonical: lower case with hyphens
  std::chrono::milliseconds stale_after{90'000};
};

class ZaptecCharger final : public ports::ChargerPort {
 public:
  ZaptecCharger(ZaptecSettings settings, std::shared_ptr<const ports::Clock> clock,
                std::shared_ptr<ports::Timer> timer);
  ~ZaptecCharger() override;

  // A current held for a vehicle (see write_control) is due once the cloud
  // shows a session; a stop held while the vehicle did not charge, once it
  // shows charging.
  bool needs_setpoint_refresh(const ports::SetpointDiagnostics& diagnostics,
                              std::uint64_t poll_interval_ms) override;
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
  // Lifts a final stop of this adapter's making (command 507) when a fresh
  // state answer shows one; otherwise sends nothing. Without a session the
  // cloud takes no 507: the stop stands, which is refused in words that say
  // so. The last "maxChargeCurrent" stays: it may be what the installation
  // allows, which is not this service's to raise.
  boost::asio::awaitable<AppResult<void>> hand_back_control() override;
  // The cloud refused the account's sign-in at the latest state request.
  bool credentials_refused() override;
  // The sign-in, or the charger: the cloud answered the charger's state
  // with 404 (the account holds no charger of that ID).
  ports::AccessRefusal access_refusal() override;

  // 16.37 → 16.3, 16.3 → 16.3: amperes rounded down to 0.1 A, without
  // binary rounding pulling a value such as 16.3 below itself.
  static double round_down_tenth(float amps);

 private:
  enum class WriteMode { Stop, Enable, CurrentOnly };

  struct State {
    State(ZaptecClient c, ports::MonoTime now) : client(std::move(c)), next_refresh_at(now) {}
    ports::ChargerTelemetry telemetry;
    std::optional<double> last_requested_current;
    ZaptecClient client;
    ports::ChargerIdentity identity;
    std::optional<std::string> session_id;
    ports::MonoTime next_refresh_at;
    std::optional<ports::MonoTime> confirm_deadline;
    ObservationMap previous_observations;
    std::optional<bool> final_stop;
  };

  boost::asio::awaitable<AppResult<void>> refresh_state(State& state);
  void confirm(State& state, const ObservationMap& map);
  boost::asio::awaitable<AppResult<void>> write_control(const ports::PreparedWrite& permit, float amps,
                                                        WriteMode mode);
  // `refresh_failed` is set when the state request of a stop failed: its
  // readings are gone whatever the error was.
  boost::asio::awaitable<AppResult<void>> write_steps(State& state, const ports::PreparedWrite& permit,
                                                      double amps, WriteMode mode, bool& refresh_failed);
  boost::asio::awaitable<AppResult<void>> send_command(State& state, int command,
                                                       const ports::PreparedWrite& permit);
  // Every cached reading void, the final-stop flag unknown, no session, link
  // down.
  void drop_readings(State& state);
  // The answer just read shows no vehicle and no session.
  bool waits_for_vehicle(const State& state) const;
  std::string path(std::string_view tail) const;

  ZaptecSettings settings_;
  std::shared_ptr<const ports::Clock> clock_;
  runtime::Mutex<State> state_;
  ports::ChargerCommandCell command_;
  std::atomic<bool> link_ok_{false};
  std::atomic<bool> credentials_refused_{false};
  std::atomic<bool> charger_unknown_{false};
  // A positive current waits for a vehicle; the latest answer shows a session.
  std::atomic<bool> holding_{false};
  std::atomic<bool> session_seen_{false};
  // A stop waits for charging to show: the vehicle was not charging when it
  // was asked for; the latest answer shows charging without a final stop.
  std::atomic<bool> stop_held_{false};
  std::atomic<bool> charging_seen_{false};
};

}  // namespace corvane::charger_adapters::zaptec
