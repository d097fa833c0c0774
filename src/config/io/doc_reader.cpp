/*
 * Turns nodes of a document tree into typed values, or into a ReadError that tells where and why a
 * node was refused. The readers share one DocReader, whose current place grows when a Step is
 * opened on a child and shrinks when that Step dies. An error must therefore be built while the
 * Steps leading to its node are alive. The list and enumeration readers stop at the first refusal
 * and pass it up unchanged.
 */
#include "config/io/doc_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::config {

namespace {

std::vector<std::string> name_list(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace

// The other error builders end here. The key path stands still inside captured values while the
// place keeps growing, so the two can differ: with capture begun at `evcs`, a fault in its key `a`
// has the path `evcs` and the place `evcs.a`. A fault that brings its own place keeps it.
ReadError DocReader::with_fault(std::string message, ReadFault fault) const {
  ReadError e;
  e.message = std::move(message);
  if (track_) e.path = path_;
  if (fault.at.empty()) fault.at = place_;
  e.fault = std::move(fault);
  return e;
}

ReadError DocReader::error(std::string message) const {
  return with_fault(std::move(message), ReadFault{});
}

ReadError DocReader::invalid_type(const DocValue& found, std::string_view expected) const {
  ReadFault f{.kind = ReadFault::Kind::Value, .accepts = accepts_in_words(expected)};
  if (!names_secret(place_)) f.found = owner_value_text(found);
  return with_fault(value_invalid_type(found, expected), std::move(f));
}

ReadError DocReader::invalid_value(const DocValue& found, std::string_view expected) const {
  ReadFault f{.kind = ReadFault::Kind::Value, .accepts = accepts_in_words(expected)};
  if (!names_secret(place_)) f.found = owner_value_text(found);
  return with_fault(invalid_value_message(found_text(found), expected), std::move(f));
}

ReadError DocReader::unknown_variant(const DocValue& found, std::string_view name,
                                     std::span<const std::string_view> names) const {
  ReadFault f{.kind = ReadFault::Kind::Name, .found = owner_value_text(found), .names = name_list(names)};
  return with_fault(unknown_variant_message(name, names), std::move(f));
}

ReadError DocReader::not_a_name(std::string message, const DocValue& found,
                                std::span<const std::string_view> names) const {
  ReadFault f{.kind = ReadFault::Kind::Name, .found = owner_value_text(found), .names = name_list(names)};
  return with_fault(std::move(message), std::move(f));
}

ReadError DocReader::missing_field(std::string_view key) const {
  // The absent key has no value to enter, so its place is made on a copy: a key `b` missing under
  // `a` is reported at `a.b`, while place_ stays at `a`.
  ReadFault f{.kind = ReadFault::Kind::Missing, .at = place_};
  f.at.push_key(key);
  return with_fault(missing_field_message(key), std::move(f));
}

ReadError DocReader::duplicate_field(std::string_view key) const {
  ReadFault f{.kind = ReadFault::Kind::Twice, .at = place_};
  f.at.push_key(key);
  return with_fault(duplicate_field_message(key), std::move(f));
}

ReadError DocReader::unknown_field(std::string_view key, std::span<const std::string_view> keys) const {
  // The reader stands on the key already (its value is what is refused).
  ReadFault f{.kind = ReadFault::Kind::Unexpected, .names = name_list(keys)};
  return with_fault(unknown_field_message(key, keys), std::move(f));
}

DocReader::Step DocReader::enter_key(std::string_view key) {
  place_.push_key(key);
  // The answer is stored in the Step, so its destructor pops path_ exactly when this call pushed
  // to it, even if captured_ has changed by then.
  const bool tracked = track_ && !captured_;
  if (tracked) path_.push_key(key);
  return Step(this, tracked);
}

DocReader::Step DocReader::enter_index(std::size_t index) {
  place_.push_index(index);
  const bool tracked = track_ && !captured_;
  if (tracked) path_.push_index(index);
  return Step(this, tracked);
}

std::vector<const DocEntry*> DocReader::entries_in_order(const DocValue::Map& map) const {
  std::vector<const DocEntry*> out;
  out.reserve(map.size());
  for (const auto& e : map) out.push_back(&e);
  if (!captured_ && !keep_order_) {
    // Being stable, the sort keeps repeated keys in source order. The result points into `map`,
    // which must outlive it unchanged.
    std::stable_sort(out.begin(), out.end(),
                     [](const DocEntry* a, const DocEntry* b) { return a->key < b->key; });
  }
  return out;
}

namespace {

// For u8, 255 passes and 300 is an invalid value. The constructors of DocValue keep I64 for
// negative numbers, so that kind is refused without looking at the number.
template <class T>
ReadResult<T> read_unsigned(DocReader& r, const DocValue& v, std::string_view expected) {
  if (v.kind() == DocValue::Kind::U64) {
    if (v.as_u64() > std::numeric_limits<T>::max()) return Err(r.invalid_value(v, expected));
    return static_cast<T>(v.as_u64());
  }
  if (v.kind() == DocValue::Kind::I64) return Err(r.invalid_value(v, expected));
  return Err(r.invalid_type(v, expected));
}

}  // namespace

ReadResult<bool> read_bool(DocReader& r, const DocValue& v) {
  if (!v.is_bool()) return Err(r.invalid_type(v, kExpectBool));
  return v.as_bool();
}

ReadResult<std::uint8_t> read_u8(DocReader& r, const DocValue& v) {
  return read_unsigned<std::uint8_t>(r, v, kExpectU8);
}
ReadResult<std::uint16_t> read_u16(DocReader& r, const DocValue& v) {
  return read_unsigned<std::uint16_t>(r, v, kExpectU16);
}
ReadResult<std::uint32_t> read_u32(DocReader& r, const DocValue& v) {
  return read_unsigned<std::uint32_t>(r, v, kExpectU32);
}
ReadResult<std::uint64_t> read_u64(DocReader& r, const DocValue& v) {
  return read_unsigned<std::uint64_t>(r, v, kExpectU64);
}

ReadResult<std::int16_t> read_i16(DocReader& r, const DocValue& v) {
  if (v.kind() == DocValue::Kind::U64) {
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int16_t>::max())) {
      return Err(r.invalid_value(v, kExpectI16));
    }
    return static_cast<std::int16_t>(v.as_u64());
  }
  if (v.kind() == DocValue::Kind::I64) {
    // Only the lower bound needs a test, because an I64 node is negative: -32768 passes, -32769 is
    // refused.
    if (v.as_i64() < std::numeric_limits<std::int16_t>::min()) return Err(r.invalid_value(v, kExpectI16));
    return static_cast<std::int16_t>(v.as_i64());
  }
  return Err(r.invalid_type(v, kExpectI16));
}

