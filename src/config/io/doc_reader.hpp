// The shared reading rules of the configuration readers: the reading
// context (key path, captured values) and one reader per scalar type, for
// lists and for enumerations.
//
// Three roads read the same trees with the same rules:
// - the YAML road (a document from "config.yaml" or an upload): no key path;
// - the JSON road (the body of a configuration save): the key path of the
//   deepest point reached is recorded in the error;
// - captured values: parts of a record that are read only after the record
//   has been walked (the flattened groups of `evcs`, the body of a charger
//   integration). They are read without adding to the key path, their
//   mappings in the order held (not re-sorted), a positional form with
//   elements left over fails with "<n> elements in sequence", and a variant
//   without content also accepts an empty mapping as its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"

namespace corvane::config {

class DocReader {
 public:
  // `track_paths` for the JSON road; `start` is the path built so far.
  explicit DocReader(bool track_paths, KeyPath start = {})
      : track_(track_paths), path_(std::move(start)), place_(path_) {}

  bool tracking() const { return track_; }
  bool captured() const { return captured_; }

  // Visit mapping entries in the order held rather than in byte order of the
  // keys: for trees built from JSON text, whose readers take the members in
  // the order of the text.
  void set_keep_entry_order(bool keep) { keep_order_ = keep; }
  const KeyPath& path() const { return path_; }

  // An error at the current point, with its ReadFault (of the kind Unknown
  // for a bare message).
  ReadError error(std::string message) const;
  ReadError invalid_type(const DocValue& found, std::string_view expected) const;
  ReadError invalid_value(const DocValue& found, std::string_view expected) const;
  ReadError unknown_variant(const DocValue& found, std::string_view name,
                            std::span<const std::string_view> names) const;
  // Something other than one name where a name is taken (a number, a
  // mapping of two names), with the reader's `message`.
  ReadError not_a_name(std::string message, const DocValue& found,
                       std::span<const std::string_view> names) const;
  ReadError missing_field(std::string_view key) const;
  ReadError duplicate_field(std::string_view key) const;
  ReadError unknown_field(std::string_view key, std::span<const std::string_view> keys) const;

  // Enters the value of a mapping entry or a sequence element for as long as
  // the guard lives. The key path grows only with tracking and outside
  // captured values; the place of a ReadFault always.
  class Step {
   public:
    ~Step() {
      if (tracked_) r_->path_.pop();
      r_->place_.pop();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    friend class DocReader;
    Step(DocReader* r, bool tracked) : r_(r), tracked_(tracked) {}
    DocReader* r_;
    bool tracked_;
  };
  [[nodiscard]] Step enter_key(std::string_view key);
  [[nodiscard]] Step enter_index(std::size_t index);

  // Reads captured values for as long as the guard lives.
  class CapturedScope {
   public:
    ~CapturedScope() { r_.captured_ = was_; }
    CapturedScope(const CapturedScope&) = delete;
    CapturedScope& operator=(const CapturedScope&) = delete;

   private:
    friend class DocReader;
    explicit CapturedScope(DocReader& r) : r_(r), was_(r.captured_) { r.captured_ = true; }
    DocReader& r_;
    bool was_;
  };
  [[nodiscard]] CapturedScope captured_scope() { return CapturedScope(*this); }

  // The entries of a mapping in reading order: ascending byte order of the
  // keys (stable), or the order held when reading a captured value or when
  // keeping the entry order.
  std::vector<const DocEntry*> entries_in_order(const DocValue::Map& map) const;

 private:
  ReadError with_fault(std::string message, ReadFault fault) const;

  bool track_;
  bool captured_ = false;
  bool keep_order_ = false;
  KeyPath path_;
  KeyPath place_;  // the whole place, for ReadFault
};

// Expected texts of the scalar types.
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI16 = "i16";
inline constexpr std::string_view kExpectF32 = "f32";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSeq = "a sequence";

// Scalars. A boolean takes a boolean only; an integer type an integer in
// its range (other integers: invalid value; floats, even whole ones, and
// other kinds: invalid type); a float type any number (an integer becomes
// the nearest value of the width; a 64-bit value beyond the 32-bit range is
// refused for f32 rather than turned into an infinity); a text a text only.
ReadResult<bool> read_bool(DocReader& r, const DocValue& v);
ReadResult<std::uint8_t> read_u8(DocReader& r, const DocValue& v);
ReadResult<std::uint16_t> read_u16(DocReader& r, const DocValue& v);
ReadResult<std::uint32_t> read_u32(DocReader& r, const DocValue& v);
ReadResult<std::uint64_t> read_u64(DocReader& r, const DocValue& v);
ReadResult<std::int16_t> read_i16(DocReader& r, const DocValue& v);
ReadResult<float> read_f32(DocReader& r, const DocValue& v);
ReadResult<double> read_f64(DocReader& r, const DocValue& v);
ReadResult<std::string> read_string(DocReader& r, const DocValue& v);

// Lists: a sequence only ("a sequence"); elements read in order, each at its
// position on the key path.
ReadResult<std::vector<std::string>> read_string_list(DocReader& r, const DocValue& v);
ReadResult<std::vector<std::uint8_t>> read_u8_list(DocReader& r, const DocValue& v);
// Elements of any kind, copied unchanged.
ReadResult<std::vector<DocValue>> read_value_list(DocReader& r, const DocValue& v);

// An enumeration value: a text naming the variant, or a mapping with exactly
// one entry whose key names it and whose value is null (for a captured value
// also an empty mapping). Gives the variant's index in `names`.
ReadResult<std::size_t> read_enum(DocReader& r, const DocValue& v, std::span<const std::string_view> names);

}  // namespace corvane::config
