/*
 * Turns a GxStopView into indented JSON text and back, and keeps that text in a file meant for one
 * read. Writing replaces non-finite numbers with 0, since JSON has none and the parser would
 * refuse the null put in their place. Parsing is all or nothing: one absent or mistyped member
 * gives nullopt, never a half-filled view. The member names in gx_stop_view_text and
 * parse_gx_stop_view must stay in step.
 */
#include "persistence/gx_stop_view.hpp"

#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/private_file.hpp"
#include "persistence/json_reader.hpp"
#include "persistence/text_file.hpp"

namespace corvane::persistence {

namespace {

// Largest file accepted, checked after reading: 4096 bytes pass, 4097 are refused.
constexpr std::size_t kMaxViewBytes = 4096;

double finite(double v) {
  return std::isfinite(v) ? v : 0.0;
}

nlohmann::ordered_json triple(const std::array<double, 3>& v) {
  return nlohmann::ordered_json::array({finite(v[0]), finite(v[1]), finite(v[2])});
}

// Integers count as numbers here; a string or null gives nullopt.
std::optional<double> number(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads an integer that must fit T; a value stored as a float is refused, not rounded. For
// std::uint32_t, 4294967295 passes, while 4294967296 and -1 give nullopt.
template <class T>
std::optional<T> whole(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 && !std::numeric_limits<T>::is_signed) return std::nullopt;
  return static_cast<T>(v);
}

// A failure at a later element leaves earlier ones already in out, so callers must drop the array
// on false.
bool read_triple(const nlohmann::json& o, const char* key, std::array<double, 3>& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array() || it->size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*it)[i].is_number()) return false;
    out[i] = finite((*it)[i].get<double>());
  }
  return true;
}

}  // namespace

std::filesystem::path gx_stop_view_path(const std::filesystem::path& state_path) {
  return state_path.parent_path() / kGxStopViewFile;
}

std::string gx_stop_view_text(const GxStopView& v) {
  nlohmann::ordered_json o;
  o["charger"] = v.charger;
  o["kept_at"] = v.kept_at;
  o["status"] = v.status;
  o["ac_power"] = finite(v.ac_power);
  o["ac_current"] = finite(v.ac_current);
  o["voltages"] = triple(v.voltages);
  o["currents"] = triple(v.currents);
  o["powers"] = triple(v.powers);
  o["active_phases"] = v.active_phases;
  o["detected_phases"] = v.detected_phases;
  o["max_detected_phases"] = v.max_detected_phases;
  o["phase_capability"] = v.phase_capability;
  o["session_time_s"] = v.session_time_s;
  o["session_energy_kwh"] = finite(v.session_energy_kwh);
  o["session_cost"] = finite(v.session_cost);
  o["session_saved_cost"] = finite(v.session_saved_cost);
  // dump throws on a string that is not valid UTF-8, so v.charger must hold valid text.
  return o.dump(2);
}

std::optional<GxStopView> parse_gx_stop_view(std::string_view text) {
  JsonReader r(text);
  auto value = r.read_value();
  // finish() makes text after the object a failure; a repeated key has already failed in
  // read_value.
  if (!value || !value->is_object() || !r.finish()) return std::nullopt;
  const auto& o = *value;
  GxStopView v;
  auto charger = o.find("charger");
  if (charger == o.end() || !charger->is_string()) return std::nullopt;
  v.charger = charger->get<std::string>();
  auto kept_at = whole<std::int64_t>(o, "kept_at");
  auto status = whole<std::uint32_t>(o, "status");
  auto active = whole<std::uint32_t>(o, "active_phases");
  auto detected = whole<std::uint32_t>(o, "detected_phases");
  auto peak = whole<std::uint32_t>(o, "max_detected_phases");
  auto capability = whole<std::uint32_t>(o, "phase_capability");
  auto time = whole<std::uint64_t>(o, "session_time_s");
  auto power = number(o, "ac_power");
  auto current = number(o, "ac_current");
  auto energy = number(o, "session_energy_kwh");
  auto cost = number(o, "session_cost");
  auto saved = number(o, "session_saved_cost");
  // Tested together before any is dereferenced below. Members with other names are ignored.
  if (!kept_at || !status || !active || !detected || !peak || !capability || !time || !power || !current ||
      !energy || !cost || !saved) {
    return std::nullopt;
  }
  if (!read_triple(o, "voltages", v.voltages) || !read_triple(o, "currents", v.currents) ||
      !read_triple(o, "powers", v.powers)) {
    return std::nullopt;
  }
  v.kept_at = *kept_at;
  v.status = *status;
  v.active_phases = *active;
  v.detected_phases = *detected;
  v.max_detected_phases = *peak;
  v.phase_capability = *capability;
  v.session_time_s = *time;
  v.ac_power = *power;
  v.ac_current = *current;
  v.session_energy_kwh = *energy;
  v.session_cost = *cost;
  v.session_saved_cost = *saved;
  return v;
}

AppResult<void> write_gx_stop_view(const std::filesystem::path& file, const GxStopView& view) {
  return write_private_file(file, gx_stop_view_text(view));
}

std::optional<GxStopView> take_gx_stop_view(const std::filesystem::path& file) {
  std::error_code ec;
  // The ec overload turns a missing file or a failed status query into nullopt rather than an
  // exception.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto bytes = read_file_bytes(file);
  // Removal comes before the size check and the parse, so an oversized or malformed file is taken
  // away too. A removal error goes to ec and does not stop the bytes from being used.
  std::filesystem::remove(file, ec);
  if (!bytes || bytes->size() > kMaxViewBytes) return std::nullopt;
  return parse_gx_stop_view(*bytes);
}

}  // namespace corvane::persistence
