// Chart history, the sessions list and the schedule preview.
#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

// Both query parameters may be left out or null, so a bare GET is a valid request. The answer
// refers to HistoryResponse by name; its shape comes from history_response through the component
// registry.
BuiltOperation chart_history() {
  Operation op("chart_history");
  op.summary("The chart's readings over a time window.")
      .parameter(query_parameter("window", nullable(int64_schema()), false))
      .parameter(query_parameter("max_points", nullable(count_schema()), false))
      .respond(200, json_response(ref("HistoryResponse")));
  return {op.json(), {"crate::web::history"}};
}

BuiltOperation sessions_list() {
  Operation op("list");
  op.summary("Completed sessions retained on the device, newest first, with lifetime totals.")
      .respond(200, json_response(ref("SessionsResponse")));
  return {op.json(), {"sessions"}};
}

BuiltOperation schedule_preview() {
  Operation op("preview");
  op.summary("When the schedule lets charging run.")
      .description("Price/time eligibility only; not a promise of vehicle readiness or future battery SoC.")
      .respond({200});
  return {op.json(), {"schedule"}};
}

// Only `t`, `current`, `allowed` and `station` are required. The two commanded values and the
// requested current may be missing or null, while `phases`, `power` and the other unmarked fields
// may be missing but not null.
Json chart_point() {
  return object_schema(
      {
          {"t", double_schema(), true},
          {"current", float_schema(), true},
          {"commanded_current", nullable(float_schema())},
          {"commanded_power", nullable(float_schema())},
          {"requested_current", nullable(float_schema())},
          {"allowed", float_schema(), true},
          {"station", float_schema(), true},
          {"phases", int32_schema()},
          {"power", float_schema()},
          {"allowed_power", float_schema()},
          {"station_power", float_schema()},
          {"mode", int32_schema()},
          {"pv_excess_w", float_schema()},
      },
      "A chart sample. Legacy limits remain compatible; optional commanded values\n"
      "distinguish a requested preference from the effective downstream limit.");
}

Json history_response() {
  return object_schema({{"points", array_of(ref("ChartPoint")), true}});
}

// Lists the one schema that history_response refers to. The name pushed must equal the one given
// to ref(), or the reference finds no match in this list. ChartPoint refers to no other schema, so
// the list ends there.
void history_response_nested(NamedSchemas& out) {
  out.push_back({"ChartPoint", chart_point()});
}

Json sessions_response() {
  return object_schema({
      {"sessions", array_of(ref("CompletedSessionRecord"), "Newest first."), true},
      {"totals", ref("SessionTotals"), true},
      {"currency", described(string_schema(), "Configured currency symbol; may be empty."), true},
  });
}

// Follows the field order of sessions_response: the record first, then the totals. `currency` is
// an inline string and needs no entry; a new field built with ref() would need one here.
void sessions_response_nested(NamedSchemas& out) {
  out.push_back({"CompletedSessionRecord", completed_session_record()});
  out.push_back({"SessionTotals", session_totals()});
}

// Ten of the twelve fields are required; only `cost` and `saved_cost` may be missing or null.
// `price_source` is a plain string whose values stand in its description alone, so a new source
// means changing that text.
Json completed_session_record() {
  return object_schema(
      {
          {"id", string_schema(), true},
          {"start_time", date_time_schema(), true},
          {"end_time", date_time_schema(), true},
          {"energy_delivered_kwh", double_schema(), true},
          {"pv_energy_delivered_kwh", double_schema(), true},
          {"grid_energy_delivered_kwh", double_schema(), true},
          {"cost", nullable(double_schema())},
          {"saved_cost", nullable(double_schema())},
          {"peak_power_w", double_schema(), true},
          {"average_power_w", double_schema(), true},
          {"price_source",
           described(string_schema(), "Where the rate came from: static, vrm, or static_fallback."), true},
          {"energy_estimated",
           described(boolean_schema(),
                     "The charger has no energy meter: the energy is summed from its power readings."),
           true},
      },
      "Summary of one completed session as exposed by the sessions API.");
}

// A null total differs from zero: by the descriptions below, costs of 1.50, null and 2.00 add up
// to 3.50, and the total is null only when no session has a cost. `count` and the three energies
// are required and cannot be null.
Json session_totals() {
  return object_schema(
      {
          {"count", count_schema(), true},
          {"energy_kwh", double_schema(), true},
          {"pv_energy_kwh", double_schema(), true},
          {"grid_energy_kwh", double_schema(), true},
          {"cost", described(nullable(double_schema()),
                             "Sum of the sessions that carry a cost; `None` when no session does.")},
          {"saved_cost",
           described(nullable(double_schema()),
                     "Sum of the sessions that carry a saved amount; `None` when no session does.")},
          {"first_start", described(nullable(date_time_schema()), "Start of the oldest retained session.")},
      },
      "Lifetime totals over the retained sessions.");
}

}  // namespace corvane::web::openapi
