/*
 * Stores the charger's topic messages and turns them into one ChargerTelemetry on demand.
 * apply_message sets a flag or stores a payload unexamined, and wakes subscribers after a store;
 * telemetry interprets the payloads later, so a malformed field shows up as an absent reading, not
 * as an error. Readings that can expire carry their monotonic time of receipt, which telemetry
 * compares with the `now` it is given. The record is guarded by `mu`, while the flags are atomics
 * outside it.
 */
#include "charger_adapters/warp_http/state.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace corvane::charger_adapters::warp {
namespace {

using nlohmann::json;
using ports::ChargerTelemetry;
using ports::MonoTime;
using ports::TelemetryGroup;

// Fault codes of ChargerTelemetry::active_faults.
constexpr std::uint8_t kFaultWeldedContacts = 1;
constexpr std::uint8_t kFaultResidualCurrent = 3;
constexpr std::uint8_t kFaultOther = 7;

// A finite, non-negative number (-0 reads as 0).
std::optional<double> usable(const json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  // -0.0 is not below 0.0 and so passes the check above; it is replaced here to lose its sign.
  return d == 0.0 ? 0.0 : d;
}

// A number written as a non-negative integer.
std::optional<std::uint64_t> unsigned_of(const json* v) {
  if (v == nullptr) return std::nullopt;
  // The JSON library parses 5 as unsigned, but a value built from a signed int is stored as
  // signed, so both kinds are tried. 5.0 is a float and gives none.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The result points into `object` and must not outlive it. A payload that is no object gives
// nullptr, which the readers above take as absent and is_true as false.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const json* member(const std::optional<TimedSlot>& slot, std::string_view name) {
  return slot ? member(slot->payload, name) : nullptr;
}

bool is_true(const json* v) {
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

void WarpRecord::reset_readings() {
  user_enabled.reset();
  user_current.reset();
  evse_state.reset();
  external_current.reset();
  meter_values.reset();
  meter_all_values.reset();
  meter_value_ids.reset();
}

WarpState::WarpState(std::shared_ptr<const ports::Clock> clock, std::shared_ptr<ports::Timer> timer,
                     std::uint8_t meter_index)
    : clock_(std::move(clock)), timer_(std::move(timer)), meter_index_(meter_index) {}

// Takes `mu` itself, so it must not be called with the lock held. Subscribers are not woken.
void WarpState::reset_readings() {
  std::lock_guard lk(mu);
  record.reset_readings();
}

void WarpState::notify_updated() {
  updated_.send_modify([](std::uint64_t& n) { ++n; });
}

AppResult<void> WarpState::apply_message(json message) {
  const json* topic_value = member(message, "topic");
  if (topic_value == nullptr || !topic_value->is_string()) {
    return Err(AppError::api("WARP telemetry topic missing"));
  }
  // The topic lookup has shown that `message` is an object. The pointer is mutable because the
  // payload is moved out below; an explicit null payload counts as present.
  json* payload = nullptr;
  if (auto it = message.find("payload"); it != message.end()) payload = &*it;
  if (payload == nullptr) return Err(AppError::api("WARP telemetry payload missing"));
  // A reference into `message`; it stays valid when the payload, a separate member, is moved out.
  const auto& topic = topic_value->get_ref<const std::string&>();

  // The two flag topics return early: nothing is stored and no subscriber is woken. A missing or
  // non-boolean "enabled" reads as no external control.
  if (topic == "evse/external_enabled") {
    external_control = is_true(member(*payload, "enabled"));
    return {};
  }
  if (topic == "evse/phase_auto_switch") {
    if (checks_phase_auto_switch) {
      const json* enabled = member(*payload, "enabled");
      // Set only by an explicit false; a missing or malformed "enabled" clears it.
      phase_auto_switch_off = enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>();
    }
    return {};
  }

  enum class Slot {
    None,
    EvseState,
    ExternalCurrent,
    MeterValues,
    MeterAllValues,
    MeterValueIds,
    UserEnabled,
    UserCurrent
  };
  Slot slot = Slot::None;
  if (topic == "evse/state") {
    slot = Slot::EvseState;
  } else if (topic == "evse/external_current") {
    slot = Slot::ExternalCurrent;
  } else if (topic == "meter/values") {
    slot = Slot::MeterValues;
  } else if (topic == "meter/all_values") {
    slot = Slot::MeterAllValues;
  } else if (topic == "evse/user_enabled") {
    slot = Slot::UserEnabled;
  } else if (topic == "evse/user_current") {
    slot = Slot::UserCurrent;
  } else if (topic.starts_with("meters/")) {
    // With meter_index_ 2, only "meters/2/value_ids" and "meters/2/values" match; other meters are
    // ignored. fmt prints a std::uint8_t as a number, not as a character.
    const std::string prefix = fmt::format("meters/{}/", meter_index_);
    if (topic == prefix + "value_ids") {
      slot = Slot::MeterValueIds;
    } else if (topic == prefix + "values") {
      // Shares its slot with "meter/all_values"; uses_meters_api later decides how telemetry reads
      // the array.
      slot = Slot::MeterAllValues;
    }
  }
  if (slot == Slot::None) return {};

  // Taken before the lock, so waiting for it cannot make a reading look younger.
  const MonoTime now = clock_->now_monotonic();
  {
    std::lock_guard lk(mu);
    // Replaces the whole payload: a field missing from the new message does not survive from the
    // old one.
    auto store = [&](std::optional<TimedSlot>& s) { s = TimedSlot{std::move(*payload), now}; };
    switch (slot) {
      case Slot::EvseState:
        store(record.evse_state);
        break;
      case Slot::ExternalCurrent:
        store(record.external_current);
        break;
      case Slot::MeterValues:
        store(record.meter_values);
        break;
      case Slot::MeterAllValues:
        store(record.meter_all_values);
        break;
      case Slot::MeterValueIds:
        store(record.meter_value_ids);
        break;
      case Slot::UserEnabled:
        // Kept without a time of receipt, so these two settings never expire.
        record.user_enabled = std::move(*payload);
        break;
      case Slot::UserCurrent:
        record.user_current = std::move(*payload);
        break;
      case Slot::None:
        break;
    }
  }
  // Called after `mu` is released, so a woken subscriber need not wait for this thread to read the
  // record.
  notify_updated();
  return {};
}

// Values are filled in however old their payload is; only the validity times tell whether a group
// is still current. A reader of the result must check both.
ports::ChargerTelemetry WarpState::telemetry(const WarpRecord& r, MonoTime now,
                                             ports::Duration stale_after) const {
  ChargerTelemetry t;
  // Read once, so all groups of one result agree on whether the link is up.
  const bool up = link_up.load();
  // Received at 100 s with stale_after 30 s, a slot is valid until 130 s; at exactly 130 s it
  // gives none. With the link down, nothing is valid.
  auto expiry = [&](const std::optional<TimedSlot>& s) -> std::optional<MonoTime> {
    if (!s || !up) return std::nullopt;
    const MonoTime e = s->received + stale_after;
    if (now < e) return e;
    return std::nullopt;
  };

  // Meter readings.
  std::optional<double> power;
  std::optional<double> energy;
  std::optional<std::array<double, 3>> voltages;
  std::optional<std::array<double, 3>> currents;
  std::optional<MonoTime> power_expiry;
  const std::optional<MonoTime> all_expiry = expiry(r.meter_all_values);
  // All three phases or none: a single unusable element drops the whole group.
  auto triple = [](auto&& at) -> std::optional<std::array<double, 3>> {
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      auto v = at(i);
      if (!v) return std::nullopt;
      out[i] = *v;
    }
    return out;
  };
  if (!r.uses_meters_api) {
    power = usable(member(r.meter_values, "power"));
    energy = usable(member(r.meter_values, "energy_abs"));
    power_expiry = expiry(r.meter_values);
    if (r.meter_all_values && r.meter_all_values->payload.is_array()) {
      const json& a = r.meter_all_values->payload;
      // Elements 0 to 2 are the voltages and 3 to 5 the currents. An array of five therefore still
      // gives voltages but no currents.
      auto element = [&](std::size_t i) { return i < a.size() ? usable(&a[i]) : std::nullopt; };
      voltages = triple([&](std::size_t i) { return element(i); });
      currents = triple([&](std::size_t i) { return element(i + 3); });
    }
  } else if (r.meter_value_ids && r.meter_all_values && r.meter_value_ids->payload.is_array() &&
             r.meter_all_values->payload.is_array() && !r.meter_value_ids->payload.empty() &&
             r.meter_value_ids->payload.size() == r.meter_all_values->payload.size()) {
    // ids[i] names values[i]. The two arrays come in separate messages, so they are paired only
    // when their lengths agree. With ids [74, 1] and values [1500, 230], by_id(74) gives 1500.
    const json& ids = r.meter_value_ids->payload;
    const json& values = r.meter_all_values->payload;
    auto by_id = [&](std::uint64_t id) -> std::optional<double> {
      std::optional<std::size_t> at;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (unsigned_of(&ids[i]) == id) {
          // An id listed twice is ambiguous and gives none rather than the first match.
          if (at) return std::nullopt;
          at = i;
        }
      }
      return at ? usable(&values[*at]) : std::nullopt;
    };
    static constexpr std::array<std::uint64_t, 3> kVoltageIds{1, 2, 3};
    static constexpr std::array<std::uint64_t, 3> kCurrentIds{13, 17, 21};
    power = by_id(74);
    energy = by_id(209);
    // Power and energy come from the same array as the voltages here and expire with it. The age
    // of the id list does not count.
    power_expiry = all_expiry;
    voltages = triple([&](std::size_t i) { return by_id(kVoltageIds[i]); });
    currents = triple([&](std::size_t i) { return by_id(kCurrentIds[i]); });
  }
  if (power) {
    t.power_w = *power;
    t.validity_of(TelemetryGroup::Powers) = power_expiry;
  }
  if (energy) {
    t.energy_kwh = *energy;
    t.validity_of(TelemetryGroup::Energy) = power_expiry;
  }
  if (voltages) {
    t.voltages_v = *voltages;
    t.validity_of(TelemetryGroup::Voltages) = all_expiry;
  }
  if (currents) {
    t.currents_a = *currents;
    t.validity_of(TelemetryGroup::Currents) = all_expiry;
  }
  // Tells presence, not freshness, and does not ask for voltages.
  t.per_phase_complete = power.has_value() && currents.has_value();

