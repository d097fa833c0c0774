// The EVCS register map that the GX polls over Modbus TCP: register 11 and
// holding registers 5000-5199 of a Victron EV Charging Station, answered
// from the latest driver snapshot, fixed identity values, the GX-changeable
// settings and the store of recent GX writes. Writes become driver commands
// (register_writes.cpp). The handler never waits.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "config/setting_words.hpp"
#include "core/result.hpp"
#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "logging/structured.hpp"
#include "modbus/codec.hpp"
#include "ports/clock.hpp"
#include "runtime/watch.hpp"

namespace corvane::modbus_server {

inline constexpr std::uint16_t kFirstRegister = 5000;
inline constexpr std::uint16_t kLastRegister = 5199;
inline constexpr std::uint16_t kZeroRegister = 11;

// The firmware version reported in registers 5007/5008: 0x000122FF, or
// 0x000129FF for a station managed by the GX Control Panel.
inline constexpr std::uint32_t kFirmwareVersion = 0x000122FF;
inline constexpr std::uint32_t kControlPanelFirmwareVersion = 0x000129FF;
std::uint32_t firmware_version(bool control_panel);

// 0xC023 + the model number.
std::uint16_t product_id(config::EvcsModel model);
// "EVCS 32A V2 (with display)" and the like.
std::string_view model_label(config::EvcsModel model);

inline constexpr std::string_view kSerial = "CORVANE00001";
inline constexpr std::string_view kDefaultCustomName = "Corvane EVCS";
// The custom name: registers 5027-5048, two characters a register.
inline constexpr std::uint16_t kNameFirst = 5027;
inline constexpr std::uint16_t kNameLast = 5048;

// The log context of the server's messages (target "modbus_server").
const logging::LogContext& log_context();

// The last value the GX wrote to each register of 5000-5199, with the
// monotonic time of the write. One store per server, shared by every
// connection; its size is fixed.
class PendingRegisterWrites {
 public:
  struct Entry {
    std::uint16_t value = 0;
    ports::MonoTime written_at{};
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Looking up a register without an entry takes no lock: every read of the
  // GX looks up most of its registers, and mostly finds none.
  std::optional<Entry> get(std::uint16_t reg) const {
    if (reg < kFirstRegister || reg > kLastRegister || !marked(reg - kFirstRegister)) return std::nullopt;
    return get_marked(reg - kFirstRegister);
  }
  // Inserts or replaces; registers outside 5000-5199 are not stored.
  void put(std::uint16_t reg, std::uint16_t value, ports::MonoTime at);
  // Removes the entry when it is still `seen` (a newer write stays).
  void remove_if_same(std::uint16_t reg, const Entry& seen);
  std::size_t size() const;

 private:
  static constexpr std::size_t kRegisters = kLastRegister - kFirstRegister + 1;
  std::optional<Entry> get_marked(std::size_t slot) const;
  // Whether a register may have an entry: set after an entry is stored,
  // cleared after it is removed, both under the lock.
  bool marked(std::size_t slot) const {
    return (marks_[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1u;
  }

  mutable std::shared_mutex mu_;
  std::array<std::optional<Entry>, kRegisters> entries_{};
  std::array<std::atomic<std::uint64_t>, (kRegisters + 63) / 64> marks_{};
};

// What every EVCS Modbus connection hands to the register handler.
struct EvcsServiceContext {
  driver::CommandSender commands;
  runtime::watch::Receiver<driver::DriverSnapshot> snapshots;
  std::shared_ptr<PendingRegisterWrites> pending;
  std::uint32_t firmware_version = kFirmwareVersion;
  config::EvcsModel model = config::EvcsModel::Evcs32aNsV2;
  std::shared_ptr<const ports::Clock> clock;  // ages of pending writes
};

// The answer to one request: a read, a single-write echo, a multiple-write
// echo or an exception (carrying the request's function code).
using ModbusAnswer = modbus::Response;

// The identity of the emulated station as the GX reads it.
struct EvcsIdentity {
  std::uint16_t product_id = 0;
  std::string serial;
  std::uint32_t firmware = 0;
  std::string name;
  friend bool operator==(const EvcsIdentity&, const EvcsIdentity&) = default;
};

// What one connection keeps from a request to the next: the last answer,
// whose storage takes the next one's words, and the words that the snapshot
// it last read gives the registers (before pending writes), each worked out
// once while the driver publishes no new snapshot. One state serves one
// context.
struct EvcsConnectionState {
  ModbusAnswer answer;
  std::shared_ptr<const driver::DriverSnapshot> snapshot;  // the source of `words`
  std::array<std::uint16_t, kLastRegister - kFirstRegister + 1> words{};
  std::bitset<kLastRegister - kFirstRegister + 1> known;
};

ModbusAnswer handle_modbus_request(const EvcsServiceContext& ctx, const modbus::Request& request);
// The same answer, into `state.answer`: a connection answers so without
// allocating.
void handle_modbus_request(const EvcsServiceContext& ctx, const modbus::Request& request,
                           EvcsConnectionState& state);

// The identity query of the running server: reads 5000-5008 and 5027-5048
// through the ordinary read rules. None when a read is refused.
std::optional<EvcsIdentity> modbus_identity_reader(const EvcsServiceContext& ctx);

// Words laid out as bytes (low byte first), trailing zero bytes dropped,
// decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_register_string(std::span<const std::uint16_t> words);

// The 22 words of the custom name (default "Corvane EVCS"): whole UTF-8
// characters while they fit in 44 bytes, zero-filled, first byte low.
std::array<std::uint16_t, 22> custom_name_registers(const driver::DriverSnapshot& snapshot);

// The text of the READ and WRITE debug lines for a register and its word.
std::string describe_evcs_register(std::uint16_t reg, std::uint16_t word);

// The settings view of the snapshot's EVCS block.
config::GxSettingsView gx_settings_view(const driver::EvcsView& evcs);

// The snapshot's settings with every still-pending Auto-mode, phase or
// protection write laid over; pending entries that no longer count are
// removed.
config::GxSettingsView effective_gx_settings(const EvcsServiceContext& ctx,
                                             const driver::DriverSnapshot& snapshot);

// Turns written words into driver commands and pending entries; success or
// a Modbus exception code (0x02, 0x03, 0x04).
Result<void, std::uint8_t> write_evcs_registers(const EvcsServiceContext& ctx, std::uint16_t start,
                                                std::span<const std::uint16_t> words);

// Register map helpers shared with the write path.
namespace detail {
// A pending write counts for `limit` after it was written, and always while
// the clock reads earlier than its time.
bool pending_fresh(const PendingRegisterWrites::Entry& e, ports::MonoTime now, ports::Duration limit);
bool valid_name(std::string_view name);
}  // namespace detail

}  // namespace corvane::modbus_server
