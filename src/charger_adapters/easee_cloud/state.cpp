/*
 * Turns the JSON that the hub pushes into checked values, folds them one at a time into an
 * EaseeStreamState, and reads telemetry back out. An observation goes through parse_observation
 * and apply_observation, which drops outdated ones, works out freshness, updates session and
 * lifetime energy, and stores the entry last. UTC timestamps order the observations, while
 * monotonic deadlines decide whether a reading still counts; the connection generation tells which
 * entries were seen on the present connection. The state functions take no lock themselves, so
 * callers working on the state in EaseeShared must hold state_mu. Command responses go separately
 * into a bounded, numbered queue under a lock of its own.
 */
#include "charger_adapters/easee_cloud/state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/rfc3339.hpp"

namespace corvane::charger_adapters::easee {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = EaseeError::Kind;

// Tries the keys in the order given, so the first spelling present wins even if its value is null.
// The pointer aims into `o` and lives only as long as it does.
const json* member(const json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it != o.end()) return &*it;
  }
  return nullptr;
}

// Unsigned and signed JSON integers are read through their own types, so a huge value cannot wrap
// into range: 65535 is taken, while 65536, -1, 109.0 and "109" give none.
std::optional<std::uint16_t> id_of(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFF) return static_cast<std::uint16_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFF) return static_cast<std::uint16_t>(n);
  }
  return std::nullopt;
}

std::optional<ports::UtcTime> time_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return core::parse_rfc3339(v.get_ref<const std::string&>());
}

// These four ids follow rules of their own: unreadable text is stored instead of ending in an
// error, and of two readings for the same instant the lower one stays.
bool is_measurement(std::uint16_t id) {
  return id == obs::kPower || id == obs::kCurrentL1 || id == obs::kCurrentL2 || id == obs::kCurrentL3;
}

// For these ids a text that valid_number refuses is an error. apply_value dereferences the number
// for several of them, so an id whose case there uses `*number` must also be listed here.
bool needs_number(std::uint16_t id) {
  return id == obs::kMaxCurrent || id == obs::kDynamicCurrent || id == obs::kOfflineCurrent ||
         id == obs::kOpMode || id == obs::kOutputCurrent || id == obs::kSessionEnergy ||
         id == obs::kLifetimeEnergy;
}

std::optional<double> finite_non_negative(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  // Turns -0.0, which passes the `d < 0.0` test, into plain 0.0.
  return d == 0.0 ? 0.0 : d;
}

std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The lifetime meter never goes down here: with 1200.0 stored, 1199.5 changes nothing, while
// 1200.0 again replaces the deadline and 1200.5 replaces both.
void raise_lifetime(EaseeStreamState& s, double kwh, ports::MonoTime fresh_until) {
  if (!s.lifetime_energy || kwh >= s.lifetime_energy->kwh)
    s.lifetime_energy = LifetimeEnergy{kwh, fresh_until};
}

}  // namespace

// The sign is taken off by hand because from_chars accepts no leading "+". "+7.5" gives 7.5 and
// "1e3" gives 1000, while "-0.0" gives 0.0 and "-1" gives none.
std::optional<double> valid_number(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // from_chars would also read "inf" and "nan" and a second minus sign, so the text must go on
  // with a digit or a point.
  if (t.empty() || !((t.front() >= '0' && t.front() <= '9') || t.front() == '.')) return std::nullopt;
  double d = 0.0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  // The whole text must be used up: "16 A" stops after "16" and is refused, as is a number too
  // large for a double.
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  if (negative) {
    if (d != 0.0) return std::nullopt;
    return 0.0;
  }
  return d;
}

