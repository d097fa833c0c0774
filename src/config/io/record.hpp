// The table-driven record reader and writers of the configuration.
//
// A record (a section, the top-level configuration, a schedule item, a
// charger-integration body) is described once by a RecordSpec: its name, its
// keys in table order with their aliases, types (a Codec per field), whether
// a key is required, which keys are written, and optionally flattened groups
// (records whose keys stand in the same mapping). From that one table come:
//
// - the key matcher (field_from_key);
// - the reader of the mapping form: entries in ascending byte order of the
//   keys; keys outside the table skipped (or refused for a closed record,
//   "unknown field"); a field named twice through an alias refused
//   ("duplicate field"); after the last entry the first absent required key
//   in table order fails ("missing field"), the others keep the value of the
//   record's prototype;
// - the reader of the positional form (a sequence in table order): a short
//   sequence gives later fields their prototype value or, at the first
//   required one, a length error "struct <name> with <N> elements"; elements
//   left over give "fewer elements in array" ("<n> elements in sequence"
//   for a captured value);
// - the YAML writer (keys in table order) and the JSON writer (an object
//   whose keys come out in byte order).
//
// Specs live for the whole program (function-local statics), so codecs may
// refer to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/io/doc_reader.hpp"
#include "config/io/json_doc.hpp"
#include "config/io/yaml_writer.hpp"

