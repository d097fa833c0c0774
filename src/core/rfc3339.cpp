/*
 * Converts clock instants to RFC 3339 texts and back. Both formatters take the date, time and
 * fraction from one shared routine and add only their zone suffix. The parser walks the text from
 * left to right, checks each field before using it and gives up at the first mismatch. No state is
 * kept between calls.
 */
#include "core/rfc3339.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace corvane::core {

namespace {

using namespace std::chrono;
using UtcTime = system_clock::time_point;

// Reads exactly `n` decimal digits at `pos`; `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

namespace {

// The date, time and fraction of `t` as read on a clock in UTC.
std::string format_fields(UtcTime t) {
  auto ns_total = time_point_cast<nanoseconds>(t);
  // floor rather than a cast, which rounds toward zero: one second before 1970 is 1969-12-31 with
  // 23:59:59 left over, not 1970-01-01 with a negative rest.
  auto day = floor<days>(ns_total);
  year_month_day ymd{day};
  auto rest = ns_total - day;
  hh_mm_ss<nanoseconds> hms{rest};
  auto sub = hms.subseconds().count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (sub != 0) {
    if (sub % 1'000'000 == 0) {
      out += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
      out += fmt::format(".{:06}", sub / 1'000);
    } else {
      out += fmt::format(".{:09}", sub);
    }
  }
  return out;
}

}  // namespace

std::string format_utc_datetime(UtcTime t) {
  return format_fields(t) + 'Z';
}

std::string format_rfc3339_with_offset(UtcTime t, std::chrono::seconds offset) {
  const auto minutes = duration_cast<std::chrono::minutes>(offset).count();
  // -5400 seconds are -90 minutes: the sign is printed on its own and 90 splits into 01 and 30,
  // giving "-01:30".
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  return format_fields(t + offset) +
         fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test has to precede s[4]; it covers the fixed indices up to 16.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Nanoseconds per unit of the next digit: ".25" adds 200,000,000 and 50,000,000. After nine
    // digits it is 0, so further ones are consumed without effect.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted below, as clocks east of UTC are ahead: 10:30:00+02:00 gives 7200 and so 08:30:00
    // UTC.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86'400 + h * 3600 + mi * 60 + sec - offset_s;
  // The clock counts nanoseconds in 64 bits: about the years 1677 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Tested in seconds, before the multiplication that could overflow; kLimit leaves room for the
  // fraction.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return UtcTime(duration_cast<UtcTime::duration>(nanoseconds(secs * 1'000'000'000 + frac_ns)));
}

}  // namespace corvane::core
