// What the modules above the driver (the web API, the start-up frame's
// callers) may do with the running driver without seeing its state record:
// queries that copy what they need under the lock, and the held lock, under
// which the operator's commands and the steps of a configuration change
// (which must see one configuration from its check to its write) act. The
// held lock comes only to a taker that decided under it that it still may
// act.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "core/error.hpp"
#include "driver/charger_release.hpp"
#include "driver/commands.hpp"
#include "driver/phase_codes.hpp"
#include "driver/neighbours.hpp"
#include "driver/state_types.hpp"
#include "ports/charger.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"
#include "session/history.hpp"

namespace corvane::driver {

// ---- queries: each takes the lock, reads and lets go

// A copy of the configuration in force.
boost::asio::awaitable<config::Config> config_in_force(const DriverHandle& driver);

// Runs `read` on the configuration in force under the lock (for a handler
// that needs a few fields and no copy of the rest).
boost::asio::awaitable<void> read_config(const DriverHandle& driver,
                                         const std::function<void(const config::Config&)>& read);

// Runs `read` on the recorded sessions and the configuration in force.
boost::asio::awaitable<void> read_sessions(
    const DriverHandle& driver, const std::function<void(const session::SessionHistory&, const config::Config&)>& read);

// Whether the driver is stopped for a restart (no polls, commands dropped).
boost::asio::awaitable<bool> restart_pending(const DriverHandle& driver);

// The driver's life-cycle state and the restart mark, read together
// (HeldDriver::lifecycle).
struct DriverLifecycle {
  DriverState::Kind state = DriverState::Kind::Initializing;
  bool restart_pending = false;
};

// Whether the demo charger is configured and the driver is not stopped for
// a restart, read together.
struct DemoCharger {
  bool configured = false;
  bool restart_pending = false;
};
boost::asio::awaitable<DemoCharger> demo_charger(const DriverHandle& driver);

// The clock and timer the driver runs on and its VRM rates source (none
// unless VRM pricing is set up).
struct PricingPorts {
  std::shared_ptr<const ports::Clock> clock;
  std::shared_ptr<ports::Timer> timer;
  std::shared_ptr<VrmRatesProvider> vrm;
};
boost::asio::awaitable<PricingPorts> pricing_ports(const DriverHandle& driver);

// What a schedule preview starts from: the driver's wall clock, the
// configuration, the station maximum and the VRM rates (none without a VRM
// service).
struct SchedulePreviewInputs {
  ports::UtcTime now{};
  config::Config config;
  float max_current = 0.0f;
  std::optional<VrmRates> rates;
};
boost::asio::awaitable<SchedulePreviewInputs> schedule_preview_inputs(const DriverHandle& driver);

// The phase-switching and set-point state a support bundle reports.
struct SupportDiagnostics {
  std::optional<ports::UtcTime> setpoint_received_at;
  ports::SetpointDiagnostics setpoint;
  std::array<double, 3> currents_a{};
  std::uint8_t desired_phases = 3;
  AppliedPhases applied_phases = AppliedPhases::Unknown;
  std::optional<std::uint8_t> pending_target;  // a switch armed to this count
  std::optional<std::uint8_t> switching_to;    // a switch write under way
  PhaseSupport phase_support = PhaseSupport::Unproven;
};
boost::asio::awaitable<SupportDiagnostics> support_diagnostics(const DriverHandle& driver);

// Whether autostart is on. The operator's commands are HeldDriver's: they
// act under a lock whose taker decided first whether it still may.
boost::asio::awaitable<bool> autostart_enabled(const DriverHandle& driver);

// For a stop that leaves the driver running until the process is replaced
// (the restart into an update): ends the open charging session as on
// unplugging and writes the history before it returns.
boost::asio::awaitable<void> end_session_for_stop(const DriverHandle& driver);

// Stops the driver for a restart of the process (see prepare_restart): the
// restart that a change already made calls for (a setup save). One that is
// a command of its own takes the held lock as commands do.
boost::asio::awaitable<void> restart_driver(const DriverHandle& driver);

// Makes the next poll write the charging current again (as after a write
// of someone else) when `concerns` accepts the configuration in force. No
// command of anyone's: the driver's own current goes back to a charger that
// a connection test wrote, whoever asked for the test.
boost::asio::awaitable<void> rewrite_current_if(const DriverHandle& driver,
                                                const std::function<bool(const config::Config&)>& concerns);

// ---- the held lock: the operator's commands and the steps of a configuration
// change

class HeldDriver;

// Asked once the lock is held and before its holder acts: whether the one
// it acts for still may. For a web request that is the sign-in that let it
// through: a password change holds this lock until the sessions it ends
// have ended, so a command that waited behind it is decided after them.
using HoldDecision = std::function<boost::asio::awaitable<bool>()>;

// The lock, once `decide` said yes under it; none (and the lock let go)
// when it said no. The only way to a HeldDriver: whoever acts under the
// lock decides under it first.
boost::asio::awaitable<std::optional<HeldDriver>> hold_driver(const DriverHandle& driver,
                                                              const HoldDecision& decide);

class HeldDriver {
 public:
  const config::Config& config() const;
  bool restart_pending() const;
  // The driver's life-cycle state and the restart mark.
  DriverLifecycle lifecycle() const;
  // The clock, timer and VRM rates source (as pricing_ports gives them).
  PricingPorts pricing_ports() const;
  // The capabilities the adapter factory gives for a configuration (none
  // known without a factory).
  ports::ChargerCapabilities capabilities_for(const config::Config& config) const;

