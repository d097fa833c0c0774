/*
 * Turns the cloud's list of observations into a map keyed by state id, and derives readings, flags
 * and the model name from that map. Decoding rejects the whole answer at the first faulty element,
 * so a map it returns belongs to one charger and holds nothing older than the previous answer had
 * for the same id. Values stay text in the map and are parsed when asked for; a number or flag
 * that does not parse counts as absent, while malformed capabilities are an error. No state is
 * kept here: the caller passes in the previous map and the current time.
 */
#include "charger_adapters/zaptec_cloud/decode.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/integration_checks.hpp"
#include "core/ascii_text.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"

namespace corvane::charger_adapters::zaptec {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A timestamp up to and including 30 s ahead of the local wall clock passes, so a small clock
// difference does not cost the whole answer.
constexpr auto kFutureAllowance = 30s;
constexpr double kMaxSetpointA = 32.0;
constexpr const char* kOutOfOrder = "Ambiguous or out-of-order Zaptec observations";

// 501 to 503 and 507 to 509 are the triples read through phase_triple. An id not listed here never
// reaches the map, so a new reading needs its id added here as well.
bool is_read(std::int64_t id) {
  switch (id) {
    case state_id::kOnline:
    case state_id::kCapabilities:
    case 501:
    case 502:
    case 503:
    case 507:
    case 508:
    case 509:
    case state_id::kSetpoint:
    case state_id::kTotalPower:
    case state_id::kAppliedCurrent:
    case state_id::kOperatingMode:
    case state_id::kFinalStop:
    case state_id::kSessionId:
    case state_id::kFirmware:
      return true;
    default:
      return false;
  }
}

// The camelCase member, or the PascalCase one when the first is absent.
const json* member(const json& element, const char* camel, const char* pascal) {
  if (auto it = element.find(camel); it != element.end()) return &*it;
  if (auto it = element.find(pascal); it != element.end()) return &*it;
  return nullptr;
}

// The 32 hexadecimal digits of a UUID text in lower case; none when the
// text is no UUID.
std::optional<std::string> uuid_digits(std::string_view text) {
  if (!config::is_uuid(text)) return std::nullopt;
  // The prefix has to go before the digits are collected: the "d" of "uuid" is itself a
  // hexadecimal digit and would make 33 of them.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  std::optional<std::string> hex(std::in_place);
  hex->reserve(32);
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex->push_back(ascii_lower(c));
  }
  if (hex->size() != 32) return std::nullopt;
  return hex;
}

// The value of the one top-level key equal to `name` ignoring ASCII case;
// none when there is no such key or more than one.
const json* unique_key(const json& object, const std::vector<std::string>& keys, std::string_view name) {
  // Counts the keys as the parser met them, because the parsed object holds a repeated key only
  // once. "DeviceType" next to "devicetype" also counts as two, and then neither is used.
  std::size_t seen = 0;
  for (const auto& k : keys) seen += ascii_iequals(k, name) ? 1 : 0;
  if (seen != 1) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ascii_iequals(it.key(), name)) return &it.value();
  }
  return nullptr;
}

}  // namespace

AppResult<ObservationMap> decode_observations(const json& answer, std::string_view charger_uuid,
                                              const ObservationMap& previous, ports::UtcTime now_utc) {
  if (!answer.is_array()) return Err(AppError::api("Expected Zaptec observation list"));
  // Comparing bare digits lets case and hyphens differ between the two texts. If the configured
  // text is no UUID, the first element already fails.
  const auto own = uuid_digits(charger_uuid);
  ObservationMap map;
  for (const json& element : answer) {
    const json* charger = element.is_object() ? member(element, "chargerId", "ChargerId") : nullptr;
    std::optional<std::string> digits;
    if (charger && charger->is_string()) digits = uuid_digits(charger->get_ref<const std::string&>());
    if (!digits || !own || *digits != *own) {
      return Err(AppError::api("Zaptec observation belongs to another charger"));
    }
    const json* id_value = member(element, "stateId", "StateId");
    // Unsigned values above the signed 64-bit maximum are refused before the conversion below,
    // which would turn them into some other id.
    if (!id_value || !id_value->is_number_integer() ||
        (id_value->is_number_unsigned() &&
         id_value->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return Err(AppError::api("Missing Zaptec state ID"));
    }
    const auto id = id_value->get<std::int64_t>();
    // Skipping comes before the timestamp and value checks, so an unread id cannot fail the answer
    // through those, though its charger and state id have been checked.
    if (!is_read(id)) continue;
    const json* stamp_value = member(element, "timestamp", "Timestamp");
    std::optional<ports::UtcTime> stamp;
    if (stamp_value && stamp_value->is_string()) {
      stamp = core::parse_rfc3339(stamp_value->get_ref<const std::string&>());
    }
    if (!stamp) return Err(AppError::api("Invalid Zaptec observation timestamp"));
    const json* text = member(element, "valueAsString", "ValueAsString");
    if (!text || !text->is_string()) return Err(AppError::api("Missing Zaptec observation value"));
    const auto& value = text->get_ref<const std::string&>();
    if (*stamp > now_utc + kFutureAllowance) return Err(AppError::api(kOutOfOrder));
    // An unchanged observation comes back with the same timestamp and value, which passes. With
    // "3" at 12:00:00 accepted before, "5" at 12:00:00 or anything at 11:59:59 is refused. An id
    // without a previous entry has nothing to be compared with.
    if (auto prev = previous.find(id); prev != previous.end()) {
      const auto& old = prev->second;
      if (*stamp < old.timestamp || (*stamp == old.timestamp && value != old.value)) {
        return Err(AppError::api(kOutOfOrder));
      }
    }
    // A second entry for the same id fails the answer even when identical, so list order never
    // decides which value counts.
    if (!map.emplace(id, Observation{*stamp, value}).second) return Err(AppError::api(kOutOfOrder));
  }
  return map;
}

std::optional<std::string> observation_text(const ObservationMap& map, std::int64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second.value;
}

std::optional<bool> observation_flag(const ObservationMap& map, std::int64_t id) {
  auto text = observation_text(map, id);
  if (!text) return std::nullopt;
  if (*text == "1" || *text == "true") return true;
  if (*text == "0" || *text == "false") return false;
  return std::nullopt;
}

std::optional<double> observation_number(const ObservationMap& map, std::int64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  std::string_view text = it->second.value;
  // std::from_chars accepts no leading plus, so it is removed by hand. The sign check after it
  // keeps "+-0" from passing as zero.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  double v = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "16 A" is no number. std::from_chars also reads "inf" and
  // "nan", which the finite check keeps out.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0.0) {
    return std::nullopt;
  }
  return v == 0.0 ? 0.0 : v;
}

