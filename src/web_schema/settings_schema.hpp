// The settings schema: the constant document from which the settings page
// and the first-run wizard build their forms. It describes every settings
// section and field (title with unit, help, limits, choices, page and group),
// the selectable charger integrations with their capabilities, and the
// time-zone choices. It reads neither the configuration nor any running
// state. A save from the settings API refuses values outside the ranges it
// states (setting_ranges.hpp); every other check is the configuration's.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane::web_schema {

// A new copy of the document: an object with "charger_integrations" (9
// entries) and "sections" (19). Every object is a byte-sorted map; arrays
// keep their display order. Bounds written with a decimal point are doubles,
// whole ones integers, so 0.0 and 0 serialise differently.
nlohmann::json build_settings_schema();

}  // namespace corvane::web_schema