  // The operator's commands (the web controls; the GX's commands reach the
  // same operations through the command queue).
  boost::asio::awaitable<bool> change_mode(std::uint8_t mode);
  boost::asio::awaitable<StartStopResult> change_start_stop(bool start);
  void change_autostart(bool enabled);
  // Gives the set current the driver stored.
  float change_current(float amps);
  // Every charger read and write of the command happens under the lock; the
  // configuration save it offers is written by let_go, once the lock is let
  // go.
  boost::asio::awaitable<PhaseCommandOutcome> change_phases(std::uint8_t phases);

  // Applies a changed configuration to the running service through
  // `applier`; answers the settings that need a restart, or the refusal.
  boost::asio::awaitable<AppResult<std::vector<std::string>>> apply_settings(SettingsApplier& applier,
                                                                             config::Config next);
  // Writes the configuration on the blocking pool, in the order of the
  // driver's own configuration writes.
  boost::asio::awaitable<AppResult<void>> write_config(const config::Config& config,
                                                       const std::filesystem::path& path);
  // Writes the settings the GX changed to the configuration file now.
  void save_gx_settings();
  // Lets go of the charger in force when `next` reaches another one
  // (let_go_of_charger); nothing happens when the charger stays.
  boost::asio::awaitable<void> let_go_of_replaced_charger(const config::Config& next);
  // What the last let-go of a charger did (none when none happened since the
  // last call); it is forgotten here.
  std::optional<ChargerRelease> take_charger_release();
  // After a save applied at run time: the settings of its answer that wait
  // for the next start join those that earlier saves named, and every
  // status reader is told. The web address is weighed again on every save
  // ("web.host" and "web.port" go when a save no longer names them); the
  // others stay until the restart.
  void note_restart_required(const std::vector<std::string>& fields, bool on_gx);
  // Stops the driver for a restart of the process.
  boost::asio::awaitable<void> prepare_restart();

 private:
  friend boost::asio::awaitable<std::optional<HeldDriver>> hold_driver(const DriverHandle& driver,
                                                                       const HoldDecision& decide);
  friend boost::asio::awaitable<void> let_go(HeldDriver held);
  explicit HeldDriver(runtime::MutexLock<DriverRuntime> lock) : lock_(std::move(lock)) {}
  runtime::MutexLock<DriverRuntime> lock_;
  bool saves_offered_ = false;
};

// Lets go of the lock, then writes the saves its holder offered under it
// (a phase command's configuration), before it returns.
boost::asio::awaitable<void> let_go(HeldDriver held);

// The configuration in force applied again through `applier`, under the
// lock: for services that take up a change of their own files (a GX
// pairing made or forgotten). No command of anyone's: nothing is decided.
boost::asio::awaitable<AppResult<std::vector<std::string>>> apply_config_in_force(const DriverHandle& driver,
                                                                                  SettingsApplier& applier);

}  // namespace corvane::driver
