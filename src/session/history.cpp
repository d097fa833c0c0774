/*
 * Turns ended driver sessions into records, holds them under the limits on age and count, and
 * moves them to and from JSON text. Loading runs from the file's bytes through the parser, which
 * judges form alone, to a filter on record values and a sort by end time. An update runs from the
 * new record through the limits to a rewrite of the whole file. The functions share no state
 * beyond the SessionHistory handed to them and take no lock, so a caller that uses one history
 * from several threads must order the calls itself.
 */
#include "session/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/private_file.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "persistence/json_reader.hpp"
#include "persistence/text_file.hpp"

namespace corvane::session {

namespace {

using persistence::JsonRead;
using persistence::JsonReader;

constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

// A name's position here is its case number in the switch of read_record and its index in
// optional_member, so inserting or reordering names means changing both.
constexpr std::array<std::string_view, 12> kRecordFields = {"id",
                                                            "start_time",
                                                            "end_time",
                                                            "energy_delivered_kwh",
                                                            "pv_energy_delivered_kwh",
                                                            "grid_energy_delivered_kwh",
                                                            "cost",
                                                            "saved_cost",
                                                            "peak_power_w",
                                                            "average_power_w",
                                                            "price_source",
                                                            "energy_estimated"};

// Members a record may leave out: the two amounts, and the estimate marker
// that records of metered sessions (and every older file) do without.
constexpr bool optional_member(std::size_t index) {
  // Positions in kRecordFields: 6 is cost, 7 is saved_cost, 11 is energy_estimated.
  return index == 6 || index == 7 || index == 11;
}

// NaN and both infinities fail the first test; zero passes.
bool finite_non_negative(double v) {
  return std::isfinite(v) && v >= 0;
}

JsonRead<ports::UtcTime> read_datetime(JsonReader& r) {
  auto text = r.read_string(kDateTimeExpected);
  if (!text) return Err(std::move(text).error());
  auto t = core::parse_rfc3339(*text);
  if (!t)
    return Err(r.error(fmt::format("invalid value: string \"{}\", expected {}", *text, kDateTimeExpected)));
  return *t;
}

// Consumes one object whose members may come in any order. Unknown members are skipped, while a
// repeated or missing required member is an error, and that error makes parse_session_history
// reject the whole text, not just this record.
JsonRead<CompletedSessionRecord> read_record(JsonReader& r) {
  CompletedSessionRecord rec;
  if (auto b = r.begin_object("struct CompletedSessionRecord"); !b) return Err(std::move(b).error());
  std::array<bool, kRecordFields.size()> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return Err(std::move(key).error());
    // A successful read without a key marks the end of the object; a failed read was handled just
    // before.
    if (!*key) break;
    auto it = std::find(kRecordFields.begin(), kRecordFields.end(), **key);
    if (it == kRecordFields.end()) {
      // The value of an unknown key has to be consumed, or the reader would not stand at the next
      // key.
      if (auto s = r.skip_value(); !s) return Err(std::move(s).error());
      continue;
    }
    // For example "end_time" is found at position 2, so seen[2] is set and case 2 fills
    // rec.end_time.
    auto idx = static_cast<std::size_t>(it - kRecordFields.begin());
    if (seen[idx]) return Err(r.duplicate_field(**key));
    seen[idx] = true;
    // This and the next three lambdas bring the reader's differing result types to one
    // JsonRead<void>, so that a single check after the switch covers the fields.
    auto f64 = [&](double& out) -> JsonRead<void> {
      auto v = r.read_f64();
      if (!v) return Err(std::move(v).error());
      out = *v;
      return {};
    };
    // The outer result says whether the read worked, the inner optional whether there is a number.
    // Dereferencing once removes just the outer layer, so an empty amount is a success and not an
    // error.
    auto opt = [&](std::optional<double>& out) -> JsonRead<void> {
      auto v = r.read_optional_f64();
      if (!v) return Err(std::move(v).error());
      out = *v;
      return {};
    };
    auto text = [&](std::string& out) -> JsonRead<void> {
      auto v = r.read_string();
      if (!v) return Err(std::move(v).error());
      out = std::move(*v);
      return {};
    };
    auto when = [&](ports::UtcTime& out) -> JsonRead<void> {
      auto v = read_datetime(r);
      if (!v) return Err(std::move(v).error());
      out = *v;
      return {};
    };
    JsonRead<void> done;
    switch (idx) {
      case 0:
        done = text(rec.id);
        break;
      case 1:
        done = when(rec.start_time);
        break;
      case 2:
        done = when(rec.end_time);
        break;
      case 3:
        done = f64(rec.energy_delivered_kwh);
        break;
      case 4:
        done = f64(rec.pv_energy_delivered_kwh);
        break;
      case 5:
        done = f64(rec.grid_energy_delivered_kwh);
        break;
      case 6:
        done = opt(rec.cost);
        break;
      case 7:
        done = opt(rec.saved_cost);
        break;
      case 8:
        done = f64(rec.peak_power_w);
        break;
      case 9:
        done = f64(rec.average_power_w);
        break;
      case 10:
        done = text(rec.price_source);
        break;
      default:
        // Reached for index 11 alone, as the search admits 0 to 11 and the cases above take 0 to
        // 10. A further field would also land here until it gets its own case.
        if (auto v = r.read_bool(); v) {
          rec.energy_estimated = *v;
        } else {
          done = Err(std::move(v).error());
        }
        break;
    }
    if (!done) return Err(std::move(done).error());
  }
  // Reports the first gap in the order of kRecordFields. Optional members left out keep their
  // defaults: no amount, and false for the estimate marker.
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    if (!seen[i] && !optional_member(i)) return Err(r.missing_field(kRecordFields[i]));
  }
  return rec;
}

