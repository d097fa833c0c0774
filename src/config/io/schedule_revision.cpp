/*
 * Builds the text of a schedule by appending to one string, hashes it into a revision, and reads
 * the revision a request header expects. schedule_revision_text wraps the list, write_item appends
 * each item, and the entry writers append one key with its value; schedule_revision then keeps 16
 * hexadecimal characters of the digest. The entry writers add no commas, so their caller must put
 * one between two entries.
 */
#include "config/io/schedule_revision.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/ascii_text.hpp"
#include "core/digest.hpp"
#include "core/float_text.hpp"
#include "core/text.hpp"

namespace corvane::config {

namespace {

// The key goes in without escaping, so it must hold no quote, backslash or control character.
void write_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void write_string(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

void write_string_entry(std::string& out, std::string_view key, std::string_view text) {
  write_key(out, key);
  write_string(out, text);
}

void write_item(std::string& out, const ScheduleItem& item) {
  out += '{';
  write_key(out, "active");
  out += item.active ? "true" : "false";
  out += ',';
  write_key(out, "days");
  out += '[';
  for (std::size_t i = 0; i < item.days.size(); ++i) {
    if (i > 0) out += ',';
    // std::to_string gives the decimal digits, so days 1 and 3 become [1,3]; appending the number
    // itself would add the character with that code.
    out += std::to_string(item.days[i]);
  }
  out += "],";
  write_string_entry(out, "start_time", item.start_time);
  out += ',';
  write_string_entry(out, "end_time", item.end_time);
  out += ',';
  write_json_opt_f32_entry(out, "max_current", item.max_current);
  out += ',';
  write_json_opt_f64_entry(out, "max_price_per_kwh", item.max_price_per_kwh);
  out += ',';
  write_json_opt_f64_entry(out, "min_battery_soc", item.min_battery_soc);
  out += ',';
  write_json_u8_entry(out, "enabled", item.enabled);
  out += ',';
  write_key(out, "days_mask");
  out += std::to_string(item.days_mask);
  out += ',';
  write_string_entry(out, "start", item.start);
  out += ',';
  write_string_entry(out, "end", item.end);
  out += '}';
}

bool is_visible_ascii(char ch) {
  // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned (they
  // lie above 0x7E).
  return ch == '\t' || (ch >= 0x20 && ch <= 0x7E);
}

}  // namespace

std::string revision_number_text(double value) {
  return float_number_form(shortest_digits(value), -5, 15, ExponentSign::always);
}

std::string revision_number_text(float value) {
  return float_number_form(shortest_digits(value), -6, 12, ExponentSign::always);
}

void write_json_opt_f64_entry(std::string& out, std::string_view key, std::optional<double> value) {
  write_key(out, key);
  // The test for a value comes first, so an absent one is not dereferenced; infinity and NaN,
  // which JSON has no number for, give null as well.
  out += value && std::isfinite(*value) ? revision_number_text(*value) : "null";
}

void write_json_opt_f32_entry(std::string& out, std::string_view key, std::optional<float> value) {
  write_key(out, key);
  out += value && std::isfinite(*value) ? revision_number_text(*value) : "null";
}

void write_json_u8_entry(std::string& out, std::string_view key, std::uint8_t value) {
  write_key(out, key);
  out += std::to_string(value);
}

// An empty schedule gives {"items":[]}, so it has a revision of its own.
std::string schedule_revision_text(std::span<const ScheduleItem> items) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_item(out, items[i]);
  }
  out += "]}";
  return out;
}

std::string schedule_revision(std::span<const ScheduleItem> items) {
  // The first 8 bytes of the digest.
  return sha256_hex(schedule_revision_text(items)).substr(0, 16);
}

std::optional<std::string> expected_schedule_revision(std::optional<std::string_view> header_value) {
  if (!header_value) return std::nullopt;
  std::string_view v = *header_value;
  for (char ch : v) {
    if (!is_visible_ascii(ch)) return std::string("\xEF\xBF\xBD");
  }
  v = trim_http_blanks(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace corvane::config