namespace corvane::config {

// How one value type is read and written.
template <class M>
struct Codec {
  std::function<ReadResult<M>(DocReader&, const DocValue&)> read;
  std::function<YamlNode(const M&)> to_yaml;
  std::function<nlohmann::json(const M&)> to_json;
};

template <class M>
Codec<M> optional_codec(Codec<typename M::value_type> inner) {
  Codec<M> c;
  c.read = [rd = inner.read](DocReader& r, const DocValue& v) -> ReadResult<M> {
    if (v.is_null()) return M{};
    auto x = rd(r, v);
    if (!x) return Err(std::move(x).error());
    return M{std::move(*x)};
  };
  c.to_yaml = [w = inner.to_yaml](const M& m) { return m ? w(*m) : YamlNode::null(); };
  c.to_json = [w = inner.to_json](const M& m) { return m ? w(*m) : nlohmann::json(nullptr); };
  return c;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The codec of a scalar or list type by the shared scalar rules.
template <class M>
Codec<M> default_codec() {
  Codec<M> c;
  if constexpr (is_optional<M>::value) {
    return optional_codec<M>(default_codec<typename M::value_type>());
  } else if constexpr (std::is_same_v<M, bool>) {
    c.read = read_bool;
    c.to_yaml = [](bool b) { return YamlNode::boolean(b); };
    c.to_json = [](bool b) { return nlohmann::json(b); };
  } else if constexpr (std::is_same_v<M, std::uint8_t> || std::is_same_v<M, std::uint16_t> ||
                       std::is_same_v<M, std::uint32_t> || std::is_same_v<M, std::uint64_t>) {
    if constexpr (std::is_same_v<M, std::uint8_t>) c.read = read_u8;
    if constexpr (std::is_same_v<M, std::uint16_t>) c.read = read_u16;
    if constexpr (std::is_same_v<M, std::uint32_t>) c.read = read_u32;
    if constexpr (std::is_same_v<M, std::uint64_t>) c.read = read_u64;
    c.to_yaml = [](M v) { return YamlNode::integer(static_cast<std::uint64_t>(v)); };
    c.to_json = [](M v) { return nlohmann::json(static_cast<std::uint64_t>(v)); };
  } else if constexpr (std::is_same_v<M, std::int16_t>) {
    c.read = read_i16;
    c.to_yaml = [](M v) { return YamlNode::integer(static_cast<std::int64_t>(v)); };
    c.to_json = [](M v) { return nlohmann::json(static_cast<std::int64_t>(v)); };
  } else if constexpr (std::is_same_v<M, float>) {
    c.read = read_f32;
    c.to_yaml = [](float v) { return YamlNode::f32(v); };
    c.to_json = [](float v) { return json_f32(v); };
  } else if constexpr (std::is_same_v<M, double>) {
    c.read = read_f64;
    c.to_yaml = [](double v) { return YamlNode::f64(v); };
    c.to_json = [](double v) { return json_f64(v); };
  } else if constexpr (std::is_same_v<M, std::string>) {
    c.read = read_string;
    c.to_yaml = [](const std::string& s) { return YamlNode::string(s); };
    c.to_json = [](const std::string& s) { return nlohmann::json(s); };
  } else if constexpr (std::is_same_v<M, std::vector<std::string>> ||
                       std::is_same_v<M, std::vector<std::uint8_t>> ||
                       std::is_same_v<M, std::vector<DocValue>>) {
    using E = typename M::value_type;
    if constexpr (std::is_same_v<E, std::string>) c.read = read_string_list;
    if constexpr (std::is_same_v<E, std::uint8_t>) c.read = read_u8_list;
    if constexpr (std::is_same_v<E, DocValue>) c.read = read_value_list;
    c.to_yaml = [](const M& list) {
      YamlNode n = YamlNode::seq();
      for (const auto& x : list) {
        if constexpr (std::is_same_v<E, std::string>) n.push(YamlNode::string(x));
        if constexpr (std::is_same_v<E, std::uint8_t>)
          n.push(YamlNode::integer(static_cast<std::uint64_t>(x)));
        if constexpr (std::is_same_v<E, DocValue>) n.push(YamlNode::from_doc(x));
      }
      return n;
    };
    c.to_json = [](const M& list) {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& x : list) {
        if constexpr (std::is_same_v<E, DocValue>) {
          a.push_back(doc_to_json(x));
        } else {
          a.push_back(x);
        }
      }
      return a;
    };
  } else {
    static_assert(sizeof(M) == 0, "no default codec for this type");
  }
  return c;
}

// An enumeration written as its name; `names` lists the names by value.
template <class E>
Codec<E> enum_codec(std::span<const std::string_view> names) {
  Codec<E> c;
  c.read = [names](DocReader& r, const DocValue& v) -> ReadResult<E> {
    auto i = read_enum(r, v, names);
    if (!i) return Err(std::move(i).error());
    return static_cast<E>(*i);
  };
  c.to_yaml = [names](E e) { return YamlNode::string(names[static_cast<std::size_t>(e)]); };
  c.to_json = [names](E e) { return nlohmann::json(names[static_cast<std::size_t>(e)]); };
  return c;
}

// One key of a record.
template <class T>
struct FieldSpec {
  std::string_view key;
  std::vector<std::string_view> aliases;  // further keys that fill the field
  bool required = false;
  bool never_written = false;
  std::function<ReadResult<void>(DocReader&, const DocValue&, T&)> read;
  // Sets the value of a field whose element a positional form leaves off,
  // where it differs from the prototype's.
  std::function<void(T&)> absent_from_sequence;
  // Written only when this holds (both written forms); null: always.
  std::function<bool(const T&)> written_when;
  std::function<YamlNode(const T&)> to_yaml;
  std::function<nlohmann::json(const T&)> to_json;

  FieldSpec require() const {
    FieldSpec f = *this;
    f.required = true;
    return f;
  }
  FieldSpec alias(std::string_view other) const {
    FieldSpec f = *this;
    f.aliases.push_back(other);
    return f;
  }
  FieldSpec not_written() const {
    FieldSpec f = *this;
    f.never_written = true;
    return f;
  }
  FieldSpec only_written_when(std::function<bool(const T&)> pred) const {
    FieldSpec f = *this;
    f.written_when = std::move(pred);
    return f;
  }
  FieldSpec when_left_off(std::function<void(T&)> set) const {
    FieldSpec f = *this;
    f.absent_from_sequence = std::move(set);
    return f;
  }

