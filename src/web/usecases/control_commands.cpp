#include "web/usecases/control_commands.hpp"

#include <memory>
#include <utility>

#include "driver/background_save.hpp"
#include "driver/runtime.hpp"

namespace corvane::web::usecases {

using boost::asio::awaitable;

awaitable<ControlReadiness> control_readiness(const driver::DriverHandle& driver) {
  auto rt = co_await driver->lock();
  const auto state = rt->driver_state_tx.borrow();
  if (state->kind == driver::DriverState::Kind::SetupRequired) co_return ControlReadiness::SetupRequired;
  if (state->kind == driver::DriverState::Kind::ConfigRecovery) co_return ControlReadiness::ConfigRecovery;
  if (rt->stopped || rt->started_without_control) co_return ControlReadiness::RestartRequired;
  co_return ControlReadiness::Ready;
}

awaitable<bool> change_mode(const driver::DriverHandle& driver, std::uint8_t mode) {
  auto rt = co_await driver->lock();
  co_return co_await driver::apply_mode(*rt, mode);
}

awaitable<driver::StartStopResult> change_start_stop(const driver::DriverHandle& driver, bool start) {
  auto rt = co_await driver->lock();
  co_return co_await driver::start_stop_command(*rt, start);
}

awaitable<void> change_autostart(const driver::DriverHandle& driver, bool enabled) {
  auto rt = co_await driver->lock();
  driver::set_autostart(*rt, enabled);
}

awaitable<bool> read_autostart(const driver::DriverHandle& driver) {
  auto rt = co_await driver->lock();
  co_return rt->auto_start;
}

awaitable<float> change_current(const driver::DriverHandle& driver, float amps) {
  auto rt = co_await driver->lock();
  driver::apply_set_current(*rt, amps);
  co_return rt->set_current;
}

awaitable<driver::PhaseCommandOutcome> change_phases(const driver::DriverHandle& driver,
                                                     std::uint8_t phases) {
  std::shared_ptr<driver::DriverSaves> saves;
  driver::PhaseCommandOutcome outcome;
  {
    auto rt = co_await driver->lock();
    outcome = co_await driver::phase_command(*rt, phases);
    saves = rt->saves;
  }
  co_await driver::run_saves(std::move(saves));
  co_return outcome;
}

}  // namespace corvane::web::usecases
