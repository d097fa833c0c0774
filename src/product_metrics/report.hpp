// The product-metrics report: a random report id, eleven dimensions (each a
// class from the embedded schema, never a free value) and the counters
// counted so far; the two counting primitives and the schema check that every
// report passes before it is kept across a restart or uploaded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::product_metrics {

// The largest value any counter holds.
inline constexpr std::uint64_t kMaxCounter = 10'000'000;

struct Report {
  std::uint8_t schema_version = 1;
  std::string report_id;  // lower-case hyphenated version-4 UUID
  std::map<std::string, std::string, std::less<>> dimensions;
  std::map<std::string, std::uint64_t, std::less<>> counters;  // only those counted so far

  friend bool operator==(const Report&, const Report&) = default;
};

// Adds `amount` to the named counter (created at 0 first, also for an amount
// of 0), saturating, then capped at kMaxCounter.
void increment(Report& report, std::string_view name, std::uint64_t amount = 1);
// Stores `value` as given.
void set(Report& report, std::string_view name, std::uint64_t value);

struct ReportSchema {
  // Whether the report may be kept or uploaded: schema version, report id,
  // dimension names and classes, counter names and limits, and the sums of
  // the counters against "polls".
  static bool validate(const Report& report);
};

// The stored and uploaded form: keys "schema_version", "report_id",
// "dimensions", "counters" in that order, members in map order.
nlohmann::ordered_json to_ordered_json(const Report& report);
// The preview form: the same content with every object's keys sorted.
nlohmann::json to_json_value(const Report& report);

}  // namespace corvane::product_metrics