void sort_by_end(std::vector<CompletedSessionRecord>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.end_time < b.end_time; });
}

// The instant from which the age limit is measured; see the header.
ports::UtcTime age_reference(ports::UtcTime now, const std::optional<ports::UtcTime>& newest_kept) {
  // Comparing with max() minus the allowance avoids an overflow in the addition below. With no
  // kept record there is nothing to measure the clock against, so `now` stands.
  if (!newest_kept || *newest_kept > ports::UtcTime::max() - kClockJumpAllowance) return now;
  auto trusted_until = *newest_kept + kClockJumpAllowance;
  // With the newest record ended on day 100 the bound is day 131: a clock at day 120 gives 120,
  // one at day 500 gives 131. A clock behind the newest record is used as it is.
  return now > trusted_until ? trusted_until : now;
}

}  // namespace

// Costs need only be finite, so negative amounts pass. A session that ends at the instant it
// starts is valid too.
bool CompletedSessionRecord::is_valid() const {
  auto optional_ok = [](const std::optional<double>& v) { return !v || std::isfinite(*v); };
  return finite_non_negative(energy_delivered_kwh) && finite_non_negative(pv_energy_delivered_kwh) &&
         finite_non_negative(grid_energy_delivered_kwh) && finite_non_negative(peak_power_w) &&
         finite_non_negative(average_power_w) && optional_ok(cost) && optional_ok(saved_cost) &&
         end_time >= start_time;
}

// Whether a session has ended is judged by its end time alone, not by its status. The cost slices
// are not kept; they are condensed into one price source. Values are copied unchecked, as
// add_completed_session applies is_valid later.
std::optional<CompletedSessionRecord> CompletedSessionRecord::from_session(
    const session::ChargingSession& s) {
  if (!s.end_time) return std::nullopt;
  CompletedSessionRecord r;
  r.id = s.id;
  r.start_time = s.start_time;
  r.end_time = *s.end_time;
  r.energy_delivered_kwh = s.energy_delivered_kwh;
  r.pv_energy_delivered_kwh = s.pv_energy_delivered_kwh;
  r.grid_energy_delivered_kwh = s.grid_energy_delivered_kwh;
  r.cost = s.cost;
  r.saved_cost = s.saved_cost;
  r.peak_power_w = s.peak_power_w;
  r.average_power_w = s.average_power_w;
  r.price_source = session_price_source(s.cost_breakdown);
  r.energy_estimated = s.energy_estimated;
  return r;
}

