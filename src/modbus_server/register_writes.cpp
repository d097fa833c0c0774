// GX writes of EVCS holding registers: driver commands for mode, start/stop,
// currents, position and auto-start, setting changes through the register
// setting table, a new custom name from 5027-5048, and a pending entry for
// every accepted word so that reads show the GX its own value until the
// driver's snapshot has caught up.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "driver/setting_commands.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"
#include "modbus_server/register_map.hpp"

namespace corvane::modbus_server {

namespace {

using namespace std::chrono_literals;

// Takes the register as 32 bits so that a sum past 65535 gives null instead of wrapping round to a
// low register. A row of width None counts as no row, so callers handle that register like one
// without a setting.
const config::EvcsRegisterSetting* writable_row(std::uint32_t reg) {
  if (reg > 0xFFFF) return nullptr;
  const auto* row = config::evcs_setting_for_register(static_cast<std::uint16_t>(reg));
  return row && row->width != config::ValueWidth::None ? row : nullptr;
}

// Drops the high byte: 0x0103 gives 3.
std::uint8_t low_byte(std::uint16_t w) {
  return static_cast<std::uint8_t>(w & 0xFF);
}

}  // namespace

// Lays the pending GX writes over the snapshot's settings, so that a new word is clamped against
// what the GX has just written and not against values the driver has yet to report. It also tidies
// the pending store as it goes.
config::GxSettingsView effective_gx_settings(const EvcsServiceContext& ctx,
                                             const driver::DriverSnapshot& snapshot) {
  const config::GxSettingsView base = gx_settings_view(snapshot.evcs);
  config::GxSettingsView out = base;
  const auto now = ctx.clock->now_monotonic();
  for (const auto& row : config::evcs_setting_rows()) {
    if (row.width == config::ValueWidth::None) continue;
    if (row.group != config::kGroupAutoMode && row.group != config::kGroupPhase &&
        row.group != config::kGroupProtection)
      continue;
    auto p = ctx.pending->get(row.register_number);
    if (!p) continue;
    // Compared with the untouched base, not with out, which may already carry pending values of
    // earlier rows.
    const std::uint16_t current = config::evcs_register_word(row.group, row.index, base);
    // An entry has done its work once the snapshot shows the same word. One that is no longer
    // fresh after 30 s is dropped as well, and the snapshot's value counts again.
    if (p->value == current || !detail::pending_fresh(*p, now, 30s)) {
      ctx.pending->remove_if_same(row.register_number, *p);
      continue;
    }
    const std::int32_t value = config::row_value(row, p->value);
    if (row.group == config::kGroupAutoMode) {
      config::apply_evcs_setting_value(static_cast<config::AutoModeSetting>(row.index), value, out.auto_mode);
    } else if (row.group == config::kGroupPhase) {
      config::apply_phase_setting_value(row.index, value, out.phase);
    } else {
      config::apply_protection_setting_value(row.index, value, out.protection);
    }
  }
  return out;
}

Result<void, std::uint8_t> write_evcs_registers(const EvcsServiceContext& ctx, std::uint16_t start,
                                                std::span<const std::uint16_t> words) {
  if (words.empty()) return {};
  // Widened before adding: start 65535 with two words gives 65536, not 0. The subtraction relies
  // on the check for an empty write above.
  const std::uint32_t last = static_cast<std::uint32_t>(start) + words.size() - 1;

  // 1. The custom name, when the write touches 5027-5048.
  std::optional<std::string> name;
  if (start < 5049 && last >= kNameFirst) {
    // Starts from the current name, so a write that covers part of the range keeps the other
    // registers' characters.
    auto regs = custom_name_registers(*ctx.snapshots.borrow());
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::uint32_t r = start + i;
      if (r >= kNameFirst && r <= kNameLast) regs[r - kNameFirst] = words[i];
    }
    std::string bytes;
    for (std::uint16_t w : regs) {
      // The low byte holds the earlier character: 0x4241 becomes "AB".
      bytes.push_back(static_cast<char>(w & 0xFF));
      bytes.push_back(static_cast<char>(w >> 8));
    }
    // The name ends at the first zero byte, and whatever older text follows it is ignored.
    if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
    if (!detail::valid_name(bytes)) return Err(modbus::exception::kIllegalDataValue);
    name = std::move(bytes);
  }

  // 2. Check every setting word before anything is applied.
  const auto first = ctx.snapshots.borrow();
  // Read once and used for both the check and the commands below, so a snapshot that changes in
  // between cannot move the limit.
  const float max_current = first->max_set_current;
  {
    const config::GxSettingsView effective = effective_gx_settings(ctx, *first);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto* row = writable_row(start + i);
      if (!row) continue;
      const std::uint16_t converted = config::clamp_evcs_setting_value(*row, words[i], effective);
      // Only whether a command can be built matters here; it is discarded, and step 3 builds its
      // own.
      if (!driver::setting_change_command(*row, converted, max_current))
        return Err(modbus::exception::kIllegalDataValue);
    }
  }

  // 3. Apply word by word.
  const bool debug = logging::enabled(logging::Level::Debug, logging::kStructuredTarget);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t r = start + i;
    const std::uint16_t w = words[i];
    if (debug) {
      log_debug(log_context(), fmt::format("WRITE {}", describe_evcs_register(static_cast<std::uint16_t>(r), w)));
    }
    // Tested ahead of the range check, so this register is accepted without an entry or a command.
    if (r == kZeroRegister) continue;
    if (r < kFirstRegister || r > kLastRegister) return Err(modbus::exception::kIllegalDataAddress);
    if ((r >= 5094 && r <= 5098) || r == 5109) continue;
    const auto reg = static_cast<std::uint16_t>(r);

    const auto snap = ctx.snapshots.borrow();
    // Worked out anew for each word, because the entry put for the previous word can change the
    // limits that clamp this one.
    const config::GxSettingsView effective = effective_gx_settings(ctx, *snap);
    const auto* row = writable_row(r);
    const std::uint16_t stored = row ? config::clamp_evcs_setting_value(*row, w, effective) : w;
    // Keeps the clamped value for a setting, so reads show what was accepted and not the raw word.
    ctx.pending->put(reg, stored, ctx.clock->now_monotonic());

    std::optional<driver::DriverCommand> command;
    switch (reg) {
      case 5009: command = driver::command::SetMode{low_byte(w)}; break;
      case 5010: command = driver::command::StartStop{low_byte(w)}; break;
      case 5016: command = driver::command::SetCurrent{static_cast<float>(w)}; break;
      case 5017: command = driver::command::SetMaxCurrent{static_cast<float>(w)}; break;
      case 5026: command = driver::command::SetPosition{low_byte(w)}; break;
      case 5049: command = driver::command::SetAutoStart{low_byte(w) != 0}; break;
      default:
        if (row)
          command = driver::setting_change_command(*row, config::clamp_evcs_setting_value(*row, w, effective),
                                                   max_current);
        break;
    }
    // A failed send ends the write, leaving the remaining words and the name unsent.
    if (command && !ctx.commands.send(std::move(*command))) return Err(modbus::exception::kServerDeviceFailure);
  }

  // 4. The new name goes last.
  if (name && !ctx.commands.send(driver::command::SetChargerName{std::move(*name)})) {
    return Err(modbus::exception::kServerDeviceFailure);
  }
  return {};
}

}  // namespace corvane::modbus_server
