// The ranges the settings schema states ("min" and "max" of a field or a
// single setting), checked against a configuration that the settings API is
// about to save. The schema is the one source of the ranges, so a bound
// added there is checked here too. Start-up does not run this check: a file
// edited by hand loads as before.
#pragma once

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvane::web_schema {

// The first number outside its stated range, as AppError::Validation with
// the setting's path (sections and keys joined by ".", list positions as
// numbers: schedule.items.0.days.2) and "Must be between {min} and {max}",
// "Must be at least {min}" or "Must be at most {max}", the bounds written as
// the schema writes them; a port (format "port") in the words of the port
// rule, "Must be a port from 1 to 65535". Sections are taken in key order, then their fields
// in key order. Settings that are absent or unset are not checked; a 32-bit
// float setting is compared at its own precision, so a bound of 0.1 admits
// the float nearest to 0.1.
AppResult<void> check_setting_ranges(const config::Config& config);

}  // namespace corvane::web_schema
