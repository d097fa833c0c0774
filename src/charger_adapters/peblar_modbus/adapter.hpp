// PeblarCharger: the adapter of a Peblar charger over Modbus TCP.
//
// It learns the charger's wiring once (the connected phase count and whether
// independent relays allow 1/3-phase switching) and refuses charging writes
// until it has. It pauses by writing a current of 0 mA and resumes by
// writing a current again, keeping a rolling limit of three pauses in 601 s
// (and a start-up hold of 601 s) during which it refuses to resume; an
// adapter rebuilt for the same charger keeps the record of the one before. Every
// write that would make the charger draw current first checks that the last
// reading is complete and fresh and narrows the write permit to it.
//
// All charger I/O happens under the link lock, one request at a time; the
// capability, health and command queries never wait on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "charger_adapters/peblar_modbus/pause.hpp"
#include "charger_adapters/peblar_modbus/transport.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"

namespace corvane::charger_adapters::peblar {

inline constexpr float kMinCurrentA = 6.0f;
inline constexpr float kMaxCurrentA = 32.0f;

struct PeblarSettings {
  std::string host;  // an IP address literal
  std::uint16_t port = 502;
  std::uint8_t unit_id = 255;
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds stale_after{15000};
};

// Everything that needs the connection, behind the adapter's link lock.
struct PeblarLink {
  template <class... Args>
  explicit PeblarLink(Args&&... args) : transport(std::forward<Args>(args)...) {}

  PeblarTransport transport;
  bool wiring_detected = false;
  std::uint16_t phase_count = 0;  // 1 or 3 once detected
  bool relays = false;            // independent relays
  std::uint32_t last_current_ma = 6000;
  bool enabled_by_adapter = false;
  bool resumed = true;             // a current above 0 since the last confirmed pause
  bool pause_unconfirmed = false;  // the last recorded pause may not have succeeded
  bool seen_charging = false;      // the last pilot reading was "C"
  ports::ChargerTelemetry last_telemetry;
};

// The milliamperes of a current: amps * 1000 rounded down, except that a
// value whose single-precision form equals k/1000 gives exactly k (6.1 A ->
// 6100); limited to 0..65535.
std::uint32_t milliamperes_of(float amps);

class PeblarCharger final : public ports::ChargerPort {
 public:
  PeblarCharger(PeblarSettings settings, std::shared_ptr<const ports::Clock> clock,
                std::shared_ptr<ports::Timer> timer);
  ~PeblarCharger() override;

  boost::asio::awaitable<AppResult<void>> initialize() override;
  std::optional<ports::MonoTime> resume_not_before() override;
  std::optional<ports::ResumeWait> resume_wait() override;
  // Another Peblar adapter's pause record (its start-up hold with it) and
  // pause bookkeeping become this one's; any other adapter gives nothing.
  boost::asio::awaitable<void> take_over(ports::ChargerPort& previous) override;
  ports::ChargerCapabilities capabilities() override;
  std::optional<ports::ChargerCommandStatus> last_command() override;
  ports::LinkHealth link_healthy() override;
  boost::asio::awaitable<ports::ChargerTelemetry> read_telemetry() override;
  boost::asio::awaitable<ports::ChargerIdentity> read_identity() override;
  boost::asio::awaitable<AppResult<std::optional<std::uint8_t>>> read_phases() override;
  boost::asio::awaitable<AppResult<void>> set_current(ports::PreparedWrite permit, float amps) override;
  // true is refused at once: resuming always needs a current.
  boost::asio::awaitable<AppResult<void>> set_enabled(bool enabled, ports::PreparedWrite permit) override;
  boost::asio::awaitable<AppResult<void>> set_enabled_with_current(bool enabled, ports::PreparedWrite permit,
                                                                   float amps) override;
  boost::asio::awaitable<ports::PhaseWriteReport> set_phases(std::uint8_t phases,
                                                             ports::PreparedWrite permit) override;

  // Pauses counted in the rolling window now.
  std::size_t recorded_pauses();

 private:
  boost::asio::awaitable<AppResult<void>> detect_wiring(PeblarLink& link);
  boost::asio::awaitable<AppResult<std::uint8_t>> read_phase_setting(PeblarLink& link);
  // The readings of a detected wiring into `t`; gives the status number when
  // the pilot state was read.
  boost::asio::awaitable<std::optional<std::uint32_t>> read_readings(PeblarLink& link,
                                                                     ports::ChargerTelemetry& t);
  boost::asio::awaitable<AppResult<void>> apply_control(std::optional<float> amps, std::optional<bool> enable,
                                                        ports::PreparedWrite permit);
  boost::asio::awaitable<AppResult<void>> control_steps(PeblarLink& link, std::optional<float> amps,
                                                        std::optional<bool> enable,
                                                        const ports::PreparedWrite& permit);
  boost::asio::awaitable<AppResult<void>> write_current(PeblarLink& link, std::uint32_t milliamperes,
                                                        const ports::PreparedWrite& permit);

  PeblarSettings settings_;
  std::shared_ptr<const ports::Clock> clock_;
  std::shared_ptr<ports::Timer> timer_;
  std::shared_ptr<std::atomic<bool>> link_healthy_ = std::make_shared<std::atomic<bool>>(false);
  runtime::Mutex<PeblarLink> link_;
  std::shared_ptr<RollingPauseLimit> pause_limit_;
  ports::ChargerCommandCell command_cell_;
  std::atomic<bool> relays_known_{false};
  std::atomic<bool> independent_relays_{false};
};

}  // namespace corvane::charger_adapters::peblar
