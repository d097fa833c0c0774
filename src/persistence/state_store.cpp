/*
 * Turns the cached driver record into JSON text and back, moves it between memory and disk, and
 * reads or sets its fields by name. A load checks the encoding, parses, then checks the schema,
 * and replaces the cache only when all three passed. A save serializes the cache, parses its own
 * text as a test, moves a file that failed to load aside, and only then writes. The access by name
 * works on the cache alone.
 */
#include "persistence/state_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/private_file.hpp"
#include "core/text.hpp"
#include "persistence/json_text.hpp"
#include "persistence/text_file.hpp"

namespace corvane::persistence {

namespace {

using nlohmann::json;

// The position in this table is the field's index in kRequired, in read_field's switch and in the
// parser's seen array, so a reordering must change the first two as well. For example,
// "set_current" is 6.
constexpr std::array<std::string_view, 10> kFields = {"schema_version",
                                                      "mode",
                                                      "start_stop",
                                                      "auto_start",
                                                      "position",
                                                      "desired_phases",
                                                      "set_current",
                                                      "phase_verification",
                                                      "insufficient_solar_start",
                                                      "lifetime_energy_kwh"};
// Tested in this order, so an empty object is reported as missing "mode".
constexpr std::array<std::size_t, 5> kRequired = {1, 2, 3, 6, 8};

std::optional<std::size_t> field_index(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i] == name) return i;
  }
  return std::nullopt;
}

// A double narrowed to the nearest float; values beyond the float range
// become infinite instead of being undefined.
float narrow_f32(double d) {
  // The smallest magnitude that rounds to infinity: FLT_MAX plus half an ulp.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  // A tie at exactly kOverflow rounds to even, which here is upwards, hence >=. 1e39 gives
  // infinity and -1e39 minus infinity; NaN and infinities skip this branch and keep their kind in
  // the cast.
  if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// A JSON number or null when not finite.
json number_or_null(double d) {
  return std::isfinite(d) ? json(d) : json(nullptr);
}

// The value of a non-negative JSON integer.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The library holds json(5), made from a plain int, as signed, so both forms must be taken.
  // Unsigned values went first because those above the int64 range would not survive this
  // conversion. 3.0 is a floating number and gives none.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

AppError newer_schema(std::uint64_t version) {
  return AppError::generic(fmt::format("Persistent state schema {} is newer than supported schema {}",
                                       version, kStateSchemaVersion));
}

// A newer program may change the layout, so a text that does not read as
// this layout is looked at once more for a newer schema number, which is the
// more useful report.
std::optional<std::uint64_t> newer_schema_in(std::string_view text) {
  // Reads the text as plain JSON, without the rules for required keys and field types:
  // {"schema_version": 2} alone lacks "mode" but still yields 2. Text that is not JSON yields
  // none, and the caller then reports the first parse error.
  JsonReader r(text);
  auto v = r.read_value();
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("schema_version");
  if (it == v->end()) return std::nullopt;
  auto n = non_negative_integer(*it);
  // Compared in 64 bits, so 4294967297 counts as newer instead of being cut to 1.
  if (n && *n > kStateSchemaVersion) return n;
  return std::nullopt;
}

// Reads the value that belongs to the key just taken from the reader and stores it in the field
// with that index. The caller has already ruled out duplicates.
JsonRead<void> read_field(JsonReader& r, PersistentState& s, std::size_t idx) {
  auto u32 = [&](std::uint32_t& out) -> JsonRead<void> {
    auto v = r.read_u32();
    if (!v) return Err(std::move(v).error());
    out = *v;
    return {};
  };
  switch (idx) {
    case 0:
      return u32(s.schema_version);
    case 1:
      return u32(s.mode);
    case 2:
      return u32(s.start_stop);
    case 3:
      return u32(s.auto_start);
    case 4:
      return u32(s.position);
    case 5:
      return u32(s.desired_phases);
    case 6:
    case 8: {
      // null is how a value that is not finite was written: the default.
      if (r.next_is_null()) {
        if (idx == 6) {
          s.set_current = PersistentState{}.set_current;
        } else {
          s.insufficient_solar_start = PersistentState{}.insufficient_solar_start;
        }
        return r.read_null();
      }
      auto v = r.read_f64(idx == 6 ? "f32" : "f64");
      if (!v) return Err(std::move(v).error());
      if (idx == 6) {
        s.set_current = narrow_f32(*v);
      } else {
        s.insufficient_solar_start = *v;
      }
      return {};
    }
    case 7: {
      auto v = r.read_value();
      if (!v) return Err(std::move(v).error());
      // A null is the same as an absent key: the field stays empty and the next save leaves the
      // key out.
      if (v->is_null()) {
        s.phase_verification.reset();
      } else {
        s.phase_verification = std::move(*v);
      }
      return {};
    }
    case 9: {
      auto v = r.read_optional_f64();
      if (!v) return Err(std::move(v).error());
      s.lifetime_energy_kwh = *v;
      return {};
    }
  }
  // Each index in kFields has a case above, so this runs only if the table grows without the
  // switch; the value is then still consumed.
  return r.skip_value();
}

}  // namespace

