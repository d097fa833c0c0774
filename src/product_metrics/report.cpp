/*
 * Holds the rules a product-metrics report must meet, the two ways to change its counters and its
 * two JSON forms. The rules come from a schema text embedded here, parsed on first use into one
 * structure that later checks share and only read. Validation goes from the report's identity to
 * its dimensions, then to each counter alone and last to the counters against each other. Counting
 * applies no schema rules, so a misspelt counter name or a value over its limit shows up only when
 * the report is validated.
 */
#include "product_metrics/report.hpp"

#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace corvane::product_metrics {

namespace {

// A dimension given as an array accepts exactly the listed strings; one given as a string names a
// format rule that parse_schema must know. A counter missing from the list makes any report that
// carries it invalid.
constexpr std::string_view kSchema = R"({
  "schema_version": 1,
  "dimensions": {
    "version": "release",
    "channel": ["stable", "nightly", "staging"],
    "platform": ["venus", "linux", "other"],
    "architecture": ["arm", "aarch64", "x86", "x86_64", "other"],
    "venus_version": "family",
    "adapter": ["alfen", "bender_modbus", "zaptec_cloud", "easee_cloud", "keba_modbus", "warp_http", "goe_http",
                "peblar_http", "peblar_modbus", "demo"],
    "model": ["eve", "p30", "p40", "warp2", "warp3", "goe", "peblar", "other", "unknown", "demo"],
    "firmware": "family",
    "current_control": ["supported", "unsupported", "unknown"],
    "enable_control": ["supported", "unsupported", "unknown"],
    "phase_switching": ["supported", "unsupported", "unknown"]
  },
  "counters": [
    "observed_minutes", "polls", "unavailable_polls", "stale_polls", "reconnects", "recoveries", "overruns",
    "command_confirmed", "command_failed", "poll_under_100ms", "poll_under_500ms", "poll_under_1000ms",
    "poll_under_5000ms", "poll_5000ms_plus", "mode_manual", "mode_auto", "mode_scheduled", "auto_local", "auto_gx",
    "control_manual", "control_corvane", "control_gx", "control_scheduled", "control_unknown", "gx_link_up",
    "gx_link_down", "gx_link_unknown", "error_charger_connection_lost", "error_config_recovery",
    "error_single_phase_verification", "error_phase_switching_unsupported", "error_gx_data_unavailable",
    "single_phase_only", "auto_phase_switch", "setup_account_errors", "setup_charger_errors", "setup_gx_errors",
    "setup_submit_errors", "setup_gx_probe_ok", "setup_gx_probe_failed", "setup_completed", "update_attempted",
    "update_installed", "update_failed", "update_failed_network", "update_failed_validation", "update_failed_io",
    "update_failed_other"
  ],
  "maximum_counter": 10000000
})";

// Seven days in minutes: 7 * 24 * 60 = 10,080, the same span as kMaxReportAgeSeconds.
constexpr std::uint64_t kMaxObservedMinutes = 10'080;

// The schema, read once from its text.
struct ParsedSchema {
  // Release wants three numeric parts, Family two or the word "unknown", List an exact match with
  // an allowed value.
  enum class Rule : std::uint8_t { Release, Family, List };
  struct Dimension {
    Rule rule = Rule::List;
    std::vector<std::string> allowed;
  };
  std::map<std::string, Dimension, std::less<>> dimensions;
  std::set<std::string, std::less<>> counters;
  // Set only once the whole text has been read. While it is false, validate refuses every report.
  bool usable = false;
};

// An unknown rule word or a rule of another JSON type ends the parse early with `usable` still
// false, so a mistake in the schema blocks reports instead of loosening the check.
ParsedSchema parse_schema() {
  ParsedSchema out;
  // With exceptions switched off, a syntax error gives a discarded value, which the next line
  // tests.
  const auto doc = nlohmann::json::parse(kSchema, nullptr, false);
  if (doc.is_discarded() || !doc.contains("dimensions") || !doc["dimensions"].is_object()) return out;
  for (const auto& [name, rule] : doc["dimensions"].items()) {
    ParsedSchema::Dimension d;
    if (rule.is_string()) {
      if (rule == "release") {
        d.rule = ParsedSchema::Rule::Release;
      } else if (rule == "family") {
        d.rule = ParsedSchema::Rule::Family;
      } else {
        return out;
      }
    } else if (rule.is_array()) {
      for (const auto& v : rule) {
        if (v.is_string()) d.allowed.push_back(v.get<std::string>());
      }
    } else {
      return out;
    }
    out.dimensions.emplace(name, std::move(d));
  }
  if (doc.contains("counters") && doc["counters"].is_array()) {
    for (const auto& c : doc["counters"]) {
      if (c.is_string()) out.counters.insert(c.get<std::string>());
    }
  }
  out.usable = true;
  return out;
}

const ParsedSchema& schema() {
  // A local static is initialised once even when several threads arrive together, so callers need
  // no lock.
  static const ParsedSchema parsed = parse_schema();
  return parsed;
}

bool is_hex_lower(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A lower-case hyphenated UUID of version 4, exactly as it would be written.
bool is_v4_uuid_text(std::string_view id) {
  // The length check comes first because the index reads below rely on it.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!is_hex_lower(id[i])) {
      return false;
    }
  }
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters before it), where a
  // UUID carries its version.
  return id[14] == '4';
}