std::string session_price_source(const std::optional<std::vector<session::CostSlice>>& slices) {
  bool vrm = false;
  if (slices) {
    for (const auto& s : *slices) {
      // Fallback outranks the rest, so it can return at once, while "vrm" is merely noted because
      // a later slice may still be a fallback. Slices vrm, static, static_fallback give
      // "static_fallback"; vrm, static give "vrm".
      if (s.price_source == "static_fallback") return "static_fallback";
      if (s.price_source == "vrm") vrm = true;
    }
  }
  return vrm ? "vrm" : "static";
}

// Accepts any schema number that fits 32 bits and stores it; load_session_history decides whether
// that schema is usable. Unknown top-level members are skipped.
AppResult<SessionHistory> parse_session_history(std::string_view text) {
  JsonReader r(text);
  SessionHistory h;
  auto fail = [](const persistence::JsonReadError& e) { return Err(AppError::serialization(e.to_string())); };
  if (auto b = r.begin_object("struct SessionHistory"); !b) return fail(b.error());
  bool seen_schema = false;
  bool seen_sessions = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    if (**key == "schema_version") {
      if (seen_schema) return fail(r.duplicate_field(**key));
      seen_schema = true;
      auto v = r.read_u32();
      if (!v) return fail(v.error());
      h.schema_version = *v;
    } else if (**key == "sessions") {
      if (seen_sessions) return fail(r.duplicate_field(**key));
      seen_sessions = true;
      if (auto a = r.begin_array("a sequence"); !a) return fail(a.error());
      for (;;) {
        auto more = r.next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto rec = read_record(r);
        if (!rec) return fail(rec.error());
        h.sessions.push_back(std::move(*rec));
      }
    } else if (auto s = r.skip_value(); !s) {
      return fail(s.error());
    }
  }
  // The flags are needed because the defaults, the current schema and an empty list, look the same
  // as values read from the text.
  if (!seen_schema) return fail(r.missing_field("schema_version"));
  if (!seen_sessions) return fail(r.missing_field("sessions"));
  if (auto end = r.finish(); !end) return fail(end.error());
  return h;
}