  bool is_written(const T& rec) const { return !never_written && (!written_when || written_when(rec)); }
};

template <class T, class M>
FieldSpec<T> field(std::string_view key, M T::*member, Codec<M> codec = default_codec<M>()) {
  FieldSpec<T> f;
  f.key = key;
  f.read = [member, rd = std::move(codec.read)](DocReader& r, const DocValue& v, T& rec) -> ReadResult<void> {
    auto x = rd(r, v);
    if (!x) return Err(std::move(x).error());
    rec.*member = std::move(*x);
    return {};
  };
  f.to_yaml = [member, w = std::move(codec.to_yaml)](const T& rec) { return w(rec.*member); };
  f.to_json = [member, w = std::move(codec.to_json)](const T& rec) { return w(rec.*member); };
  return f;
}

template <class T>
struct RecordSpec;

// A record whose keys stand flat in the enclosing record's mapping. Its
// entries are collected during the walk and read afterwards as captured
// values; an error names the enclosing record's path and the member's key.
template <class T>
struct GroupSpec {
  std::function<bool(std::string_view)> owns;
  // Takes its own entries out of the collected ones and reads them.
  std::function<ReadResult<void>(DocReader&, std::vector<DocEntry>&, T&)> read;
  std::function<void(YamlNode&, const T&)> to_yaml;
  std::function<void(nlohmann::json&, const T&)> to_json;
};

template <class T>
struct RecordSpec {
  std::string name;                                   // "ModbusConfig"
  std::string custom_name_text;                       // default "struct <name>"
  std::string custom_positional_text;                 // default "struct <name> with <N> elements"
  bool closed = false;                                // refuse keys outside the table
  bool positional = true;                             // accept the positional form
  std::function<T()> prototype = [] { return T{}; };  // values of absent keys
  std::vector<FieldSpec<T>> fields;
  std::vector<GroupSpec<T>> groups;

  // The expected text when the value is neither a mapping nor a sequence.
  std::string name_text() const { return custom_name_text.empty() ? "struct " + name : custom_name_text; }
  // The expected text of the length error of a short positional form.
  std::string positional_text() const {
    if (!custom_positional_text.empty()) return custom_positional_text;
    return fmt::format("struct {} with {} element{}", name, fields.size(), fields.size() == 1 ? "" : "s");
  }
  // The main keys in table order.
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const auto& f : fields) out.push_back(f.key);
    return out;
  }
  // The field index of a key or alias; fields.size() for any other text.
  std::size_t field_from_key(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return i;
      for (auto a : fields[i].aliases) {
        if (a == key) return i;
      }
    }
    return fields.size();
  }
};

namespace detail {

inline std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

template <class T>
ReadResult<void> missing_required(DocReader& r, const RecordSpec<T>& spec, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!seen[i] && spec.fields[i].required) return Err(r.missing_field(spec.fields[i].key));
  }
  return {};
}

template <class T>
ReadResult<T> read_keyed(DocReader& r, const DocValue::Map& map, const RecordSpec<T>& spec) {
  T rec = spec.prototype();
  const std::size_t n = spec.fields.size();
  std::vector<bool> seen(n, false);
  std::vector<DocEntry> collected;
  for (const DocEntry* e : r.entries_in_order(map)) {
    std::size_t idx = spec.field_from_key(e->key);
    if (idx == n) {
      bool grouped = false;
      for (const auto& g : spec.groups) {
        if (g.owns(e->key)) {
          collected.push_back(*e);
          grouped = true;
          break;
        }
      }
      if (!grouped && spec.closed) {
        auto step = r.enter_key(e->key);
        return Err(r.unknown_field(e->key, spec.keys()));
      }
      continue;
    }
    if (seen[idx]) return Err(r.duplicate_field(spec.fields[idx].key));
    {
      auto step = r.enter_key(e->key);
      if (auto res = spec.fields[idx].read(r, e->value, rec); !res) return Err(std::move(res).error());
    }
    seen[idx] = true;
  }
  for (const auto& g : spec.groups) {
    if (auto res = g.read(r, collected, rec); !res) return Err(std::move(res).error());
  }
  if (auto res = missing_required(r, spec, seen); !res) return Err(std::move(res).error());
  return rec;
}