// Splits at "." and tests each part for 1 to 3 ASCII digits; the number of
// parts, or none when a part fails.
std::optional<std::size_t> digit_parts(std::string_view text) {
  std::size_t parts = 0;
  for (;;) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // An empty part fails too, so "", "1." and "1..2" are all refused.
    if (part.empty() || part.size() > 3) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    ++parts;
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// "3.50" gives two parts and passes as Family but not as Release; "1.12.3" is the reverse. A
// failed split gives no number and so equals neither count.
bool dimension_ok(const ParsedSchema::Dimension& d, std::string_view value) {
  switch (d.rule) {
    case ParsedSchema::Rule::Release:
      return digit_parts(value) == std::size_t{3};
    case ParsedSchema::Rule::Family:
      return value == "unknown" || digit_parts(value) == std::size_t{2};
    case ParsedSchema::Rule::List:
      for (const auto& allowed : d.allowed) {
        if (allowed == value) return true;
      }
      return false;
  }
  return false;
}

// Counters with a limit of 1 act as flags: a report says that a mode was seen, not how often.
std::uint64_t limit_of(std::string_view name) {
  if (name == "observed_minutes") return kMaxObservedMinutes;
  if (name == "single_phase_only" || name.starts_with("mode_") || name.starts_with("auto_")) return 1;
  return kMaxCounter;
}

// Sums without wrapping.
void add_to(std::uint64_t& sum, std::uint64_t v) {
  // Comparing with the maximum minus `v` avoids the addition that could wrap.
  sum = sum > std::numeric_limits<std::uint64_t>::max() - v ? std::numeric_limits<std::uint64_t>::max()
                                                            : sum + v;
}

// Checks what single limits cannot. With 10 polls, "control_manual" 6 and "control_gx" 5 each pass
// alone, but their sum of 11 fails. The "error_" and "gx_link_" counters are only compared one by
// one, never summed.
bool consistent(const Report& r) {
  const auto polls_it = r.counters.find("polls");
  // Without a "polls" counter the total is 0, so any per-poll counter above zero fails the report.
  const std::uint64_t polls = polls_it == r.counters.end() ? 0 : polls_it->second;
  std::uint64_t control_sum = 0;
  std::uint64_t bucket_sum = 0;
  for (const auto& [name, value] : r.counters) {
    const std::string_view n = name;
    const bool per_poll = n == "unavailable_polls" || n == "stale_polls" || n == "reconnects" ||
                          n == "recoveries" || n == "overruns" || n.starts_with("control_") ||
                          n.starts_with("gx_link_") || n.starts_with("error_");
    if (per_poll && value > polls) return false;
    if (n.starts_with("control_")) add_to(control_sum, value);
    // "polls" itself does not match this prefix, so only the duration buckets are summed.
    if (n.starts_with("poll_")) add_to(bucket_sum, value);
  }
  return control_sum <= polls && bucket_sum <= polls;
}

}  // namespace

void increment(Report& report, std::string_view name, std::uint64_t amount) {
  auto it = report.counters.find(name);
  if (it == report.counters.end()) it = report.counters.emplace(std::string(name), 0).first;
  const std::uint64_t old = it->second;
  const std::uint64_t sum = old > std::numeric_limits<std::uint64_t>::max() - amount
                                ? std::numeric_limits<std::uint64_t>::max()
                                : old + amount;
  // 9,999,999 plus 5 is stored as 10,000,000. The lower limits of limit_of are not applied here: a
  // flag incremented twice makes the report invalid.
  it->second = sum < kMaxCounter ? sum : kMaxCounter;
}

// Unlike increment there is no cap, so the caller must keep the value within the counter's limit.
void set(Report& report, std::string_view name, std::uint64_t value) {
  auto it = report.counters.find(name);
  if (it == report.counters.end()) {
    report.counters.emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

bool ReportSchema::validate(const Report& report) {
  const auto& s = schema();
  if (!s.usable) return false;
  if (report.schema_version != 1) return false;
  if (!is_v4_uuid_text(report.report_id)) return false;
  // Map keys are unique, so an equal count together with the name check below means that every
  // schema dimension is present exactly once. Counters, by contrast, may be absent.
  if (report.dimensions.size() != s.dimensions.size()) return false;
  for (const auto& [name, value] : report.dimensions) {
    const auto it = s.dimensions.find(name);
    if (it == s.dimensions.end()) return false;
    if (!dimension_ok(it->second, value)) return false;
  }
  for (const auto& [name, value] : report.counters) {
    if (!s.counters.contains(name)) return false;
    if (value > limit_of(name)) return false;
  }
  return consistent(report);
}

// This JSON type keeps insertion order, so the order of these statements is the order of the keys
// in the output.
nlohmann::ordered_json to_ordered_json(const Report& report) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["schema_version"] = report.schema_version;
  o["report_id"] = report.report_id;
  auto& dims = o["dimensions"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : report.dimensions) dims[k] = v;
  // Adding this key can move the members already stored, so `dims` must not be used from here on.
  auto& counters = o["counters"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : report.counters) counters[k] = v;
  return o;
}

// The default JSON object sorts its keys itself; the order of assignment here has no effect.
nlohmann::json to_json_value(const Report& report) {
  nlohmann::json o = nlohmann::json::object();
  nlohmann::json counters = nlohmann::json::object();
  for (const auto& [k, v] : report.counters) counters[k] = v;
  nlohmann::json dims = nlohmann::json::object();
  for (const auto& [k, v] : report.dimensions) dims[k] = v;
  o["counters"] = std::move(counters);
  o["dimensions"] = std::move(dims);
  o["report_id"] = report.report_id;
  o["schema_version"] = report.schema_version;
  return o;
}

}  // namespace corvane::product_metrics
