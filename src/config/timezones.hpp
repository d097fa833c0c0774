// The time-zone names that the configuration accepts: every zone and link
// name of the IANA time-zone database the program carries, "Factory"
// excepted, in ascending byte order. The table is generated
// (tools/gen_timezones.py) and fixed at build time, whatever the machine's
// own time-zone files hold; the settings schema offers the same list.
#pragma once

#include <span>
#include <string_view>

namespace corvane::config {

std::span<const std::string_view> timezone_names();
// Exact, case-sensitive membership.
bool is_known_timezone(std::string_view name);
// The database release the table was generated from ("2025b").
std::string_view timezone_release();

}  // namespace corvane::config