template <class T>
ReadResult<T> read_positional(DocReader& r, const DocValue::Seq& seq, const RecordSpec<T>& spec) {
  T rec = spec.prototype();
  const std::size_t n = spec.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = spec.fields[i];
    if (i < seq.size()) {
      auto step = r.enter_index(i);
      if (auto res = f.read(r, seq[i], rec); !res) return Err(std::move(res).error());
    } else if (f.required) {
      return Err(r.error(invalid_length_message(i, spec.positional_text())));
    } else if (f.absent_from_sequence) {
      f.absent_from_sequence(rec);
    }
  }
  if (seq.size() > n) {
    return Err(r.error(invalid_length_message(
        seq.size(), r.captured() ? elements_in_sequence(n) : "fewer elements in array")));
  }
  return rec;
}

}  // namespace detail

// Reads a record in the mapping or the positional form.
template <class T>
ReadResult<T> read_record(DocReader& r, const DocValue& v, const RecordSpec<T>& spec) {
  if (v.is_map()) return detail::read_keyed(r, v.as_map(), spec);
  if (v.is_seq() && spec.positional) return detail::read_positional(r, v.as_seq(), spec);
  return Err(r.invalid_type(v, spec.name_text()));
}

// A record read on its own, from a document of "config.yaml" or an upload
// (errors without a key path) or from a JSON value (the key path from `path`
// on).
template <class T>
ReadResult<T> read_record_yaml(const DocValue& v, const RecordSpec<T>& spec) {
  DocReader r(/*track_paths=*/false);
  return read_record(r, v, spec);
}

// How one field of a mapping read by read_each_field came out.
enum class FieldTaken : std::uint8_t { Absent, Read, Unreadable };

// Reads each entry of a mapping on its own into `rec`, which holds the
// values of the fields left out: a field whose entry does not read keeps
// its value there and takes no other field with it. Gives how each field
// came out, in table order. Keys outside the table are skipped, and of a
// field named twice (through an alias) the first entry counts.
template <class T>
std::vector<FieldTaken> read_each_field(const DocValue::Map& map, const RecordSpec<T>& spec, T& rec) {
  DocReader r(/*track_paths=*/false);
  const std::size_t n = spec.fields.size();
  std::vector<FieldTaken> taken(n, FieldTaken::Absent);
  for (const DocEntry* e : r.entries_in_order(map)) {
    const std::size_t idx = spec.field_from_key(e->key);
    if (idx == n || taken[idx] != FieldTaken::Absent) continue;
    T trial = rec;
    if (spec.fields[idx].read(r, e->value, trial)) {
      rec = std::move(trial);
      taken[idx] = FieldTaken::Read;
    } else {
      taken[idx] = FieldTaken::Unreadable;
    }
  }
  return taken;
}

template <class T>
ReadResult<T> read_record_json(const DocValue& v, KeyPath path, const RecordSpec<T>& spec) {
  DocReader r(/*track_paths=*/true, std::move(path));
  return read_record(r, v, spec);
}

// Appends the record's written keys, in table order, to a YAML mapping.
template <class T>
void record_yaml_entries(YamlNode& map, const T& rec, const RecordSpec<T>& spec) {
  for (const auto& f : spec.fields) {
    if (f.is_written(rec)) map.add(f.key, f.to_yaml(rec));
  }
  for (const auto& g : spec.groups) g.to_yaml(map, rec);
}

