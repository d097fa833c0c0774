/*
 * Finds the UTC offset in force at an instant from two sources: the transition table of a TZif
 * file and the POSIX rule in its footer. locate_zone checks the name, then loads and caches the
 * zone under a lock. period_at searches the table and hands instants past its end to from_rule,
 * which computes the changes of the surrounding years. Parsing establishes what these lookups rely
 * on: ascending transitions, at least one type and type indices in range.
 */
#include "core/time_zone.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::core {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kDay = 86400;
// Zone files are a few kB; anything much larger is not one.
constexpr std::size_t kMaxFileBytes = 256 * 1024;

// Big-endian cursor over the file's bytes. Neither be nor skip checks bounds, so has must be asked
// first for the whole stretch; with pos_ past the end its unsigned subtraction would wrap.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool has(std::size_t n) const { return data_.size() - pos_ >= n; }
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += n;
    return v;
  }
  void skip(std::size_t n) { pos_ += n; }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Days since 1970-01-01. Years start in March so that the leap day comes last, and 400 of them
// make an era of 146097 days. 1970-01-01 counts as year 1969, era 4, day 135080 of it: 584388 +
// 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, for the year only. Month indices 10 and 11 are January and
// February, which belong to the next calendar year.
std::int64_t year_of(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  return static_cast<std::int64_t>(yoe) + era * 400 + (mp >= 10);
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The local day (days since 1970-01-01) on which a rule's change falls in `y`.
std::int64_t change_day(const TimeZone::Rule::Change& c, std::int64_t y) {
  const std::int64_t jan1 = days_from_civil(y, 1, 1);
  // Day 60 is March 1 in every year here, so from there on a leap year needs one day more.
  if (c.kind == 'J') return jan1 + c.day - 1 + (leap(y) && c.day >= 60 ? 1 : 0);
  if (c.kind == 'N') return jan1 + c.day;
  static constexpr std::array<int, 12> kLength{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int length = kLength[static_cast<std::size_t>(c.month - 1)] + (c.month == 2 && leap(y) ? 1 : 0);
  const std::int64_t first = days_from_civil(y, static_cast<unsigned>(c.month), 1);
  const std::int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  // Zero-based day of the month: the first such weekday, then whole weeks. For M10.5.0 in 2024,
  // October 1 is a Tuesday (2), so 5 + 28 = 33 exceeds the month; a week less gives 26, October
  // 27. Week 5 thus means the last one.
  std::int64_t day = (c.day - weekday + 7) % 7 + (c.week - 1) * 7;
  if (day >= length) day -= 7;
  return first + day;
}

// Parsers over a POSIX TZ string; each consumes what it reads.
bool parse_name(std::string_view& s) {
  std::size_t n = 0;
  if (!s.empty() && s[0] == '<') {
    // `n` is the index of '>', so 4 means three characters between the brackets, the same minimum
    // as for a bare name.
    n = s.find('>');
    if (n == std::string_view::npos || n < 4) return false;
    s.remove_prefix(n + 1);
    return true;
  }
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

// Takes at most three digits, so `v` cannot overflow; a fourth stays in `s`.
bool parse_number(std::string_view& s, int max, int& out) {
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n == 0 || v > max) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

// [+-]hh[:mm[:ss]] in seconds, positive without a sign.
bool parse_time(std::string_view& s, int max_hours, std::int32_t& out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!parse_number(s, max_hours, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!parse_number(s, 59, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!parse_number(s, 59, sec)) return false;
    }
  }
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool parse_change(std::string_view& s, TimeZone::Rule::Change& c) {
  if (s.empty() || s[0] != ',') return false;
  s.remove_prefix(1);
  if (!s.empty() && s[0] == 'M') {
    s.remove_prefix(1);
    c.kind = 'M';
    if (!parse_number(s, 12, c.month) || c.month < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parse_number(s, 5, c.week) || c.week < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parse_number(s, 6, c.day)) return false;
  } else if (!s.empty() && s[0] == 'J') {
    s.remove_prefix(1);
    c.kind = 'J';
    if (!parse_number(s, 365, c.day) || c.day < 1) return false;
  } else {
    c.kind = 'N';
    if (!parse_number(s, 365, c.day)) return false;
  }
  c.time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!parse_time(s, 167, c.time)) return false;
  }
  return true;
}

}  // namespace

