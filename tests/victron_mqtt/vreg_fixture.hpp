// Shared pieces of the VREG tests: a snapshot on which GX control is safe,
// a session whose driver commands land in a list the test reads, and byte
// helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "driver/commands.hpp"
#include "driver/snapshot.hpp"
#include "support/fake_clock.hpp"
#include "victron_mqtt/vreg_requests.hpp"

namespace corvane::victron_mqtt::test {

// Each int is cut to one byte, so callers can write 0xE3 without a cast, but a value above 255
// would lose its upper bits unnoticed. Zero bytes survive because the string grows by push_back
// and not from a C literal.
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Reading as unsigned char matters where char is signed: 0xE3 would otherwise be formatted as a
// negative number. An empty `out` marks the first byte, so 01 0C gets a space between the bytes
// and none in front.
inline std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// A Running three-phase charger in Auto under gx_controlled, stamped now.
inline driver::DriverSnapshot ready_snapshot(const ports::Clock& clock) {
  // Tests make this snapshot unsafe by changing single fields, such as mode or active_phases to 0.
  // The timestamp is fixed here, so advancing the clock afterwards ages the snapshot.
  driver::DriverSnapshot s;
  s.timestamp = core::format_utc_datetime(clock.now_utc());
  s.driver_state = "Running";
  s.modbus_connected = true;
  s.mode = 1;
  s.status = driver::EvcsStatus::Connected;
  s.active_phases = 3;
  s.charging_phase_capability = 2;
  // This is the limit that binds a GX target: 40 A comes out as 16 A, not as the station's 32 A.
  s.max_set_current = 16.0f;
  s.station_max_current = 32.0f;
  s.charger_telemetry.status = true;
  s.evcs.min_current = 6;
  s.evcs.auto_mode_type = config::AutoModeType::GxControlled;
  s.total_polls = 10;
  return s;
}

// The commands as short texts, for tables.
inline std::string describe(const driver::DriverCommand& c) {
  namespace cmd = driver::command;
  if (std::holds_alternative<cmd::TakeAutoControl>(c)) return "TakeAutoControl";
  if (std::holds_alternative<cmd::ReleaseAutoControl>(c)) return "ReleaseAutoControl";
  if (std::holds_alternative<cmd::HandAutoBack>(c)) return "HandAutoBack";
  if (auto* t = std::get_if<cmd::AutoTarget>(&c)) {
    return fmt::format("AutoTarget({:.1f},{},{},{})", t->current, t->phases, static_cast<int>(t->reason),
                       static_cast<int>(t->controller));
  }
  if (auto* m = std::get_if<cmd::SetMode>(&c)) return fmt::format("SetMode({})", m->mode);
  if (auto* m = std::get_if<cmd::StartStop>(&c)) return fmt::format("StartStop({})", m->start);
  if (auto* m = std::get_if<cmd::SetAutoStart>(&c)) return fmt::format("SetAutoStart({})", m->enabled);
  if (auto* m = std::get_if<cmd::SetCurrent>(&c)) return fmt::format("SetCurrent({:.1f})", m->current);
  if (auto* m = std::get_if<cmd::SetMaxCurrent>(&c)) return fmt::format("SetMaxCurrent({:.1f})", m->current);
  if (auto* m = std::get_if<cmd::SetPosition>(&c)) return fmt::format("SetPosition({})", m->position);
  if (auto* m = std::get_if<cmd::SetMinCurrent>(&c)) return fmt::format("SetMinCurrent({:.1f})", m->current);
  if (auto* m = std::get_if<cmd::SetChargerName>(&c)) return fmt::format("SetChargerName({})", m->name);
  if (auto* m = std::get_if<cmd::SetAutoModeType>(&c))
    return fmt::format("SetAutoModeType({})", m->auto_mode_type);
  if (auto* m = std::get_if<cmd::SetAutoModeSetting>(&c)) {
    return fmt::format("SetAutoModeSetting({},{})", m->setting, m->value);
  }
  if (auto* m = std::get_if<cmd::SetPhaseSetting>(&c))
    return fmt::format("SetPhaseSetting({},{})", m->setting, m->value);
  if (auto* m = std::get_if<cmd::SetProtectionSetting>(&c)) {
    return fmt::format("SetProtectionSetting({},{})", m->setting, m->value);
  }
  // A command type without a branch above appears by its variant index, so a table that did not
  // expect it fails with a readable text.
  return fmt::format("command #{}", c.index());
}

// A session whose commands go to `pending`; dropping `pending` closes the
// queue.
struct SessionRig {
  // Members are initialised in declaration order, and the session is built from both pointers, so
  // `clock` and `pending` must stay above it.
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<driver::PendingCommands> pending = std::make_shared<driver::PendingCommands>();
  VregSession session{driver::CommandSender::pending_list(pending), config::Config{}, clock};

  // The commands queued since the last call, described.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    if (!pending) return out;
    // The lock covers both reading and clearing, so a command pushed under the same mutex cannot
    // fall between the two and be lost.
    std::lock_guard lk(pending->mu);
    for (const auto& c : pending->items) out.push_back(describe(c));
    pending->items.clear();
    return out;
  }
};

}  // namespace corvane::victron_mqtt::test