AppResult<std::string> serialize_persistent_state(const PersistentState& s) {
  JsonWriter w(JsonWriter::Layout::Pretty);
  w.begin_object();
  w.key("schema_version");
  w.value_uint(s.schema_version);
  w.key("mode");
  w.value_uint(s.mode);
  w.key("start_stop");
  w.value_uint(s.start_stop);
  w.key("auto_start");
  w.value_uint(s.auto_start);
  w.key("position");
  w.value_uint(s.position);
  w.key("desired_phases");
  w.value_uint(s.desired_phases);
  w.key("set_current");
  w.value_f32(s.set_current);
  // An empty optional is left out rather than written as null; the parser leaves it empty when the
  // key is absent, so both forms of the record survive a round trip.
  if (s.phase_verification) {
    w.key("phase_verification");
    write_json(w, *s.phase_verification);
  }
  w.key("insufficient_solar_start");
  w.value_f64(s.insufficient_solar_start);
  if (s.lifetime_energy_kwh) {
    w.key("lifetime_energy_kwh");
    w.value_f64(*s.lifetime_energy_kwh);
  }
  w.end_object();
  return std::move(w).finish();
}

Result<PersistentState, JsonReadError> parse_persistent_state(std::string_view text) {
  JsonReader r(text);
  // Starts from the defaults, which stay for optional keys the text omits: without
  // "desired_phases" the result is 3.
  PersistentState s;
  if (auto b = r.begin_object("struct PersistentState"); !b) return Err(std::move(b).error());
  std::array<bool, kFields.size()> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return Err(std::move(key).error());
    if (!*key) break;
    auto idx = field_index(**key);
    if (!idx) {
      // The unknown key's value has to be consumed before the next key can be read.
      if (auto skipped = r.skip_value(); !skipped) return Err(std::move(skipped).error());
      continue;
    }
    // Refused before the value is read, so a second "mode" fails even with an equal value. Unknown
    // names are not tracked and may repeat.
    if (seen[*idx]) return Err(r.duplicate_field(**key));
    seen[*idx] = true;
    if (auto f = read_field(r, s, *idx); !f) return Err(std::move(f).error());
  }
  for (std::size_t idx : kRequired) {
    if (!seen[idx]) return Err(r.missing_field(kFields[idx]));
  }
  if (auto end = r.finish(); !end) return Err(std::move(end).error());
  return s;
}

DataStore::DataStore(std::string path) : path_(std::move(path)), log_{"persistence"} {}

std::unique_ptr<StateStore> DataStore::create(std::string path) {
  return std::make_unique<DataStore>(std::move(path));
}