std::optional<TimeZone::Rule> TimeZone::parse_rule(std::string_view s) {
  Rule r;
  std::int32_t west = 0;
  if (!parse_name(s) || !parse_time(s, 24, west)) return std::nullopt;
  // POSIX counts west of UTC as positive, the reverse of this class: "CET-1" gives west = -3600
  // and std_offset = 3600. Daylight time defaults to an hour more, 7200.
  r.std_offset = -west;
  if (s.empty()) return r;
  if (!parse_name(s)) return std::nullopt;
  r.has_dst = true;
  r.dst_offset = r.std_offset + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!parse_time(s, 24, west)) return std::nullopt;
    r.dst_offset = -west;
  }
  // Without dates the rule would be the United States' of 2007; zone files
  // always give them.
  if (!parse_change(s, r.start) || !parse_change(s, r.end) || !s.empty()) return std::nullopt;
  return r;
}

std::optional<TimeZone> TimeZone::parse(std::string_view tzif) {
  Reader in(tzif);
  TimeZone zone;
  // Reads one header and its data into `zone`, with `time_size` bytes per transition time. It
  // clears what an earlier block stored, so the 64-bit data replaces the 32-bit data.
  auto block = [&](std::size_t time_size) -> bool {
    if (!in.has(44) || in.rest().substr(0, 4) != "TZif") return false;
    in.skip(20);
    const auto isut = in.be(4), isstd = in.be(4), leaps = in.be(4), times = in.be(4), types = in.be(4),
               chars = in.be(4);
    // These limits keep the size below from overflowing, and 256 types are as many as a one-byte
    // index can address. Zero types are refused because period_at takes types_.front().
    if (types == 0 || types > 256 || times > 100000 || leaps > 100000 || chars > 100000 ||
        (isut != 0 && isut != types) || (isstd != 0 && isstd != types))
      return false;
    const std::uint64_t size =
        times * time_size + times + types * 6 + chars + leaps * (time_size + 4) + isstd + isut;
    // One check for the whole body; the reads that follow rely on it.
    if (!in.has(size)) return false;
    zone.transitions_.clear();
    zone.type_of_.clear();
    zone.types_.clear();
    for (std::uint64_t i = 0; i < times; ++i) {
      const auto raw = in.be(time_size);
      // Four-byte times are signed: 0xFFFFFFFF must become -1, not 4294967295.
      const auto t = time_size == 4 ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw))
                                    : static_cast<std::int64_t>(raw);
      // The binary search in period_at needs ascending times.
      if (!zone.transitions_.empty() && t <= zone.transitions_.back()) return false;
      zone.transitions_.push_back(t);
    }
    for (std::uint64_t i = 0; i < times; ++i) {
      const auto type = in.be(1);
      if (type >= types) return false;
      zone.type_of_.push_back(static_cast<std::uint8_t>(type));
    }
    for (std::uint64_t i = 0; i < types; ++i) {
      const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.be(4)));
      const bool dst = in.be(1) != 0;
      in.skip(1);
      if (offset <= -25 * 3600 || offset >= 26 * 3600) return false;
      zone.types_.push_back({offset, dst});
    }
    in.skip(chars + leaps * (time_size + 4) + isstd + isut);
    return true;
  };
  if (tzif.size() < 5) return std::nullopt;
  const char version = tzif[4];
  if (!block(4)) return std::nullopt;
  if (version == '\0') return zone;
  if (!block(8)) return std::nullopt;
  // The footer: the rule for the instants after the last transition.
  const auto rest = in.rest();
  if (rest.size() >= 2 && rest[0] == '\n') {
    const auto end = rest.find('\n', 1);
    // A footer that is empty or does not parse leaves rule_ unset; the last transition's type then
    // holds without end.
    if (end != std::string_view::npos && end > 1) zone.rule_ = parse_rule(rest.substr(1, end - 1));
  }
  return zone;
}

