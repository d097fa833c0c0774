#include "web_schema/settings_schema.hpp"

#include <string>

#include "charger_adapters/factory/families.hpp"
#include "config/integration_checks.hpp"
#include "config/timezones.hpp"
#include "web_schema/descriptor.hpp"

namespace corvane::web_schema {

namespace {

using detail::json;

// The request timeout and reading age an integration takes, as its
// configuration is checked: {"stale_after_ms": {"at_least": "timeout_ms"
// (a local charger's), "max", "min"}, "timeout_ms": {"max", "min"}}.
json timing_of(const config::TimingLimits& t) {
  json stale = {{"min", t.stale_min}, {"max", t.stale_max}};
  if (t.stale_at_least_timeout) stale["at_least"] = "timeout_ms";
  return {{"timeout_ms", {{"min", t.timeout_min}, {"max", t.timeout_max}}},
          {"stale_after_ms", std::move(stale)}};
}

// Each offered family under its tag: its label, its documented
// capabilities and, where it has them, its time limits.
json charger_integrations() {
  json out = json::object();
  for (const auto* family : charger_adapters::charger_families()) {
    if (family->label.empty()) continue;
    // to_json keeps its own member order; the document's objects are sorted.
    json entry = json::object();
    entry["capabilities"] = json(family->capabilities().to_json());
    entry["label"] = family->label;
    if (const auto* timing = config::timing_limits(family->kind)) entry["timing"] = timing_of(*timing);
    out[std::string(family->tag)] = std::move(entry);
  }
  return out;
}

}  // namespace

json build_settings_schema() {
  json zones = json::array();
  for (auto name : config::timezone_names()) zones.push_back(name);

  json sections = json::object();
  detail::add_service_sections(sections);
  sections["timezone"]["values"] = std::move(zones);
  detail::add_charger_sections(sections);
  detail::add_station_sections(sections);
  detail::add_gx_sections(sections);
  detail::add_evcs_section(sections);
  detail::add_schedule_section(sections);

  json root = json::object();
  root["charger_integrations"] = charger_integrations();
  root["sections"] = std::move(sections);
  return root;
}

}  // namespace corvane::web_schema
