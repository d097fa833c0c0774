/*
 * Shuts down an idle connection through a duplicate of its socket descriptor. The owner and the
 * sleeping task share one state whose mutex guards the closed flag and the generation. Re-arming
 * raises the generation, so a task that wakes late finds a newer number and leaves the connection
 * open.
 */
#include "charger_adapters/modbus_idle.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::charger_adapters {

ModbusIdleState::ModbusIdleState(int fd) : fd_(fd) {}

ModbusIdleState::~ModbusIdleState() {
  if (fd_ >= 0) ::close(fd_);
}

bool ModbusIdleState::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::uint64_t ModbusIdleState::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

void ModbusIdleState::shutdown_locked() {
  closed_ = true;
  // Only the traffic is stopped here; the descriptor itself stays open until the destructor, so
  // its number cannot be reused while the state still refers to it.
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

void ModbusIdleState::close() {
  std::lock_guard lk(mu_);
  shutdown_locked();
}

void ModbusIdleHandle::close() {
  task.abort();
  task = {};
  if (state) state->close();
}

bool spawn_modbus_idle_close(ModbusIdleHandle& handle, std::shared_ptr<ports::Timer> timer,
                             const boost::asio::any_io_executor& executor) {
  auto state = handle.state;
  std::lock_guard lk(state->mu_);
  // The check and the new generation share one lock, so the old task cannot close the connection
  // between them.
  if (state->closed_) return false;
  // Replacing the handle stops the previous task before it can close.
  handle.task.abort();
  std::uint64_t generation = ++state->generation_;
  handle.task = runtime::spawn(executor, [state, generation, timer = std::move(timer)]() {
    return modbus_idle_close_task(state, generation, timer->sleep(kModbusIdleClose));
  });
  return true;
}

boost::asio::awaitable<void> modbus_idle_close_task(std::shared_ptr<ModbusIdleState> state,
                                                    std::uint64_t generation,
                                                    boost::asio::awaitable<void> sleep) {
  co_await std::move(sleep);
  std::lock_guard lk(state->mu_);
  if (!state->closed_ && state->generation_ == generation) state->shutdown_locked();
}

int duplicate_cloexec(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace corvane::charger_adapters
