/*
 * Turns the schedule items or the whole configuration into a short hexadecimal fingerprint, and
 * reads the fingerprint that a request header names. For the schedule, the items go through a
 * compact JSON writer in a fixed key order and the text is hashed; for the configuration, a copy
 * with its secrets blanked becomes JSON and is hashed. Both keep the first 16 hexadecimal
 * characters of the SHA-256 digest, the form expected_revision's result is meant to be compared
 * with.
 */
#include "config/io/revisions.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "config/effective.hpp"
#include "config/model.hpp"
#include "core/ascii_text.hpp"
#include "core/digest.hpp"
#include "core/float_text.hpp"
#include "core/json_writer.hpp"

namespace corvane::config {

namespace {

// A number of the revision text; absent or not finite is null.
template <class F>
void put_revision_number(JsonWriter& w, std::string_view key, std::optional<F> value) {
  w.key(key);
  if (value && std::isfinite(*value)) {
    w.value_number_text(revision_number_text(*value));
  } else {
    w.value_null();
  }
}

void put_string(JsonWriter& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.value_string(text);
}

void write_item(JsonWriter& w, const ScheduleItem& item) {
  // The order of these calls is part of the fingerprint: swapping two entries or renaming a key
  // changes the revision of a schedule that has items.
  w.begin_object();
  w.key("active");
  w.value_bool(item.active);
  w.key("days");
  w.begin_array();
  for (std::uint8_t day : item.days) w.value_uint(day);
  w.end_array();
  put_string(w, "start_time", item.start_time);
  put_string(w, "end_time", item.end_time);
  put_revision_number(w, "max_current", item.max_current);
  put_revision_number(w, "max_price_per_kwh", item.max_price_per_kwh);
  put_revision_number(w, "min_battery_soc", item.min_battery_soc);
  w.key("enabled");
  w.value_uint(item.enabled);
  w.key("days_mask");
  w.value_uint(item.days_mask);
  put_string(w, "start", item.start);
  put_string(w, "end", item.end);
  w.end_object();
}

bool is_visible_ascii(char ch) {
  return ch == '\t' || (ch >= 0x20 && ch <= 0x7E);
}

}  // namespace

std::string revision_number_text(double value) {
  // A double of 1e-5 still comes out plain and 1e-6 takes the exponent form; the float overload
  // below keeps 1e-6 plain too.
  return float_number_form(shortest_digits(value), -5, 15, ExponentSign::always);
}

std::string revision_number_text(float value) {
  return float_number_form(shortest_digits(value), -6, 12, ExponentSign::always);
}

std::string schedule_revision_text(std::span<const ScheduleItem> items) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& item : items) write_item(w, item);
  w.end_array();
  w.end_object();
  return std::move(w).digest_text();
}

std::string schedule_revision(std::span<const ScheduleItem> items) {
  // The first 8 bytes of the digest.
  return sha256_hex(schedule_revision_text(items)).substr(0, 16);
}

std::string config_revision(const Config& config) {
  // blank_secrets changes its argument in place, so it gets a copy and the caller's configuration
  // keeps its secrets.
  Config shown = config;
  blank_secrets(shown);
  auto json = shown.to_json_value();
  // A configuration the JSON writer cannot write is one no page read: its
  // revision matches none a page holds.
  if (!json) return std::string(16, '-');
  return sha256_hex(json->dump()).substr(0, 16);
}

std::optional<std::string> expected_revision(std::optional<std::string_view> header_value) {
  if (!header_value) return std::nullopt;
  std::string_view v = *header_value;
  // The check runs before the trimming, so a line break at either end gives U+FFFD, while a header
  // of one tab passes and ends as no check.
  for (char ch : v) {
    if (!is_visible_ascii(ch)) return std::string("\xEF\xBF\xBD");
  }
  v = trim_http_blanks(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace corvane::config
