// Date-time texts in RFC 3339 form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

// UTC with "Z": 2024-05-01T08:30:00Z; a fraction only when the sub-second
// part is not zero, with 3 digits for whole milliseconds, 6 for whole
// microseconds, else 9.
std::string format_utc_datetime(std::chrono::system_clock::time_point t);

// The same with a numeric offset instead of "Z": the local date and time at
// `offset` east of UTC followed by "+hh:mm" or "-hh:mm" (an offset of zero
// gives "+00:00"); seconds of an offset are dropped.
std::string format_rfc3339_with_offset(std::chrono::system_clock::time_point t, std::chrono::seconds offset);

// Any RFC 3339 date-time ("T", "t" or a blank between date and time, any
// number of fraction digits of which the first nine count, "Z", "z" or a
// numeric offset), converted to UTC; nothing for any other text or for an
// instant the clock type cannot hold.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace corvane::core
