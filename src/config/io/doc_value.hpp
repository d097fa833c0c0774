// The configuration document tree: what "config.yaml", an uploaded file and
// the JSON body of a configuration save are parsed into, and what every
// configuration reader walks.
//
// A mapping keeps its entries in the order of the source and may hold a key
// more than once, so that a reader of the source can refuse repeated keys
// (the YAML reader does). The record readers visit a mapping's entries in
// ascending byte order of the keys, whatever order they are held in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::config {

struct DocEntry;

class DocValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };

  using Seq = std::vector<DocValue>;
  using Map = std::vector<DocEntry>;

  // Defined below, once DocEntry is complete (clang needs it there).
  DocValue();
  DocValue(std::nullptr_t);
  DocValue(bool b);
  // Integers: non-negative ones are held unsigned, negative ones signed.
  DocValue(std::uint64_t u);
  DocValue(std::int64_t i);
  DocValue(int i);
  DocValue(double d);
  DocValue(std::string s);
  DocValue(std::string_view s);
  DocValue(const char* s);
  DocValue(Seq s);
  DocValue(Map m);

  static DocValue seq();
  static DocValue map();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_integer() const { return kind() == Kind::U64 || kind() == Kind::I64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_seq() const { return kind() == Kind::Seq; }
  bool is_map() const { return kind() == Kind::Map; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Seq& as_seq() const { return std::get<Seq>(v_); }
  Seq& as_seq() { return std::get<Seq>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  // Any number as a 64-bit float (integers rounded to the nearest value).
  double number_as_f64() const;

  // Mapping helpers for the document-level steps (checks and migrations).
  // They look at the first entry with the key; on a non-mapping they find
  // nothing and change nothing.
  const DocValue* find(std::string_view key) const;
  DocValue* find(std::string_view key);
  // Replaces the value of the first entry with the key, or appends an entry.
  // The value must be a mapping.
  void set(std::string_view key, DocValue value);
  // Removes every entry with the key; true when there was one.
  bool erase(std::string_view key);

  friend bool operator==(const DocValue&, const DocValue&);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Seq, Map> v_;
};

struct DocEntry {
  std::string key;
  DocValue value;

  friend bool operator==(const DocEntry&, const DocEntry&) = default;
};

inline DocValue::DocValue() = default;
inline DocValue::DocValue(std::nullptr_t) {}
inline DocValue::DocValue(bool b) : v_(b) {}
inline DocValue::DocValue(std::uint64_t u) : v_(u) {}
inline DocValue::DocValue(std::int64_t i) {
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}
inline DocValue::DocValue(int i) : DocValue(static_cast<std::int64_t>(i)) {}
inline DocValue::DocValue(double d) : v_(d) {}
inline DocValue::DocValue(std::string s) : v_(std::move(s)) {}
inline DocValue::DocValue(std::string_view s) : v_(std::string(s)) {}
inline DocValue::DocValue(const char* s) : v_(std::string(s)) {}
inline DocValue::DocValue(Seq s) : v_(std::move(s)) {}
inline DocValue::DocValue(Map m) : v_(std::move(m)) {}
inline DocValue DocValue::seq() {
  return DocValue(Seq{});
}
inline DocValue DocValue::map() {
  return DocValue(Map{});
}

// The first key that a mapping anywhere in the tree holds more than once,
// or nullptr when every mapping's keys are distinct.
const std::string* find_repeated_key(const DocValue& value);

}  // namespace corvane::config
