// DemoTransport: simulated Alfen registers for the demo charger. The vehicle
// state comes from "demo-state.json" at every exchange (read again, on the
// blocking pool, only when a look at the file's status finds it changed);
// the current limit and the phase setting are simulated in memory; every
// measurement reads 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "charger_adapters/demo/demo_state.hpp"
#include "charger_adapters/modbus_transport/register_transport.hpp"

namespace corvane::charger_adapters {

class DemoTransport final : public RegisterTransport {
 public:
  static constexpr std::uint8_t kSocketUnit = 1;
  static constexpr std::uint8_t kStationUnit = 200;

  explicit DemoTransport(std::filesystem::path data_dir);

  // The simulated connection: false from the first exchange that finds the
  // state offline until one finds another state.
  bool is_connected() const override { return online_.load(); }

  // One word per address from `address` on (addresses stop at 65535).
  // Offline: AppError::Io "Demo charger is offline".
  boost::asio::awaitable<AppResult<Words>> read_registers(std::uint8_t slave, std::uint16_t address,
                                                          std::uint16_t count) override;
  // Accepts the current limit (unit 1, 1210, two words: a finite f32 from 0
  // to 32 A, else AppError::Config "Invalid demo current limit") and the
  // phase setting (unit 1, 1215, one word 1 or 3); everything else fails with
  // AppError::Config "Demo measurements are read-only".
  boost::asio::awaitable<AppResult<void>> write_registers(std::uint8_t slave, std::uint16_t address,
                                                          Words values) override;
  boost::asio::awaitable<AppResult<void>> write_register(std::uint8_t slave, std::uint16_t address,
                                                         std::uint16_t value) override;

  // The register words as they would be read now, without checking the
  // state file (the status words need the state).
  Words registers(DemoState state, std::uint8_t slave, std::uint16_t address, std::uint16_t count) const;

 private:
  AppResult<void> write(DemoState state, std::uint8_t slave, std::uint16_t address, const Words& values);
  boost::asio::awaitable<DemoState> current_state();

  // What identifies the state file's content without reading it: the file
  // (a save replaces it), its size and its times; none when it is missing.
  struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Cached {
    FileStamp stamp;
    DemoState state;
  };

  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::array<std::uint16_t, 2> amps_config_{0, 0};  // under mu_
  std::uint16_t phases_ = 1;                        // under mu_
  std::atomic<bool> online_{true};
  std::optional<Cached> cached_;  // under mu_
};

}  // namespace corvane::charger_adapters