AppResult<void> DataStore::load() {
  auto r = load_file();
  // Set anew by each load: a failure makes the next save move the file aside, while a success, a
  // missing file included, clears that. After a failure the cache still holds its earlier values,
  // which that save would otherwise write over the file.
  keep_rejected_ = !r.has_value();
  return r;
}

AppResult<void> DataStore::load_file() {
  struct stat st;
  // c_str() ends at the first NUL, so a path containing one would make stat look at a different,
  // shorter name.
  file_found_ = path_.find('\0') == std::string::npos && ::stat(path_.c_str(), &st) == 0;
  if (!file_found_) {
    logging::log_info(log_, "No persistent state file found, using defaults");
    return {};
  }
  auto bytes = read_file_bytes(path_);
  if (!bytes) return Err(std::move(bytes).error());
  if (!is_valid_utf8(*bytes)) return Err(AppError::io("stream did not contain valid UTF-8"));
  auto parsed = parse_persistent_state(*bytes);
  if (!parsed) {
    if (auto newer = newer_schema_in(*bytes)) return Err(newer_schema(*newer));
    return Err(AppError::serialization(parsed.error().to_string()));
  }
  // A newer file can still parse when it keeps the required keys. It is refused before the cache
  // changes, since a save would drop the keys this layout does not know.
  if (parsed->schema_version > kStateSchemaVersion) return Err(newer_schema(parsed->schema_version));
  state_ = std::move(*parsed);
  // Changes only the cache; the file keeps the old number until a save.
  if (state_.position > 1) {
    logging::log_warn(
        log_, fmt::format("Deprecated persisted wiring position {} detected; mapping to AC output (0)",
                          state_.position));
    state_.position = 0;
  }
  logging::log_info(log_, "Loaded persistent state from disk");
  return {};
}

AppResult<void> DataStore::keep_rejected_file() {
  struct stat st;
  // lstat looks at a symbolic link itself, which is also what rename moves.
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // gone meanwhile: nothing to keep
    return Err(last_os_error());
  }
  const std::string base = path_ + ".rejected";
  std::string target = base;
  // rename replaces an existing target, so a free name is looked for first. With ".rejected" and
  // ".rejected.1" present, the third pass finds ".rejected.2" free. An lstat error other than
  // ENOENT counts as taken.
  for (int i = 1; i < 100; ++i) {
    struct stat t;
    if (::lstat(target.c_str(), &t) != 0 && errno == ENOENT) break;
    target = fmt::format("{}.{}", base, i);
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) return Err(last_os_error());
  logging::log_warn(
      log_, fmt::format("Kept the persistent state file that failed to load as {}", utf8_lossy(target)));
  return {};
}

AppResult<void> DataStore::save() {
  auto text = serialize_persistent_state(state_);
  if (!text) return Err(std::move(text).error());
  // Done before anything on disk is touched, so a refused state leaves both the current file and a
  // rejected one where they are.
  if (auto back = parse_persistent_state(*text); !back) {
    return Err(AppError::serialization("the state would not read back: " + back.error().to_string()));
  }
  if (keep_rejected_) {
    if (auto kept = keep_rejected_file(); !kept) return kept;
    // Cleared only once the move worked, so a failed move is tried again by the next save, and a
    // failed write below does not cause a second move.
    keep_rejected_ = false;
  }
  if (auto w = write_private_file(path_, *text); !w) return w;
  logging::log_debug(log_, "Saved persistent state to disk");
  return {};
}

namespace {

// The pointer refers into s and is valid only as long as s is. "schema_version" is not offered, so
// the getters give nothing for it.
const std::uint32_t* unsigned_field(const PersistentState& s, std::string_view name) {
  if (name == "mode") return &s.mode;
  if (name == "start_stop") return &s.start_stop;
  if (name == "auto_start") return &s.auto_start;
  if (name == "position") return &s.position;
  if (name == "desired_phases") return &s.desired_phases;
  return nullptr;
}

}  // namespace

