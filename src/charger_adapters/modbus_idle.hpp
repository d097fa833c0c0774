// The idle close of a kept-open charger Modbus TCP connection: 60 s after the
// last request the connection is shut down, so a charger never sees a
// connection held open without use. The owner re-arms it before every
// request and learns from the re-arm whether the idle task already closed
// the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ports/clock.hpp"
#include "runtime/task.hpp"

namespace corvane::charger_adapters {

inline constexpr std::chrono::seconds kModbusIdleClose{60};

struct ModbusIdleHandle;

// Shared between a connection's owner and its idle task.
class ModbusIdleState {
 public:
  // Takes ownership of `fd`, a close-on-exec duplicate of the connection's
  // socket; it is closed when the last reference goes.
  explicit ModbusIdleState(int fd);
  ~ModbusIdleState();
  ModbusIdleState(const ModbusIdleState&) = delete;
  ModbusIdleState& operator=(const ModbusIdleState&) = delete;

  bool closed() const;
  std::uint64_t generation() const;
  // Sets closed and shuts the socket down in both directions (a failing
  // shutdown is ignored).
  void close();

 private:
  friend bool spawn_modbus_idle_close(ModbusIdleHandle&, std::shared_ptr<ports::Timer>,
                                      const boost::asio::any_io_executor&);
  friend boost::asio::awaitable<void> modbus_idle_close_task(std::shared_ptr<ModbusIdleState>, std::uint64_t,
                                                             boost::asio::awaitable<void>);
  void shutdown_locked();

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;  // under mu_
  bool closed_ = false;           // under mu_
  int fd_;
};

// Kept by the connection's owner next to the connection. Dropping it stops
// the idle task.
struct ModbusIdleHandle {
  std::shared_ptr<ModbusIdleState> state;
  runtime::JoinHandle<void> task;

  // Stops the idle task and closes the state (the owner drops the
  // connection).
  void close();
};

// Arms or re-arms the idle close: false when the idle task has already closed
// the connection (the caller drops the connection and the handle and connects
// again); otherwise stops the previous idle task, raises the generation and
// starts a new task that sleeps exactly 60 s on `timer`, then returns true.
bool spawn_modbus_idle_close(ModbusIdleHandle& handle, std::shared_ptr<ports::Timer> timer,
                             const boost::asio::any_io_executor& executor);

// The idle task: after `sleep`, closes the state unless it is already closed
// or was re-armed since (another generation).
boost::asio::awaitable<void> modbus_idle_close_task(std::shared_ptr<ModbusIdleState> state,
                                                    std::uint64_t generation,
                                                    boost::asio::awaitable<void> sleep);

// A close-on-exec duplicate of `fd`, or -1 with errno set.
int duplicate_cloexec(int fd);

}  // namespace corvane::charger_adapters