template <class T>
YamlNode record_to_yaml(const T& rec, const RecordSpec<T>& spec) {
  YamlNode map = YamlNode::map();
  record_yaml_entries(map, rec, spec);
  return map;
}

// Inserts the record's written keys into a JSON object.
template <class T>
void record_json_entries(nlohmann::json& obj, const T& rec, const RecordSpec<T>& spec) {
  for (const auto& f : spec.fields) {
    if (f.is_written(rec)) obj[std::string(f.key)] = f.to_json(rec);
  }
  for (const auto& g : spec.groups) g.to_json(obj, rec);
}

template <class T>
nlohmann::json record_to_json(const T& rec, const RecordSpec<T>& spec) {
  nlohmann::json obj = nlohmann::json::object();
  record_json_entries(obj, rec, spec);
  return obj;
}

// A nested record as a field type. The table must outlive the codec.
template <class T>
Codec<T> record_codec(const RecordSpec<T>& spec) {
  Codec<T> c;
  c.read = [&spec](DocReader& r, const DocValue& v) { return read_record(r, v, spec); };
  c.to_yaml = [&spec](const T& rec) { return record_to_yaml(rec, spec); };
  c.to_json = [&spec](const T& rec) { return record_to_json(rec, spec); };
  return c;
}

// A list of nested records.
template <class T>
Codec<std::vector<T>> record_list_codec(const RecordSpec<T>& spec) {
  Codec<std::vector<T>> c;
  c.read = [&spec](DocReader& r, const DocValue& v) -> ReadResult<std::vector<T>> {
    if (!v.is_seq()) return Err(r.invalid_type(v, kExpectSeq));
    std::vector<T> out;
    const auto& seq = v.as_seq();
    for (std::size_t i = 0; i < seq.size(); ++i) {
      auto step = r.enter_index(i);
      auto item = read_record(r, seq[i], spec);
      if (!item) return Err(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  };
  c.to_yaml = [&spec](const std::vector<T>& list) {
    YamlNode n = YamlNode::seq();
    for (const auto& x : list) n.push(record_to_yaml(x, spec));
    return n;
  };
  c.to_json = [&spec](const std::vector<T>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& x : list) a.push_back(record_to_json(x, spec));
    return a;
  };
  return c;
}

// A sub-record held in `member` whose keys stand flat in the enclosing
// mapping (no positional form of its own).
template <class T, class S>
GroupSpec<T> flatten(S T::*member, const RecordSpec<S>& spec) {
  GroupSpec<T> g;
  g.owns = [&spec](std::string_view key) { return spec.field_from_key(key) < spec.fields.size(); };
  g.read = [member, &spec](DocReader& r, std::vector<DocEntry>& entries, T& rec) -> ReadResult<void> {
    S sub = spec.prototype();
    std::vector<bool> seen(spec.fields.size(), false);
    for (auto it = entries.begin(); it != entries.end();) {
      std::size_t idx = spec.field_from_key(it->key);
      if (idx == spec.fields.size()) {
        ++it;
        continue;
      }
      if (seen[idx]) return Err(r.duplicate_field(spec.fields[idx].key));
      {
        // The key names the failing member; what lies below it is read as
        // a captured value.
        auto step = r.enter_key(it->key);
        auto captured = r.captured_scope();
        if (auto res = spec.fields[idx].read(r, it->value, sub); !res) return Err(std::move(res).error());
      }
      seen[idx] = true;
      it = entries.erase(it);
    }
    auto captured = r.captured_scope();
    if (auto res = detail::missing_required(r, spec, seen); !res) return Err(std::move(res).error());
    rec.*member = std::move(sub);
    return {};
  };
  g.to_yaml = [member, &spec](YamlNode& map, const T& rec) { record_yaml_entries(map, rec.*member, spec); };
  g.to_json = [member, &spec](nlohmann::json& obj, const T& rec) {
    record_json_entries(obj, rec.*member, spec);
  };
  return g;
}

}  // namespace corvane::config