std::optional<json> DataStore::get_json(std::string_view name) const {
  if (const auto* u = unsigned_field(state_, name)) return json(*u);
  // A value that is not finite comes out as JSON null, which differs from no result: that means an
  // unknown name or an unset optional.
  if (name == "set_current") return number_or_null(static_cast<double>(state_.set_current));
  if (name == "insufficient_solar_start") return number_or_null(state_.insufficient_solar_start);
  if (name == "lifetime_energy_kwh") {
    if (!state_.lifetime_energy_kwh) return std::nullopt;
    return number_or_null(*state_.lifetime_energy_kwh);
  }
  if (name == "phase_verification") return state_.phase_verification;
  return std::nullopt;
}

std::optional<std::uint32_t> DataStore::get_u32(std::string_view name) const {
  if (const auto* u = unsigned_field(state_, name)) return *u;
  auto v = get_json(name);
  if (!v) return std::nullopt;
  // Floating values give none here, so "set_current" at 6.0 has no u32 form.
  auto n = non_negative_integer(*v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<float> DataStore::get_f32(std::string_view name) const {
  if (const auto* u = unsigned_field(state_, name)) return static_cast<float>(*u);
  auto v = get_json(name);
  // An infinite "set_current" arrives as null and so gives none.
  if (!v || !v->is_number()) return std::nullopt;
  return narrow_f32(v->get<double>());
}

AppResult<void> DataStore::set_json(std::string_view name, json value) {
  auto field_name = std::string(name);
  if (name == "mode" || name == "start_stop" || name == "auto_start" || name == "position" ||
      name == "desired_phases") {
    auto n = non_negative_integer(value);
    if (!n) return Err(AppError::validation(field_name, "expected integer"));
    auto low = static_cast<std::uint32_t>(*n);
    if (name == "mode") {
      state_.mode = low;
    } else if (name == "start_stop") {
      state_.start_stop = low;
    } else if (name == "auto_start") {
      state_.auto_start = low;
    } else if (name == "position") {
      // Tested on the full 64-bit number: 4294967297 has 1 in its low half but is stored as 0.
      state_.position = *n <= 1 ? low : 0;
    } else {
      // Only 1 or 3 can be stored here: 2 becomes 1 and 7 becomes 3.
      state_.desired_phases = *n >= 3 ? 3 : 1;
    }
    return {};
  }
  if (name == "set_current") {
    if (!value.is_number()) return Err(AppError::validation(field_name, "expected number"));
    state_.set_current = narrow_f32(value.get<double>());
    return {};
  }
  if (name == "insufficient_solar_start") {
    if (!value.is_number()) return Err(AppError::validation(field_name, "expected floating point"));
    state_.insufficient_solar_start = value.get<double>();
    return {};
  }
  if (name == "lifetime_energy_kwh") {
    // NaN stands for any value that is not a number, so one test refuses it together with infinite
    // ones. Null is refused too, so a stored energy cannot be cleared this way.
    double d = value.is_number() ? value.get<double>() : std::nan("");
    if (!std::isfinite(d) || d < 0)
      return Err(AppError::validation(field_name, "expected non-negative number"));
    state_.lifetime_energy_kwh = d;
    return {};
  }
  if (name == "phase_verification") {
    if (value.is_null()) {
      state_.phase_verification.reset();
      return {};
    }
    // A value that cannot be written would make every later save fail.
    JsonWriter probe(JsonWriter::Layout::Pretty);
    // Wrapped in an object under the same key as in the file, so the value is tried at the depth
    // and in the layout a save will use.
    probe.begin_object();
    probe.key("phase_verification");
    write_json(probe, value);
    probe.end_object();
    if (auto text = std::move(probe).finish(); !text) return Err(std::move(text).error());
    state_.phase_verification = std::move(value);
    return {};
  }
  return Err(AppError::generic(fmt::format("Unknown persistence key '{}'", name)));
}

}  // namespace corvane::persistence
