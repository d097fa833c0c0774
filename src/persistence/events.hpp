// The change events of the charging driver: after every change of a value
// that survives a restart, the driver broadcasts one DriverEvent on its
// change channel. The persistence subscriber turns them into "state.json".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvane::persistence {

class SaveDone;

// The charging mode, as the GX, the web interface and "state.json" number it.
enum class ChargingMode : std::uint8_t { Manual = 0, Auto = 1, Scheduled = 2 };

// The saved proof that switching between one and three phases works on this
// charger and installation: `binding` identifies both (64 lower-case
// hexadecimal digits); the driver records version 1.
struct PhaseVerification {
  std::uint32_t version = 1;
  std::string binding;

  friend bool operator==(const PhaseVerification&, const PhaseVerification&) = default;
};

// Capacity of the driver's change channel.
inline constexpr std::size_t kDriverEventCapacity = 128;

namespace event {

struct Mode {
  ChargingMode old_mode = ChargingMode::Manual;
  ChargingMode new_mode = ChargingMode::Manual;
};
struct StartStop {
  bool start_stop = false;
};
struct SetCurrent {
  float set_current = 0.0f;  // amperes
};
struct AutoStart {
  bool auto_start = false;
};
struct Position {
  std::uint8_t position = 0;  // 0 AC output, 1 AC input
};
// A verification recorded, or cleared when `verification` is empty.
struct PhaseVerification {
  std::optional<persistence::PhaseVerification> verification;
};
struct DesiredPhases {
  std::uint8_t phases = 3;
};
struct LifetimeEnergy {
  double kwh = 0.0;
};
// Not a value: an orderly stop asks for "state.json" to be written now, with
// every change sent before this request (see stop_save.hpp); `done` is told
// whether it was written.
struct SaveNow {
  std::shared_ptr<SaveDone> done;
};

}  // namespace event

// Every variant but SaveNow carries a persisted value. A variant added later
// that carries none must be handled (ignored) by the persistence subscriber
// explicitly.
using DriverEvent =
    std::variant<event::Mode, event::StartStop, event::SetCurrent, event::AutoStart, event::Position,
                 event::PhaseVerification, event::DesiredPhases, event::LifetimeEnergy, event::SaveNow>;

}  // namespace corvane::persistence