std::optional<std::array<double, 3>> phase_triple(const ObservationMap& map, std::int64_t first) {
  auto a = observation_number(map, first);
  auto b = observation_number(map, first + 1);
  auto c = observation_number(map, first + 2);
  if (!a || !b || !c) return std::nullopt;
  return std::array<double, 3>{*a, *b, *c};
}

AppResult<std::string> model_name(const ObservationMap& map) {
  json caps = json::object();
  std::vector<std::string> keys;
  if (auto text = observation_text(map, state_id::kCapabilities)) {
    // Records top-level keys only: a "DeviceType" inside a nested object has a greater depth.
    // Returning true keeps every parsed element.
    auto note_keys = [&keys](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
      return true;
    };
    // With exceptions off, broken JSON comes back as a discarded value, tested next. Absent
    // capabilities and a JSON null both end as an empty object, hence "Zaptec Go".
    caps = json::parse(*text, note_keys, false);
    if (caps.is_discarded() || !(caps.is_object() || caps.is_null())) {
      return Err(AppError::api("Malformed Zaptec capabilities"));
    }
    if (caps.is_null()) caps = json::object();
  }
  const json* variant = unique_key(caps, keys, "ProductVariant");
  const json* device = unique_key(caps, keys, "DeviceType");
  for (const json* v : {variant, device}) {
    if (v && !v->is_string() && !v->is_null()) return Err(AppError::api("Malformed Zaptec model fields"));
  }
  auto is = [](const json* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
  };
  // The variant is asked first, so "Go2" wins over a device type of "Pro". Unlike the keys, the
  // values must match in case.
  if (is(variant, "Go2")) return std::string("Zaptec Go 2");
  if (is(variant, "ProMID") || is(device, "Pro")) return std::string("Zaptec Pro");
  return std::string("Zaptec Go");
}

ports::ChargerTelemetry build_zaptec_telemetry(const ObservationMap& map, ports::MonoTime valid_until) {
  using G = ports::TelemetryGroup;
  ports::ChargerTelemetry t;
  if (auto mode = observation_text(map, state_id::kOperatingMode)) {
    // The raw text is kept for any mode, but only "1", "2", "3" and "5" give a code and make the
    // status group valid.
    t.status_raw = *mode;
    std::optional<std::uint32_t> code;
    if (*mode == "1") code = 0;
    if (*mode == "2" || *mode == "5") code = 1;
    if (*mode == "3") code = 2;
    if (code) {
      t.status_code = code;
      t.validity_of(G::Status) = valid_until;
    }
  }
  if (auto v = phase_triple(map, state_id::kVoltageL1)) {
    t.voltages_v = *v;
    t.validity_of(G::Voltages) = valid_until;
  }
  if (auto a = phase_triple(map, state_id::kCurrentL1)) {
    t.currents_a = *a;
    t.validity_of(G::Currents) = valid_until;
  }
  if (auto p = observation_number(map, state_id::kTotalPower)) {
    t.power_w = *p;
    t.validity_of(G::Powers) = valid_until;
  }
  // A setpoint above 32 A, say 40, leaves the whole group unset, applied current included. A
  // missing applied current alone does not void the group.
  if (auto sp = observation_number(map, state_id::kSetpoint); sp && *sp <= kMaxSetpointA) {
    t.setpoint_diagnostics.requested_current_a = *sp;
    t.setpoint_diagnostics.actual_applied_current_a = observation_number(map, state_id::kAppliedCurrent);
    t.validity_of(G::Setpoint) = valid_until;
  }
  return t;
}

}  // namespace corvane::charger_adapters::zaptec