ReadResult<float> read_f32(DocReader& r, const DocValue& v) {
  switch (v.kind()) {
    case DocValue::Kind::U64:
      // Integers need no range test: the largest 64-bit one, about 1.8e19, is far below the float
      // limit of about 3.4e38. Precision can still go, as 16777217 becomes 16777216.
      return static_cast<float>(v.as_u64());
    case DocValue::Kind::I64:
      return static_cast<float>(v.as_i64());
    case DocValue::Kind::F64: {
      double d = v.as_f64();
      // A finite value that would round to an infinity is refused: stored,
      // it would be written back as .inf and no longer read.
      constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway past the largest float
      // The test is >= because the halfway value itself rounds to infinity under ties-to-even.
      // Infinities and NaN in the source skip it and are kept.
      if (std::isfinite(d) && std::fabs(d) >= kRoundsToInfinity) return Err(r.invalid_value(v, kExpectF32));
      return static_cast<float>(d);
    }
    default:
      return Err(r.invalid_type(v, kExpectF32));
  }
}

ReadResult<double> read_f64(DocReader& r, const DocValue& v) {
  if (!v.is_number()) return Err(r.invalid_type(v, kExpectF64));
  return v.number_as_f64();
}

ReadResult<std::string> read_string(DocReader& r, const DocValue& v) {
  if (!v.is_string()) return Err(r.invalid_type(v, kExpectString));
  return v.as_string();
}

namespace {

template <class T, class F>
ReadResult<std::vector<T>> read_list(DocReader& r, const DocValue& v, F read_one) {
  if (!v.is_seq()) return Err(r.invalid_type(v, kExpectSeq));
  std::vector<T> out;
  const auto& seq = v.as_seq();
  out.reserve(seq.size());
  for (std::size_t i = 0; i < seq.size(); ++i) {
    // Named, so that it lives until the element is read and an error inside carries position i; a
    // temporary would pop at once.
    auto step = r.enter_index(i);
    auto item = read_one(r, seq[i]);
    if (!item) return Err(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

ReadResult<std::vector<std::string>> read_string_list(DocReader& r, const DocValue& v) {
  return read_list<std::string>(r, v, read_string);
}

ReadResult<std::vector<std::uint8_t>> read_u8_list(DocReader& r, const DocValue& v) {
  return read_list<std::uint8_t>(r, v, read_u8);
}

ReadResult<std::vector<DocValue>> read_value_list(DocReader& r, const DocValue& v) {
  if (!v.is_seq()) return Err(r.invalid_type(v, kExpectSeq));
  return v.as_seq();
}

// Both forms end in the same lookup: with the names `off` and `on`, the text `on` and the mapping
// `on: null` both give 1. The order of `names` therefore has to match what the caller does with
// the index.
ReadResult<std::size_t> read_enum(DocReader& r, const DocValue& v, std::span<const std::string_view> names) {
  auto index_of = [&](const std::string& name) -> ReadResult<std::size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return Err(r.unknown_variant(DocValue(name), name, names));
    return static_cast<std::size_t>(it - names.begin());
  };
  if (v.is_string()) return index_of(v.as_string());
  if (v.is_map()) {
    const auto& m = v.as_map();
    if (m.size() != 1) return Err(r.not_a_name(invalid_value_message("map", "map with a single key"), v, names));
    // The name is looked up before the content, so an unknown name is reported first, and at the
    // mapping's own place.
    auto index = index_of(m[0].key);
    if (!index) return index;
    const DocValue& content = m[0].value;
    bool unit = content.is_null() || (r.captured() && content.is_map() && content.as_map().empty());
    if (!unit) {
      // Entering the key puts the error on the content: `on: 5` under `mode` is reported at
      // `mode.on`.
      auto step = r.enter_key(m[0].key);
      return Err(r.invalid_type(content, "unit"));
    }
    return index;
  }
  return Err(r.not_a_name(value_invalid_type(v, "string or map"), v, names));
}

}  // namespace corvane::config