AppResult<std::string> serialize_session_history(const SessionHistory& h) {
  JsonWriter w(JsonWriter::Layout::Pretty);
  w.begin_object();
  w.key("schema_version");
  // Writes the constant and not h.schema_version, since the layout below is the current one
  // whatever number the struct carries.
  w.value_uint(kSessionHistorySchema);
  w.key("sessions");
  w.begin_array();
  for (const auto& s : h.sessions) {
    w.begin_object();
    w.key("id");
    w.value_string(s.id);
    w.key("start_time");
    w.value_string(core::format_utc_datetime(s.start_time));
    w.key("end_time");
    w.value_string(core::format_utc_datetime(s.end_time));
    w.key("energy_delivered_kwh");
    w.value_f64(s.energy_delivered_kwh);
    w.key("pv_energy_delivered_kwh");
    w.value_f64(s.pv_energy_delivered_kwh);
    w.key("grid_energy_delivered_kwh");
    w.value_f64(s.grid_energy_delivered_kwh);
    w.key("cost");
    // Both amounts get their key even when empty, unlike energy_estimated, whose key is left out
    // when false.
    w.value_optional_f64(s.cost);
    w.key("saved_cost");
    w.value_optional_f64(s.saved_cost);
    w.key("peak_power_w");
    w.value_f64(s.peak_power_w);
    w.key("average_power_w");
    w.value_f64(s.average_power_w);
    w.key("price_source");
    w.value_string(s.price_source);
    if (s.energy_estimated) {
      w.key("energy_estimated");
      w.value_bool(true);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).finish();
}

SessionHistory load_session_history(const std::filesystem::path& data_dir) {
  SessionHistory h;
  // Set before anything can fail, so a history that starts empty still knows where the next write
  // goes.
  h.path = data_dir / kSessionsFileName;
  struct stat st;
  // The size is tested before reading, which keeps an oversized file out of memory. A file of
  // exactly 1048576 bytes is still read.
  if (::stat(h.path->c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxHistoryFileBytes) {
    return h;
  }
  auto bytes = persistence::read_file_bytes(*h.path);
  if (!bytes || !is_valid_utf8(*bytes)) return h;
  auto parsed = parse_session_history(*bytes);
  if (!parsed || parsed->schema_version != kSessionHistorySchema) return h;
  for (auto& rec : parsed->sessions) {
    // An invalid record costs only itself, whereas a parse error or another schema above costs the
    // whole list. The limits on age and count are not applied here but at the next added session.
    if (rec.is_valid()) h.sessions.push_back(std::move(rec));
  }
  sort_by_end(h.sessions);
  return h;
}

bool add_completed_session(SessionHistory& h, CompletedSessionRecord record, ports::UtcTime now) {
  if (!record.is_valid()) return false;
  // Taken before the new record goes in. Otherwise a record stamped by a clock that had jumped
  // ahead would move the age reference with it and the older sessions would be erased.
  std::optional<ports::UtcTime> newest_kept;
  for (const auto& s : h.sessions) {
    if (!newest_kept || s.end_time > *newest_kept) newest_kept = s.end_time;
  }
  auto same =
      std::find_if(h.sessions.begin(), h.sessions.end(), [&](const auto& s) { return s.id == record.id; });
  if (same != h.sessions.end()) {
    // An identical repeat returns before any change, which spares record_completed_session a
    // rewrite of the file.
    if (*same == record) return false;
    *same = std::move(record);
  } else {
    h.sessions.push_back(std::move(record));
  }
  // Needed after a replacement as well, since the new version may have another end time. The count
  // limit below relies on this order.
  if (h.sessions.size() >= 2) sort_by_end(h.sessions);

  auto reference = age_reference(now, newest_kept);
  // Guards the subtraction against running below the earliest representable time; for so early a
  // reference the age limit is skipped.
  if (reference >= ports::UtcTime::min() + kMaxSessionAge) {
    auto cutoff = reference - kMaxSessionAge;
    // With the reference at day 1000 the cutoff is day 600: a session that ended exactly then
    // stays, an earlier one goes.
    std::erase_if(h.sessions, [&](const auto& s) { return s.end_time < cutoff; });
  }
  // The oldest sessions stand at the front, so the surplus is cut there: 401 records lose the
  // first one.
  if (h.sessions.size() > kMaxSessions) {
    h.sessions.erase(h.sessions.begin(),
                     h.sessions.begin() + static_cast<std::ptrdiff_t>(h.sessions.size() - kMaxSessions));
  }
  h.schema_version = kSessionHistorySchema;
  return true;
}

AppResult<void> write_session_history(const SessionHistory& h) {
  if (!h.path) return {};
  auto text = serialize_session_history(h);
  // Returning here leaves the existing file untouched when the text cannot be made.
  if (!text) return Err(text.error());
  return write_private_file(*h.path, *text);
}

void log_history_save_failure(const logging::LogContext& log, const AppError& error) {
  logging::log_warn(log, fmt::format("Unable to save completed session history: {}", error));
}

// After a failed write the list is ahead of the file. The next write that succeeds catches up,
// because the whole list is written each time.
void record_completed_session(SessionHistory& h, CompletedSessionRecord record, ports::UtcTime now,
                              const logging::LogContext& log) {
  if (!add_completed_session(h, std::move(record), now)) return;
  if (auto written = write_session_history(h); !written) log_history_save_failure(log, written.error());
}

}  // namespace corvane::session
