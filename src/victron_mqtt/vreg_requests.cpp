/*
 * Turns one request into reply messages, driver commands or a refusal. Each request first brings
 * the GX's hold up to date with the snapshot, then the verb in the topic selects set, notify or
 * get. A set goes through write_register, which checks the value and the station's readiness
 * before it queues a command, while reads are encoded from the snapshot together with the
 * session's control fields. The hold moves from acquired and pending to confirmed once a later
 * poll shows external control active, and refused writes other than setting refusals end it.
 */
#include "victron_mqtt/vreg_requests.hpp"

#include <algorithm>
#include <cmath>

#include "config/setting_words.hpp"
#include "driver/setting_commands.hpp"
#include "modbus_server/register_map.hpp"
#include "victron_mqtt/vreg_values.hpp"

namespace corvane::victron_mqtt {

namespace {

using driver::DriverCommand;
using driver::DriverSnapshot;
namespace command = driver::command;

constexpr std::size_t kMaxNameBytes = 44;

using WriteResult = Result<void, VregRequestError>;

// A false result of the command queue becomes the refusal for a closed queue, so callers can pass
// it straight on.
WriteResult send(VregSession& session, DriverCommand c) {
  if (!session.commands.send(std::move(c))) return Err(VregRequestError::driver_command_queue_closed());
  return {};
}

// Clears the control fields; gives whether control was acquired.
bool clear_control(VregSession& session) {
  // Read before the fields are cleared, since callers queue their command only if control was
  // held. The fields are already clear when that command is sent, so a closed queue still leaves
  // the session without the hold.
  const bool was = session.control_acquired;
  session.last_target_mode = 0;
  session.control_acquired = false;
  session.control_confirmed = false;
  session.control_pending = false;
  session.control_since.reset();
  return was;
}

// release_gx_control reporting a command that could not be queued.
WriteResult release_checked(VregSession& session) {
  if (clear_control(session)) return send(session, command::stop_external_control());
  return {};
}

// Clears the control fields; an explicit hand-back when control was held.
WriteResult hand_back(VregSession& session) {
  if (clear_control(session)) return send(session, command::HandAutoBack{});
  return {};
}

ports::UtcTime now_utc(const VregSession& session) {
  return session.clock->now_utc();
}

// NaN in the snapshot stands for no maximum current, and the configured one takes its place.
float max_current_of(const VregSession& session, const DriverSnapshot& s) {
  return std::isnan(s.max_set_current) ? session.config.controls.max_set_current : s.max_set_current;
}

// The reason must hold a value, as it is dereferenced unchecked.
WriteResult unsafe(std::optional<std::string_view> reason) {
  return Err(VregRequestError::unsafe_control_snapshot(std::string(*reason)));
}

// The readiness rule of the simple control writes.
WriteResult require_ready(const VregSession& session, const DriverSnapshot& s) {
  if (auto reason = simple_readiness_reason(s, now_utc(session))) return unsafe(reason);
  return {};
}

// Stricter than require_ready: the phase check is always on, and the station must be in Auto mode.
WriteResult require_control_ready(const VregSession& session, const DriverSnapshot& s) {
  if (auto reason = control_readiness_reason(s, true, now_utc(session))) return unsafe(reason);
  if (s.mode != kModeAuto) return unsafe("driver is not in Auto mode");
  return {};
}

// Step 1 of every request: confirm, keep or end the GX's hold.
void check_hold(VregSession& session, const DriverSnapshot& s) {
  if (!session.control_acquired) return;
  // The hold lasts only while the station is in Auto mode, its Auto type is GxControlled and the
  // full readiness check, phases included, finds nothing.
  const bool is_unsafe = s.mode != kModeAuto || s.evcs.auto_mode_type != config::AutoModeType::GxControlled ||
                         control_readiness_reason(s, true, now_utc(session)).has_value();
  if (s.external_control_active) {
    if (is_unsafe) {
      release_gx_control(session);
    } else if (session.control_confirmed ||
               (session.control_pending && session.acquired_at_poll < s.total_polls)) {
      // Confirmation needs a snapshot from a later poll than the acquisition. With control
      // acquired at poll 120, a snapshot of poll 120 leaves it pending and one of poll 121
      // confirms it, so an older external control is not taken for this one.
      session.control_confirmed = true;
      session.control_pending = false;
      session.control_since.reset();
    }
  } else if (session.control_confirmed || is_unsafe) {
    // Confirmed control that is no longer active has ended at the driver. Control that is still
    // pending and not unsafe is kept, because the start command may not show in a snapshot yet.
    release_gx_control(session);
  }
}

VregReadContext read_context(const VregSession& session) {
  VregReadContext ctx{session.config.victron_mqtt};
  ctx.configured_max_set_current = session.config.controls.max_set_current;
  ctx.now = now_utc(session);
  ctx.confirmed = session.confirmed();
  ctx.last_target_mode = session.last_target_mode;
  return ctx;
}

// 0xE355 / 0xE37B: the GX's Auto target.
WriteResult write_auto_target(VregSession& session, const DriverSnapshot& s, std::string_view value) {
  if (!session.control_acquired) return Err(VregRequestError::control_not_acquired());
  if (auto r = require_control_ready(session, s); !r) return r;
  const auto malformed = Err(VregRequestError::malformed_control_write());
  std::size_t pos = 0;
  // The value is an array of current, phases and an optional word. Its head has to announce two or
  // three elements, and the check after the last read refuses bytes left over.
  const auto count = read_cbor_array_head(value, pos);
  if (!count || (*count != 2 && *count != 3)) return malformed;
  const auto current = read_cbor_number(value, pos);
  if (!current) return malformed;
  const auto phases = read_cbor_unsigned(value, pos);
  if (!phases || *phases > 255) return malformed;
  std::uint64_t word = 0;
  if (*count == 3) {
    // A negative integer is accepted as the third element but its value is dropped. The word then
    // stays 0, just as when the element is absent.
    if (auto w = read_cbor_unsigned(value, pos)) {
      word = *w;
    } else if (!read_cbor_negative(value, pos)) {
      return malformed;
    }
  }
  if (pos != value.size() || !std::isfinite(*current)) return malformed;

  float amperes = 0.0f;
  // Zero amperes passes unclamped, since raising it to the minimum current would turn a request
  // for no current into one for charging.
  if (*current != 0.0) {
    if (s.charging_phase_capability == 0) return malformed;
    const double upper = effective_max_current(s, max_current_of(session, s));
    // The minimum is applied last and therefore wins over a lower maximum. With a minimum of 6 and
    // a maximum of 16, a request for 32 gives 16 and one for 3 gives 6.
    double clamped = std::min(*current, upper);
    clamped = std::max(clamped, static_cast<double>(s.evcs.min_current));
    amperes = static_cast<float>(clamped);
  }
  // Phase counts are brought into the range 1 to 3: 0 becomes 1, and 7 becomes 3.
  const auto target_phases =
      static_cast<std::uint8_t>(*phases == 0 ? 1 : std::min<std::uint64_t>(*phases, 3));
  const auto flags = static_cast<std::uint8_t>(word & 0xFF);
  const auto b = static_cast<std::uint8_t>((word >> 8) & 0xFF);
  // The low byte of the word holds the flags and the next byte the mode. The word 0x0205 gives
  // flags 5 and b = 2, hence target mode 1; a b other than 1 or 2 gives target mode 2.
  const std::uint8_t target_mode = b == 1 ? 0 : b == 2 ? 1 : 2;
  if (auto r = send(session, command::gx_auto_target(amperes, target_phases, flags, target_mode)); !r)
    return r;
  // Keeps the byte b as received, not the translated target_mode, because write_station_state
  // works from b. It changes only once the command is queued.
  session.last_target_mode = b;
  return {};
}

// 0xE356 / 0xE37C: the GX takes Auto control (1) or hands it back (0).
WriteResult write_gx_control(VregSession& session, const DriverSnapshot& s, std::string_view value) {
  const auto v = cbor_unsigned_value(value);
  if (!v || *v > 1) return Err(VregRequestError::malformed_control_write());
  // Handing back comes before the readiness checks, so the GX can let go of control even with a
  // stale snapshot.
  if (*v == 0) return hand_back(session);
  // A station of another Auto type accepts the write without effect: the GX gets a normal reply,
  // but no control is acquired.
  if (s.evcs.auto_mode_type != config::AutoModeType::GxControlled) return {};
  if (auto r = require_control_ready(session, s); !r) return r;
  // A repeated 1 must not restart the pending phase. It still has to pass the readiness check
  // above.
  if (session.control_acquired) return {};
  if (auto r = send(session, command::start_external_control()); !r) return r;
  // Set only after the start command was queued, so a closed queue does not leave a hold that was
  // never requested. The poll count is what check_hold later compares with.
  session.control_acquired = true;
  session.control_confirmed = false;
  session.control_pending = true;
  session.acquired_at_poll = s.total_polls;
  session.control_since = session.clock->now_monotonic();
  return {};
}

WriteResult write_setting_row(VregSession& session, const DriverSnapshot& s,
                              const config::EvcsRegisterSetting& row, std::uint16_t id,
                              std::string_view value) {
  const auto v = cbor_unsigned_value(value);
  // The limit guards the narrowing to 32 bits on the next line, where a larger value would wrap
  // into a different setting.
  if (!v || *v > 0xFFFF'FFFFu) return Err(VregRequestError::setting_refused(id));
  auto c = driver::setting_change_command(row, static_cast<std::uint32_t>(*v), max_current_of(session, s));
  if (!c) return Err(VregRequestError::setting_refused(id));
  if (const auto* type = std::get_if<command::SetAutoModeType>(&*c);
      type && type->auto_mode_type != static_cast<std::uint8_t>(config::AutoModeType::GxControlled)) {
    // Leaving the GxControlled type ends the hold first, so the hand-back is queued ahead of the
    // setting change.
    if (auto r = hand_back(session); !r) return r;
  }
  return send(session, std::move(*c));
}

WriteResult write_custom_name(VregSession& session, std::string_view value) {
  // The name arrives as plain bytes without a CBOR head, and the limit counts bytes, so letters of
  // several UTF-8 bytes use it up faster.
  if (value.size() > kMaxNameBytes || !modbus_server::detail::valid_name(value)) {
    return Err(VregRequestError::setting_refused(kIdCustomName));
  }
  return send(session, command::SetChargerName{std::string(value)});
}

// Gives the refusal of an unsupported write the lower id of a register pair, so a write to 0xE377
// is reported as 0xE351. Ids not listed stay as they are.
std::uint16_t reported_id(std::uint16_t id) {
  switch (id) {
    case 0xE376:
      return 0xE350;
    case 0xE377:
      return 0xE351;
    case 0xE378:
      return 0xE352;
    case 0xE37A:
      return 0xE354;
    default:
      return id;
  }
}

WriteResult write_register(VregSession& session, const DriverSnapshot& s, std::uint16_t id,
                           std::string_view value) {
  const auto malformed = Err(VregRequestError::malformed_control_write());
  switch (id) {
    case 0xE355:
    case 0xE37B:
      return write_auto_target(session, s, value);
    case 0xE356:
    case 0xE37C:
      return write_gx_control(session, s, value);
    case 0xE3A6: {
      const auto v = cbor_unsigned_value(value);
      if (!v || *v >= 2) return malformed;
      if (auto r = require_ready(session, s); !r) return r;
      return send(session, command::SetAutoStart{*v == 1});
    }
    case kIdMode: {
      const auto v = cbor_unsigned_value(value);
      if (!v || *v >= 3) return malformed;
      if (auto r = require_ready(session, s); !r) return r;
      const auto mode = static_cast<std::uint8_t>(*v);
      // A real mode change ends the GX's hold before the new mode is queued. Writing the mode the
      // station already has leaves the hold alone.
      if (mode != s.mode) {
        if (auto r = release_checked(session); !r) return r;
      }
      return send(session, command::SetMode{mode});
    }
    case 0xE3BE: {
      const auto v = cbor_unsigned_value(value);
      if (!v || *v > 1) return malformed;
      // Starting needs a ready station, but stopping does not, so a stop gets through with a stale
      // snapshot. Stopping also ends the GX's hold first.
      if (*v == 1) {
        if (auto r = require_ready(session, s); !r) return r;
      } else if (auto r = release_checked(session); !r) {
        return r;
      }
      return send(session, command::StartStop{static_cast<std::uint8_t>(*v)});
    }
    case 0xE3BA: {
      std::size_t pos = 0;
      const auto v = read_cbor_number(value, pos);
      if (!v || pos != value.size() || !std::isfinite(*v)) return malformed;
      if (auto r = require_ready(session, s); !r) return r;
      const double upper = effective_max_current(s, max_current_of(session, s));
      // Out of range currents are refused here rather than clamped as in write_auto_target. With
      // limits of 6 and 16, both 5.9 and 16.5 are malformed, and so is any current outside Manual
      // mode.
      if (s.mode != kModeManual || *v < static_cast<double>(s.evcs.min_current) || *v > upper)
        return malformed;
      return send(session, command::SetCurrent{static_cast<float>(*v)});
    }
    case 0xE3A5: {
      const auto v = cbor_unsigned_value(value);
      // The position is a setting and not a control write: its refusal leaves the GX's hold in
      // place, and no readiness is asked for.
      if (!v || *v >= 2) return Err(VregRequestError::setting_refused(id));
      return send(session, command::SetPosition{static_cast<std::uint8_t>(*v)});
    }
    case 0xE3BD: {
      const auto v = cbor_unsigned_value(value);
      if (!v || *v > 255) return Err(VregRequestError::setting_refused(id));
      return send(session, command::SetMaxCurrent{static_cast<float>(*v)});
    }
    case kIdCustomName:
      return write_custom_name(session, value);
    default:
      break;
  }
  if (const auto* row = config::evcs_setting_for_vreg(id))
    return write_setting_row(session, s, *row, id, value);
  return Err(VregRequestError::unsupported_control_write(reported_id(id)));
}

// The verb of a request topic of this device, compared byte for byte;
// empty for any other topic.
std::string_view request_verb(std::string_view topic, std::string_view device_id) {
  constexpr std::string_view kPrefix = "I/local/out/evcharger/";
  if (!topic.starts_with(kPrefix)) return {};
  topic.remove_prefix(kPrefix.size());
  if (!topic.starts_with(device_id)) return {};
  topic.remove_prefix(device_id.size());
  // Without the slash a device id that is only the beginning of another would match, such as "ab"
  // for a topic of "abc".
  if (!topic.starts_with('/')) return {};
  topic.remove_prefix(1);
  for (std::string_view verb : {kVregGet, kVregNotify, kVregSet}) {
    if (topic == verb) return verb;
  }
  return {};
}

}  // namespace

void release_gx_control(VregSession& session) {
  (void)release_checked(session);
}

Result<std::vector<VregMessage>, VregRequestError> handle_vreg_request(VregSession& session,
                                                                       const DriverSnapshot& snapshot,
                                                                       const VregRequest& request) {
  // Runs before the topic is looked at, so even a request refused below can confirm or end the
  // hold.
  check_hold(session, snapshot);
  const std::string_view device_id = session.config.victron_mqtt.device_id;
  const std::string_view verb = request_verb(request.topic, device_id);
  std::vector<VregMessage> out;

  if (verb == kVregSet) {
    // The lambda gathers each way a write can fail into one outcome, so the release of control
    // below is decided in a single place.
    auto outcome = [&]() -> WriteResult {
      if (!request.correlation_data)
        return Err(VregRequestError::missing_correlation_data(std::string(kVregSet)));
      if (request.payload.size() < 2) return Err(VregRequestError::malformed_control_write());
      return write_register(session, snapshot, get_u16(request.payload), request.payload.substr(2));
    }();
    if (!outcome) {
      // A refused setting says nothing about the control link and keeps the hold. Other failures,
      // a missing correlation data or a malformed payload among them, end it.
      if (outcome.error().kind() != VregRequestError::Kind::SettingRefused) release_gx_control(session);
      return Err(std::move(outcome).error());
    }
    std::string payload;
    payload.reserve(request.payload.size());
    // The reply carries the status where the request had the id, followed by the value as it was
    // sent. A clamped current is therefore echoed unclamped.
    put_u16(payload, kStatusOk);
    payload.append(request.payload.substr(2));
    out.push_back(
        {vreg_reply_topic(device_id, kVregSet), std::move(payload), std::string(*request.correlation_data)});
    return out;
  }

  if (verb == kVregNotify) {
    // Two bytes per id make 128 the longest payload. An empty one passes and yields no messages.
    if (request.payload.size() % 2 != 0 || request.payload.size() > 2 * kMaxNotifyIds) {
      return Err(VregRequestError::malformed_notify());
    }
    const VregReadContext ctx = read_context(session);
    const std::string topic = vreg_reply_topic(device_id, kVregNotify);
    out.reserve(request.payload.size() / 2);
    for (std::size_t i = 0; i < request.payload.size(); i += 2) {
      const std::uint16_t id = get_u16(request.payload, i);
      std::string payload;
      put_u16(payload, id);
      // An error here drops the messages already built, so the GX gets a reply for each id or
      // none. An unknown id is no error: its message carries the unsupported status.
      if (auto r = append_vreg_get_value(ctx, snapshot, id, payload); !r) return Err(std::move(r).error());
      out.push_back({topic, std::move(payload), std::nullopt});
    }
    return out;
  }

  if (verb == kVregGet) {
    if (request.payload.size() != 2) return Err(VregRequestError::malformed_get());
    if (!request.correlation_data) return Err(VregRequestError::missing_correlation_data());
    const std::uint16_t id = get_u16(request.payload);
    std::string payload;
    // A get of the notification word gives status and value zero whatever the snapshot holds; the
    // live word goes out through the notify branch.
    if (id == kIdNotification) {
      payload.assign("\0\0\0", 3);
    } else {
      auto value = encode_vreg_get_value(read_context(session), snapshot, id);
      if (!value) return Err(std::move(value).error());
      payload = std::move(*value);
    }
    out.push_back(
        {vreg_reply_topic(device_id, kVregGet), std::move(payload), std::string(*request.correlation_data)});
    return out;
  }

  return Err(VregRequestError::unexpected_topic(std::string(request.topic)));
}

}  // namespace corvane::victron_mqtt