std::optional<std::uint8_t> op_mode_value(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Three digits at most keep `n` below 1000, so the sum cannot overflow. "007" gives 7, "0007" is
  // refused for its length and "256" by the range check below.
  if (t.empty() || t.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

std::optional<Observation> parse_observation(const json& v) {
  const json *id = nullptr, *ts = nullptr, *value = nullptr, *mid = nullptr;
  if (v.is_object()) {
    id = member(v, {"id", "Id", "ID"});
    ts = member(v, {"timestamp", "Timestamp"});
    value = member(v, {"value", "Value"});
    mid = member(v, {"mid", "Mid"});
  } else if (v.is_array() && v.size() == 4) {
    id = &v[0];
    ts = &v[1];
    value = &v[2];
    mid = &v[3];
  } else {
    return std::nullopt;
  }
  if (!id || !ts || !value || !value->is_string()) return std::nullopt;
  auto n = id_of(*id);
  auto t = time_of(*ts);
  if (!n || !t) return std::nullopt;
  Observation o{*n, *t, value->get<std::string>(), std::nullopt};
  // A missing or null `mid` is allowed and later skips the identity check; one of another type
  // makes the whole observation invalid.
  if (mid && !mid->is_null()) {
    if (!mid->is_string()) return std::nullopt;
    o.mid = mid->get<std::string>();
  }
  return o;
}

std::optional<CommandResponse> parse_command_response(const json& v) {
  const json *serial = nullptr, *id = nullptr, *ticks = nullptr, *accepted = nullptr, *ts = nullptr;
  if (v.is_object()) {
    serial = member(v, {"serialNumber", "SerialNumber"});
    id = member(v, {"id", "Id", "ID"});
    ticks = member(v, {"ticks", "Ticks"});
    accepted = member(v, {"wasAccepted", "WasAccepted"});
    ts = member(v, {"timestamp", "Timestamp"});
  } else if (v.is_array() && v.size() == 5) {
    serial = &v[0];
    id = &v[1];
    ticks = &v[2];
    accepted = &v[3];
    ts = &v[4];
  } else {
    return std::nullopt;
  }
  if (!serial || !serial->is_string() || !id || !ticks || !accepted || !accepted->is_boolean() || !ts) {
    return std::nullopt;
  }
  auto n = id_of(*id);
  auto t = time_of(*ts);
  if (!n || !t) return std::nullopt;
  // Ticks may be negative but must fit a signed 64-bit integer. An unsigned value above that
  // maximum is refused before the cast could change it.
  std::int64_t tk = 0;
  if (ticks->is_number_unsigned()) {
    const auto u = ticks->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    tk = static_cast<std::int64_t>(u);
  } else if (ticks->is_number_integer()) {
    tk = ticks->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return CommandResponse{serial->get<std::string>(), *n, tk, accepted->get<bool>(), *t};
}

namespace {

// An observation that adds nothing: older than the stored one, or a larger
// measurement of the same instant. An older repeat of the operating mode
// still marks the stored one as seen on this connection.
bool superseded(EaseeStreamState& s, const Observation& o) {
  auto existing = s.observations.find(o.id);
  if (existing == s.observations.end()) return false;
  auto& stored = existing->second;
  // This must come before the return below, which would otherwise leave the stored mode tied to an
  // earlier generation. Its value, time and deadline stay as they were.
  if (o.id == obs::kOpMode && stored.observed_at > o.timestamp && stored.value == o.value)
    stored.generation = s.generation;
  if (stored.observed_at > o.timestamp) return true;
  // At equal instants only measurements can be superseded. With 7.2 stored, 7.4 for the same
  // instant is dropped and 7.0 replaces it; if either text is not a valid number, the new one goes
  // through.
  if (stored.observed_at != o.timestamp || !is_measurement(o.id)) return false;
  auto before = valid_number(stored.value);
  auto fresh = valid_number(o.value);
  return before && fresh && *fresh > *before;
}

// When an observation was taken, as this poll sees it.
struct ObservationAge {
  ports::UtcTime now_utc;
  bool fresh = false;
  ports::MonoTime fresh_until;
};

// Freshness from the wall-clock age; up to 30 s in the future counts as
// no age, more is malformed.
EaseeResult<ObservationAge> age_of(const Observation& o, const ports::Clock& clock,
                                   ports::Duration stale_after) {
  const auto now_utc = clock.now_utc();
  const auto now = clock.now_monotonic();
  // The age comes from the wall clock, since the timestamp is UTC, but the deadline is set on the
  // monotonic clock, so later wall-clock changes do not move it.
  auto age = std::chrono::duration_cast<ports::Duration>(now_utc - o.timestamp);
  if (age < ports::Duration::zero()) {
    if (-age > std::chrono::seconds(30)) return Err(EaseeError(Kind::Malformed));
    age = ports::Duration::zero();
  }
  const bool fresh = age < stale_after;
  // With a `stale_after` of 60 s, a reading 20 s old stays fresh for 40 s more. A stale one gets
  // `now` itself, which already fails the strict `fresh_until > now` tests elsewhere.
  return ObservationAge{now_utc, fresh, fresh ? now + (stale_after - age) : now};
}

// Whether the observation is kept after its value was taken.
enum class Keep : std::uint8_t { Store, Drop };

// A rise of the operating mode from disconnected to awaiting start (or
// later) begins a new session.
EaseeResult<Keep> apply_op_mode(EaseeStreamState& s, const Observation& o, const ports::UtcTime& now_utc) {
  auto mode = op_mode_value(o.value);
  if (!mode) return Err(EaseeError(Kind::Malformed));
  // The entry still holds the previous mode, because store_observation runs only after this.
  // Storing first would compare the mode with itself and no new session would be noticed.
  auto existing = s.observations.find(o.id);
  if (existing != s.observations.end()) {
    auto before = op_mode_value(existing->second.value);
    // Modes 0 and 1 both count as disconnected, so "1" to "2" resets the session and "3" to "6"
    // does not. If the known session start is not earlier than the stored mode's time, its record
    // came first and the session is kept.
    if (before && *before <= EaseeMode::kDisconnected && *mode >= EaseeMode::kAwaitingStart &&
        (!s.session_started_at || *s.session_started_at < existing->second.observed_at)) {
      s.session_energy_kwh = 0.0;
      s.session_id = 0;
      s.session_start_meter_kwh = 0.0;
      s.session_started_at.reset();
      s.session_energy_observed_at.reset();
      s.session_energy_fresh_until.reset();
      // apply_session_energy compares against this instant, so readings taken before the reset
      // cannot bring back the previous session's energy.
      s.session_reset_at = now_utc;
    }
  }
  s.op_mode_seen = true;
  return Keep::Store;
}

EaseeResult<Keep> apply_session_energy(EaseeStreamState& s, const Observation& o, double kwh,
                                       const ObservationAge& age) {
  // Drop also skips the lifetime update and the storing, so the late reading leaves no trace.
  if (s.session_reset_at && o.timestamp < *s.session_reset_at) return Keep::Drop;
  // A zero is stored as an observation but does not overwrite a session energy already known.
  if (kwh > 0.0) {
    s.session_energy_kwh = kwh;
    s.session_energy_observed_at = o.timestamp;
    s.session_energy_fresh_until = age.fresh_until;
  }
  return Keep::Store;
}

// A session start or end record: its meter raises the lifetime energy; the
// end of the present session also gives its energy.
EaseeResult<Keep> apply_session_record(EaseeStreamState& s, const Observation& o, const ObservationAge& age) {
  // Parsing without exceptions yields a discarded value on bad text. Every field used below is
  // checked before the state is written, so a malformed record changes nothing.
  auto doc = json::parse(o.value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Err(EaseeError(Kind::Malformed));
  auto sid = non_negative_integer(member(doc, {"Id"}));
  if (!sid) return Err(EaseeError(Kind::Malformed));
  const bool start = o.id == obs::kSessionStart;
  auto meter = finite_non_negative(member(doc, {start ? "MeterValue" : "MeterValueStop"}));
  if (!meter) return Err(EaseeError(Kind::Malformed));
  if (start) {
    std::optional<ports::UtcTime> started;
    const json* at = member(doc, {"Start"});
    if (at && !at->is_null()) {
      started = time_of(*at);
      if (!started) return Err(EaseeError(Kind::Malformed));
    }
    s.session_id = *sid;
    s.session_start_meter_kwh = *meter;
    s.session_started_at = started;
  } else if (*sid != 0 && *sid == s.session_id) {
    auto energy = finite_non_negative(member(doc, {"EnergyKwh"}));
    if (!energy) return Err(EaseeError(Kind::Malformed));
    s.session_energy_kwh = *energy;
    s.session_energy_observed_at = o.timestamp;
    s.session_energy_fresh_until = age.fresh_until;
  }
  raise_lifetime(s, *meter, age.fresh_until);
  return Keep::Store;
}

// The value's effect on the state, by id; `number` is set for the ids that
// need one.
EaseeResult<Keep> apply_value(EaseeStreamState& s, const Observation& o, std::optional<double> number,
                              const ObservationAge& age) {
  switch (o.id) {
    case obs::kMaxCurrent:
      // A fresh reading can only raise the maximum: with 16 known, 32 makes it 32 and 10 leaves
      // it. Lowering it takes apply_charger_config, which clears it first.
      if (age.fresh) s.max_charger_current_a = std::max(s.max_charger_current_a.value_or(*number), *number);
      return Keep::Store;
    case obs::kOpMode:
      return apply_op_mode(s, o, age.now_utc);
    case obs::kSessionEnergy:
      return apply_session_energy(s, o, *number, age);
    case obs::kLifetimeEnergy:
      raise_lifetime(s, *number, age.fresh_until);
      return Keep::Store;
    case obs::kSessionEnd:
    case obs::kSessionStart:
      return apply_session_record(s, o, age);
    // The remaining ids, measurements among them, have no effect beyond their stored entry.
    default:
      return Keep::Store;
  }
}

// The session total keeps the lifetime meter current.
void follow_session_total(EaseeStreamState& s) {
  if (s.session_id == 0 || !s.session_energy_fresh_until) return;
  // A start record does not clear the session energy, so energy observed before the start may
  // belong to the previous session and must not be added to the new start meter. Without a known
  // start time there is nothing to compare, and the sum is used.
  const bool ordered = !s.session_started_at || (s.session_energy_observed_at &&
                                                 *s.session_energy_observed_at >= *s.session_started_at);
  if (!ordered) return;
  // A start meter of 1200.0 and 3.5 kWh in the session give 1203.5. A higher lifetime value stays
  // untouched, an equal one keeps the later deadline, and a lower or missing one is replaced.
  const double total = s.session_start_meter_kwh + s.session_energy_kwh;
  auto& lifetime = s.lifetime_energy;
  if (lifetime && lifetime->kwh > total) return;
  if (lifetime && lifetime->kwh == total) {
    lifetime->fresh_until = std::max(lifetime->fresh_until, *s.session_energy_fresh_until);
  } else if (std::isfinite(total) && total >= 0.0) {
    lifetime = LifetimeEnergy{total, *s.session_energy_fresh_until};
  }
}

// A repeat of the stored observation keeps the later freshness.
void store_observation(EaseeStreamState& s, const Observation& o, ports::MonoTime fresh_until) {
  // The time and the text must both match to count as a repeat. After close_connection has cut the
  // deadline short, the same observation sent again brings a later one and the present generation,
  // so the entry can become live again.
  auto existing = s.observations.find(o.id);
  if (existing != s.observations.end() && existing->second.observed_at == o.timestamp &&
      existing->second.value == o.value) {
    fresh_until = std::max(fresh_until, existing->second.fresh_until);
  }
  s.observations[o.id] = EaseeObservationEntry{o.id, o.value, fresh_until, s.generation, o.timestamp};
}

}  // namespace

EaseeResult<void> EaseeStreamState::apply_observation(const Observation& o, std::string_view charger_id,
                                                      const ports::Clock& clock,
                                                      ports::Duration stale_after) {
  // The identity check comes first, so an observation for another charger changes nothing. One
  // without a `mid` is accepted.
  if (o.mid && *o.mid != charger_id) return Err(EaseeError(Kind::IdentityMismatch));
  // This runs before the age and number checks, so an outdated observation is ignored quietly even
  // when its text is malformed.
  if (superseded(*this, o)) return {};
  auto age = age_of(o, clock, stale_after);
  if (!age) return Err(std::move(age).error());
  const auto number = valid_number(o.value);
  if (needs_number(o.id) && !number) {
    // The stored entry goes too, so the previous value does not stand in for a newer one that
    // cannot be read.
    observations.erase(o.id);
    return Err(EaseeError(Kind::Malformed));
  }
  // An invalid measurement is stored as it came and changes nothing else.
  if (!is_measurement(o.id) || number) {
    // The effects must come before the storing, since apply_op_mode compares with the entry being
    // replaced, and before follow_session_total, which adds up the session fields set here.
    auto keep = apply_value(*this, o, number, *age);
    if (!keep) return Err(std::move(keep).error());
    if (*keep == Keep::Drop) return {};
    follow_session_total(*this);
  }
  store_observation(*this, o, age->fresh_until);
  return {};
}

std::optional<ports::MonoTime> EaseeStreamState::measurement_fresh_until(std::uint64_t gen,
                                                                         ports::MonoTime now) const {
  // One missing, expired or unreadable entry, or one of another generation, voids the whole set.
  // Deadlines of 50, 48, 55 and 49 s give 48.
  std::optional<ports::MonoTime> earliest;
  for (auto id : {obs::kPower, obs::kCurrentL1, obs::kCurrentL2, obs::kCurrentL3}) {
    auto it = observations.find(id);
    if (it == observations.end() || it->second.generation != gen || !(it->second.fresh_until > now) ||
        !valid_number(it->second.value)) {
      return std::nullopt;
    }
    earliest = earliest ? std::min(*earliest, it->second.fresh_until) : it->second.fresh_until;
  }
  return earliest;
}

// A lost stream takes its readings with it, however fresh they were:
// nothing read over it stands as live once it has ended. The entries stay
// (their values and instants still order what the next connection sends);
// that connection's current state makes them fresh again.
void EaseeStreamState::close_connection(ports::MonoTime now) {
  // The smaller of the two is taken so that closing never extends a reading that had already
  // lapsed.
  for (auto& [id, e] : observations) e.fresh_until = std::min(e.fresh_until, now);
  if (lifetime_energy) lifetime_energy->fresh_until = std::min(lifetime_energy->fresh_until, now);
  if (session_energy_fresh_until) session_energy_fresh_until = std::min(*session_energy_fresh_until, now);
  connected = false;
  // The new generation makes current(), and op_mode() when limited to the present generation,
  // refuse old entries until they are sent again. At the maximum it stays put instead of wrapping
  // to 0, which would repeat earlier generations.
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
}

std::optional<std::uint8_t> EaseeStreamState::op_mode(ports::MonoTime now,
                                                      bool current_generation_only) const {
  auto it = observations.find(obs::kOpMode);
  if (it == observations.end()) return std::nullopt;
  const auto& e = it->second;
  if (current_generation_only && e.generation != generation) return std::nullopt;
  // An expired mode still counts while the four measurements of its own generation are all fresh.
  // After close_connection neither path holds, as every deadline was cut.
  if (!(e.fresh_until > now) && !measurement_fresh_until(e.generation, now)) return std::nullopt;
  return op_mode_value(e.value);
}

// The pointer aims into `observations`, where a later apply_observation may overwrite or erase the
// entry, so it must not be kept across changes to the state.
const EaseeObservationEntry* EaseeStreamState::current(std::uint16_t id, ports::MonoTime now) const {
  auto it = observations.find(id);
  if (it == observations.end() || it->second.generation != generation || !(it->second.fresh_until > now)) {
    return nullptr;
  }
  return &it->second;
}

ports::ChargerTelemetry telemetry_view(const EaseeStreamState& s, ports::MonoTime now) {
  using G = ports::TelemetryGroup;
  ports::ChargerTelemetry t;
  // Freshness alone is tested here, not the generation; close_connection has already ended the
  // deadlines of earlier connections.
  auto fresh_valid = [&](std::uint16_t id) -> std::optional<std::pair<double, ports::MonoTime>> {
    auto it = s.observations.find(id);
    if (it == s.observations.end() || !(it->second.fresh_until > now)) return std::nullopt;
    auto v = valid_number(it->second.value);
    if (!v) return std::nullopt;
    return std::pair{*v, it->second.fresh_until};
  };

  std::optional<std::uint8_t> mode;
  std::optional<ports::MonoTime> status_stamp;
  if (auto it = s.observations.find(obs::kOpMode); it != s.observations.end()) {
    const auto& e = it->second;
    auto m = s.measurement_fresh_until(e.generation, now);
    auto value = op_mode_value(e.value);
    if (value && (e.fresh_until > now || m)) {
      mode = value;
      // The status lives as long as the longer of its two supports. With the mode fresh for 5 s
      // and the measurements for 20 s, it is valid for 20 s.
      const auto stamp = m ? std::max(e.fresh_until, *m) : e.fresh_until;
      std::optional<std::uint32_t> code;
      switch (*value) {
        case EaseeMode::kDisconnected: code = 0; break;
        case EaseeMode::kAwaitingStart:
        case EaseeMode::kCompleted:
        case EaseeMode::kReadyToCharge:
        case EaseeMode::kAwaitingAuthorization:
        case EaseeMode::kDeauthenticating: code = 1; break;
        case EaseeMode::kCharging: code = 2; break;
        // Offline, error and unnamed modes get no code, which leaves the status group without text
        // or validity.
        default: break;
      }
      if (code) {
        status_stamp = stamp;
        t.status_code = code;
        const bool authorizing = *value == EaseeMode::kAwaitingAuthorization;
        t.status_raw = authorizing ? std::string("Waiting for authorization") : "Easee mode " + e.value;
        t.awaiting_rfid = authorizing;
        t.validity_of(G::Status) = stamp;
      }
    }
  }
  // With no vehicle connected the power is reported as 0 W whatever the power entry says, and it
  // is valid as long as the status is.
  if (mode && *mode == EaseeMode::kDisconnected && status_stamp) {
    t.power_w = 0.0;
    t.validity_of(G::Powers) = status_stamp;
  } else if (auto p = fresh_valid(obs::kPower)) {
    // The observation counts in kilowatts and the telemetry in watts: 7.36 becomes 7360.
    t.power_w = p->first * 1000.0;
    t.validity_of(G::Powers) = p->second;
  }
  auto l1 = fresh_valid(obs::kCurrentL1);
  auto l2 = fresh_valid(obs::kCurrentL2);
  auto l3 = fresh_valid(obs::kCurrentL3);
  // The currents are given only as a full set of three and lapse with the earliest of them.
  if (l1 && l2 && l3) {
    t.currents_a = {l1->first, l2->first, l3->first};
    t.validity_of(G::Currents) = std::min({l1->second, l2->second, l3->second});
  }
  if (s.lifetime_energy && s.lifetime_energy->fresh_until > now) {
    t.energy_kwh = s.lifetime_energy->kwh;
    t.validity_of(G::Energy) = s.lifetime_energy->fresh_until;
  }
  if (!s.observations.empty()) {
    if (auto a = fresh_valid(obs::kOutputCurrent)) t.setpoint_diagnostics.actual_applied_current_a = a->first;
    if (auto r = fresh_valid(obs::kDynamicCurrent)) t.setpoint_diagnostics.requested_current_a = r->first;
    // The group's validity rests on the requested current alone, so a fresh applied current
    // without it sets the diagnostic value but no validity.
    if (auto it = s.observations.find(obs::kDynamicCurrent);
        it != s.observations.end() && it->second.fresh_until > now) {
      t.validity_of(G::Setpoint) = it->second.fresh_until;
    }
  }
  t.per_phase_complete = t.validity_of(G::Currents).has_value() && t.validity_of(G::Powers).has_value();
  t.expire_stale(now);
  return t;
}

// The settings are copied and their millisecond counts become durations, so `settings` need not
// outlive this object.
EaseeShared::EaseeShared(const config::integration::EaseeCloud& settings,
                         std::shared_ptr<const ports::Clock> c, std::shared_ptr<ports::Timer> t)
    : charger_id(settings.charger_id),
      timeout(std::chrono::milliseconds(settings.timeout_ms)),
      stale_after(std::chrono::milliseconds(settings.stale_after_ms)),
      model(settings.model),
      clock(std::move(c)),
      timer(std::move(t)) {}

void EaseeShared::record_command_response(CommandResponse r) {
  std::lock_guard lk(responses_mu);
  // Numbering starts at 1 and goes on when old entries are discarded: after 40 responses the queue
  // holds 9 to 40. At the maximum the number repeats instead of wrapping, so the order never
  // appears to run backwards.
  if (responses.last_sequence != std::numeric_limits<std::uint64_t>::max()) ++responses.last_sequence;
  if (responses.queue.size() >= CommandResponses::kCapacity) responses.queue.pop_front();
  responses.queue.push_back({responses.last_sequence, std::move(r)});
}

bool apply_charger_config(EaseeStreamState& s, const nlohmann::json& config) {
  s.max_charger_current_a.reset();
  s.is_enabled.reset();
  if (config.is_object()) {
    auto max = config.find("maxChargerCurrent");
    if (max != config.end() && max->is_number()) {
      const double a = max->get<double>();
      // Both ends of the range are allowed: 6 and 32 are taken, while 40 is treated as missing
      // rather than cut down to 32.
      if (std::isfinite(a) && a >= kEaseeCurrentRange.min_a && a <= kEaseeCurrentRange.max_a) {
        s.max_charger_current_a = a;
      }
    }
    auto enabled = config.find("isEnabled");
    // A missing or non-boolean value leaves the flag unknown and does not affect the result, which
    // depends on the maximum alone.
    if (enabled != config.end() && enabled->is_boolean()) s.is_enabled = enabled->get<bool>();
  }
  return s.max_charger_current_a.has_value();
}

}  // namespace corvane::charger_adapters::easee