  // Status and faults.
  const std::optional<MonoTime> state_expiry = expiry(r.evse_state);
  if (r.evse_state) {
    const auto error_state = unsigned_of(member(r.evse_state, "error_state"));
    const auto iec = unsigned_of(member(r.evse_state, "iec61851_state"));
    // A status needs an explicit error_state of 0. State 3 gives neither status nor fault by
    // itself, while 4 is reported as a fault below.
    if (error_state == 0u && iec && *iec <= 2) {
      t.status_code = static_cast<std::uint32_t>(*iec);
      t.status_raw = fmt::format("{}", *iec);
      t.validity_of(TelemetryGroup::Status) = state_expiry;
    }
    const auto dc = unsigned_of(member(r.evse_state, "dc_fault_current_state"));
    if (dc && *dc != 0) {
      t.active_faults.push_back((*dc == 1 || *dc == 5 || *dc == 6) ? kFaultResidualCurrent : kFaultOther);
    }
    const auto contactor = unsigned_of(member(r.evse_state, "contactor_error"));
    if (contactor && *contactor != 0) {
      t.active_faults.push_back(*contactor == 6 ? kFaultWeldedContacts : kFaultOther);
    }
    // The general fault is added only when neither check above found one, so it does not accompany
    // a more specific code.
    if (t.active_faults.empty() && ((error_state && *error_state != 0) || iec == 4u)) {
      t.active_faults.push_back(kFaultOther);
    }
    // Set even when the list is empty, which tells "no faults reported" from "no state received".
    t.faults_valid_until = state_expiry;
  }
  // Needs a current written as the integer 0; a missing or fractional one does not count.
  t.awaiting_rfid = t.status_code == 1u && r.user_enabled && is_true(member(*r.user_enabled, "enabled")) &&
                    r.user_current && unsigned_of(member(*r.user_current, "current")) == 0u;

  // Set-point group.
  const auto applied = usable(member(r.evse_state, "allowed_charging_current"));
  const auto requested = usable(member(r.external_current, "current"));
  // The charger's figures are divided by 1000 to give amperes: 16000 becomes 16.0.
  if (applied) t.setpoint_diagnostics.actual_applied_current_a = *applied / 1000.0;
  if (requested) t.setpoint_diagnostics.requested_current_a = *requested / 1000.0;
  const auto current_expiry = expiry(r.external_current);
  // The group compares two messages, so it needs both to be fresh and ends with the earlier:
  // expiries of 130 s and 125 s give 125 s.
  if (applied && requested && state_expiry && current_expiry) {
    t.validity_of(TelemetryGroup::Setpoint) = std::min(*state_expiry, *current_expiry);
  }
  return t;
}

// Locks `mu` itself, unlike telemetry; calling it with the lock held would lock a non-recursive
// mutex twice.
ports::ChargerIdentity WarpState::identity() const {
  std::lock_guard lk(mu);
  ports::ChargerIdentity id;
  id.model = record.product;
  id.firmware = record.firmware;
  id.serial = record.serial;
  return id;
}

}  // namespace corvane::charger_adapters::warp
