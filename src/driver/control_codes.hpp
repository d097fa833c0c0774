// Coded states of the driver's charging control and of the views its
// snapshot publishes. Each enum keeps the number it has on the wire (Modbus
// registers, the JSON documents, "state.json"); the functions beside it are
// the only places where a state turns into that number or text and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::driver {

// Where the station is wired into the installation.
enum class Position : std::uint8_t { AcOutput = 0, AcInput = 1 };

constexpr std::uint8_t to_number(Position p) {
  return static_cast<std::uint8_t>(p);
}

// None for a number that names no position (a retired wiring position).
constexpr std::optional<Position> position_from_number(std::uint32_t n) {
  switch (n) {
    case 0:
      return Position::AcOutput;
    case 1:
      return Position::AcInput;
    default:
      return std::nullopt;
  }
}

// The EVCS status the driver reports to the GX. A status reading that names
// none of these (a charger's own fault number) passes through as it is.
enum class EvcsStatus : std::uint32_t {
  Disconnected = 0,
  Connected = 1,
  Charging = 2,
  Charged = 3,
  WaitingForSun = 4,
  WaitingForRfid = 5,
  WaitingForStart = 6,
  LowSoc = 7,
  StartCharging = 21,
  SwitchingTo3Phase = 22,
  SwitchingTo1Phase = 23,
  Stopping = 24,  // shown only to the VREG exchange, while an operator stop holds
};

constexpr std::uint32_t to_number(EvcsStatus s) {
  return static_cast<std::uint32_t>(s);
}

constexpr EvcsStatus evcs_status_from_number(std::uint32_t n) {
  return static_cast<EvcsStatus>(n);
}

// Disconnected to LowSoc: neither a change under way nor a fault number.
constexpr bool plain_status(EvcsStatus s) {
  return to_number(s) <= 7;
}

// Connected or charging: a vehicle is plugged in.
constexpr bool vehicle_present(EvcsStatus s) {
  return s == EvcsStatus::Connected || s == EvcsStatus::Charging;
}

// Starting or switching phases: a change under way.
constexpr bool change_under_way(EvcsStatus s) {
  return s == EvcsStatus::StartCharging || s == EvcsStatus::SwitchingTo3Phase ||
         s == EvcsStatus::SwitchingTo1Phase;
}

// Who drives the GX's Auto targets.
enum class GxController : std::uint8_t { OpportunityLoads = 0, DynamicEss = 1, Gx = 2 };

// 0 Opportunity Loads, 1 Dynamic ESS, any other number the GX itself.
constexpr GxController gx_controller_from_number(std::uint8_t n) {
  return n == 0 ? GxController::OpportunityLoads : n == 1 ? GxController::DynamicEss : GxController::Gx;
}

// Why the GX's Auto target asks for what it does: only a home battery too
// low to charge from is told apart.
enum class GxReason : std::uint8_t { Other = 0, BatteryLow = 2 };

// The reason byte of the GX's Auto target: 2 the home battery is low.
constexpr GxReason gx_reason_from_number(std::uint8_t n) {
  return n == 2 ? GxReason::BatteryLow : GxReason::Other;
}

// The GX control link as the GX-facing producers report it. Registering:
// the session ended as planned, to register with the GX again after Auto
// under the GX was entered; the next one is being opened.
enum class GxLink : std::uint8_t { Down = 0, Up = 1, Unknown = 2, Registering = 3 };

// "up", "down", "registering" or "unknown".
constexpr std::string_view to_text(GxLink link) {
  switch (link) {
    case GxLink::Up:
      return "up";
    case GxLink::Down:
      return "down";
    case GxLink::Registering:
      return "registering";
    case GxLink::Unknown:
      break;
  }
  return "unknown";
}

// Whether the schedule lets the station charge now.
enum class ScheduleState : std::uint8_t {
  NotAllowed = 0,    // the schedule does not allow charging now
  Allowed = 1,       // it does
  NotScheduled = 2,  // not in Scheduled mode, or start/stop off
};

// The inverter of the site: the kind the GX reports and the name the status
// document gives it (none: null).
enum class InverterKind : std::uint8_t { None = 0, VeBus = 1, MultiRs = 2 };

constexpr std::optional<std::string_view> to_text(InverterKind k) {
  switch (k) {
    case InverterKind::VeBus:
      return "ve_bus";
    case InverterKind::MultiRs:
      return "multi_rs";
    case InverterKind::None:
      break;
  }
  return std::nullopt;
}

// Which of the two Auto algorithms the controller runs.
enum class AutoAlgorithm : std::uint8_t { FeedIn = 0, BatteryPowered = 1 };

// "battery_powered" or "feed_in".
constexpr std::string_view to_text(AutoAlgorithm a) {
  return a == AutoAlgorithm::BatteryPowered ? "battery_powered" : "feed_in";
}

// The freshness of a GX site reading.
enum class GxDataFreshness : std::uint8_t {
  NotReady = 0,
  Valid = 1,  // last message at most 5 s old
  Outdated = 2,
  Stale = 3,  // no message for more than 120 s
};

// "valid", "outdated", "stale" or "not_ready".
constexpr std::string_view to_text(GxDataFreshness f) {
  switch (f) {
    case GxDataFreshness::Valid:
      return "valid";
    case GxDataFreshness::Outdated:
      return "outdated";
    case GxDataFreshness::Stale:
      return "stale";
    case GxDataFreshness::NotReady:
      break;
  }
  return "not_ready";
}

}  // namespace corvane::driver
