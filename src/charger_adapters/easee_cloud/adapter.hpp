// The Easee adapter: a charger reached only through the vendor cloud. Reads
// come from the observations the event stream keeps; writes go out as REST
// commands and count as done only when the stream shows their effect.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "charger_adapters/easee_cloud/commands.hpp"
#include "charger_adapters/easee_cloud/http.hpp"
#include "charger_adapters/easee_cloud/light.hpp"
#include "charger_adapters/easee_cloud/state.hpp"
#include "config/charger_integration.hpp"
#include "ports/charger.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters::easee {

inline constexpr std::string_view kEaseeGuidance =
    "Easee cloud requires an approved account and the exact selected model. Internet is required; outages "
    "can "
    "prevent stopping. Resume may wait for a budget covering the charger maximum. Phase switching is "
    "unavailable.";

class EaseeCharger final : public ports::ChargerPort {
 public:
  // Nothing is started; the first read_telemetry starts the stream task.
  EaseeCharger(const config::integration::EaseeCloud& settings, EaseeApiOptions api_options,
               std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer);
  ~EaseeCharger() override;

  std::optional<ports::ReviewNote> review_cycle(const ports::ChargerCycleSummary& summary,
                                                const ports::ChargerTelemetry& telemetry) override;
  // A resume held while no vehicle was connected is due once the stream
  // shows one.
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
  // After any write of this adapter, and unless the stream shows no vehicle:
  // one "resume_charging", which ends a pause and clears the dynamic limit
  // this adapter set, so that the charger's own limits apply. Its outcome
  // is not awaited: the stream ends with the adapter.
  boost::asio::awaitable<AppResult<void>> hand_back_control() override;
  // The cloud refused the account's login.
  bool credentials_refused() override;
  // The login, or the charger: the cloud answered its details with 404.
  ports::AccessRefusal access_refusal() override;
  // The charger's maximum charger current from its latest config answer.
  std::optional<float> own_max_current() override;

  // The one write behind the three port operations; `enabled` absent means a
  // current change only. A resume while the stream shows no vehicle sends
  // nothing and waits for one: the charger would refuse it, and it starts
  // no session without a vehicle.
  boost::asio::awaitable<AppResult<void>> apply_write(ports::PreparedWrite permit, float amps,
                                                      std::optional<bool> enabled);

  const std::shared_ptr<EaseeShared>& shared() const { return shared_; }
  const std::shared_ptr<EaseeApi>& api() const { return api_; }
  const std::shared_ptr<EaseeLightState>& light_for_tests() const { return light_; }
  // Tests: the stream task's 0/1 s jitter source.
  void set_stream_jitter(std::function<std::uint64_t()> jitter) { jitter_ = std::move(jitter); }

 private:
  struct WriteContext;
  boost::asio::awaitable<EaseeResult<void>> run_write(WriteContext& w, const ports::PreparedWrite& permit,
                                                      float amps, std::optional<bool> enabled);
  boost::asio::awaitable<EaseeResult<void>> write_offline_stop(WriteContext& w, EaseeWriteGuard& guard);
  boost::asio::awaitable<EaseeResult<void>> write_stop(WriteContext& w, EaseeWriteGuard& guard);
  boost::asio::awaitable<EaseeResult<void>> write_resume_or_current(WriteContext& w, EaseeWriteGuard& guard,
                                                                    double requested, bool resume);
  boost::asio::awaitable<EaseeResult<void>> send_command(std::string path, std::optional<nlohmann::json> body,
                                                         const EaseeWriteGuard& guard,
                                                         std::uint64_t cell_generation);
  boost::asio::awaitable<EaseeResult<void>> write_dynamic_current(double target_a,
                                                                  const EaseeWriteGuard& guard,
                                                                  std::uint64_t cell_generation);
  // Waits until `condition` (called with the state locked) holds.
  boost::asio::awaitable<EaseeResult<void>> wait_for(
      const EaseeWriteGuard& guard, std::function<bool(const EaseeStreamState&, ports::MonoTime)> condition);
  std::optional<std::uint8_t> read_op_mode(const EaseeStreamState& s, ports::MonoTime now) const;
  // The stream, connected, shows no vehicle now.
  bool waits_for_vehicle() const;

  std::shared_ptr<EaseeShared> shared_;
  std::shared_ptr<EaseeApi> api_;
  std::shared_ptr<runtime::AsyncMutex> write_permit_;
  std::shared_ptr<EaseeLightState> light_;
  std::shared_ptr<ports::ChargerCommandCell> command_cell_;
  bool authorize_ = false;
  std::atomic<bool> holding_{false};  // a resume waits for a vehicle
  std::function<std::uint64_t()> jitter_;

  std::mutex stream_mu_;
  std::optional<runtime::JoinHandle<void>> stream_handle_;
  std::optional<boost::asio::any_io_executor> executor_;
};

}  // namespace corvane::charger_adapters::easee