ZonePeriod TimeZone::from_rule(std::int64_t t, std::int64_t not_before) const {
  const Rule& r = *rule_;
  if (!r.has_dst) return {not_before, kMax, r.std_offset, false};
  // The changes of the year around `t` and of its neighbours, as UTC
  // instants: a change happens at its local time of the offset before it.
  const std::int64_t year = year_of(t / kDay - (t % kDay < 0 ? 1 : 0));
  std::vector<std::pair<std::int64_t, bool>> changes;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    // For "CET-1CEST,M3.5.0,M10.5.0/3" the start is 02:00 less 1 h and the end 03:00 less 2 h,
    // both 01:00 UTC.
    changes.emplace_back(change_day(r.start, y) * kDay + r.start.time - r.std_offset, true);
    changes.emplace_back(change_day(r.end, y) * kDay + r.end.time - r.dst_offset, false);
  }
  // Where an end and a start coincide, false sorts before true, so daylight time carries on.
  std::sort(changes.begin(), changes.end());
  // Pairing `t` with true counts a change at exactly `t` as passed, since a period includes its
  // begin.
  auto next = std::upper_bound(changes.begin(), changes.end(), std::pair{t, true});
  // Nothing before it in the three years: a rule whose changes sit years
  // apart cannot be written, so `t` lies after the first change.
  const bool dst = next == changes.begin() ? !changes.front().second : std::prev(next)->second;
  ZonePeriod p{next == changes.begin() ? kMin : std::prev(next)->first,
               next == changes.end() ? kMax : next->first, dst ? r.dst_offset : r.std_offset, dst};
  // Before the last transition the table decides, so a period from the rule must not reach back
  // beyond it.
  p.begin = std::max(p.begin, not_before);
  return p;
}

ZonePeriod TimeZone::period_at(std::int64_t t) const {
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  if (after == transitions_.begin()) {
    // Before the first transition: the first type, or the rule when the file
    // has no transitions at all.
    if (transitions_.empty() && rule_) return from_rule(t, kMin);
    const Type& first = types_.front();
    return {kMin, transitions_.empty() ? kMax : transitions_.front(), first.offset, first.dst};
  }
  const auto i = static_cast<std::size_t>(std::distance(transitions_.begin(), after) - 1);
  if (after == transitions_.end() && rule_) return from_rule(t, transitions_[i]);
  const Type& type = types_[type_of_[i]];
  return {transitions_[i], after == transitions_.end() ? kMax : *after, type.offset, type.dst};
}

namespace {

// Accepts parts joined by single slashes. A leading '/' and the part ".." are refused because they
// could lead the joined path out of the directory.
bool plain_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::optional<TimeZone> read_zone(const std::string& path) {
  struct stat st {};
  // Tested before opening, since opening a FIFO could block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string bytes(std::istreambuf_iterator<char>(f), {});
  // The file may have grown since stat.
  if (bytes.size() > kMaxFileBytes) return std::nullopt;
  return TimeZone::parse(bytes);
}

}  // namespace

const TimeZone* locate_zone(std::string_view name, std::string_view dir) {
  if (!plain_zone_name(name)) return nullptr;
  std::string path(dir);
  path += '/';
  path += name;
  static std::mutex mutex;
  // Only zones found are kept (at most the files of the database); an
  // unknown name is looked for again at each call.
  static std::map<std::string, std::unique_ptr<TimeZone>, std::less<>> zones;
  // Held during the read as well, so two callers cannot load the same zone twice.
  const std::lock_guard lock(mutex);
  auto it = zones.find(path);
  if (it == zones.end()) {
    auto zone = read_zone(path);
    if (!zone) return nullptr;
    it = zones.emplace(path, std::make_unique<TimeZone>(std::move(*zone))).first;
  }
  // The map owns each zone through a unique_ptr and drops none, so the pointer stays valid as
  // others are added.
  return it->second.get();
}

}  // namespace corvane::core
