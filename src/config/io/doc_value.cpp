/*
 * Lookup, edits and comparison on the document tree, and the search for repeated keys. A mapping
 * is a plain vector searched from the front, so lookups take linear time, and edits leave the
 * other entries in their order.
 */
#include "config/io/doc_value.hpp"

#include <algorithm>
#include <cassert>

namespace corvane::config {

double DocValue::number_as_f64() const {
  switch (kind()) {
    case Kind::U64:
      return static_cast<double>(as_u64());
    case Kind::I64:
      return static_cast<double>(as_i64());
    case Kind::F64:
      return as_f64();
    default:
      assert(false && "not a number");
      return 0.0;
  }
}

const DocValue* DocValue::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& e : as_map()) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

DocValue* DocValue::find(std::string_view key) {
  // Casting const away is sound here, since this overload runs on a non-const object.
  return const_cast<DocValue*>(static_cast<const DocValue*>(this)->find(key));
}

void DocValue::set(std::string_view key, DocValue value) {
  assert(is_map());
  if (DocValue* v = find(key)) {
    *v = std::move(value);
    return;
  }
  as_map().push_back(DocEntry{std::string(key), std::move(value)});
}

bool DocValue::erase(std::string_view key) {
  if (!is_map()) return false;
  auto& m = as_map();
  auto it = std::remove_if(m.begin(), m.end(), [&](const DocEntry& e) { return e.key == key; });
  bool found = it != m.end();
  m.erase(it, m.end());
  return found;
}

bool operator==(const DocValue& a, const DocValue& b) {
  // Kind counts as well as value: unsigned 1 differs from 1.0, and mappings with the same entries
  // in another order differ.
  return a.v_ == b.v_;
}

const std::string* find_repeated_key(const DocValue& value) {
  if (value.is_seq()) {
    for (const auto& v : value.as_seq()) {
      if (const auto* k = find_repeated_key(v)) return k;
    }
  } else if (value.is_map()) {
    const auto& m = value.as_map();
    std::vector<const std::string*> keys;
    keys.reserve(m.size());
    for (const auto& e : m) keys.push_back(&e.key);
    // Sorting pointers brings equal keys side by side without touching the tree: b, a, b becomes
    // a, b, b. The result points into `value`, whose own keys are checked before those of its
    // children.
    std::stable_sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (*keys[i] == *keys[i - 1]) return keys[i];
    }
    for (const auto& e : m) {
      if (const auto* k = find_repeated_key(e.value)) return k;
    }
  }
  return nullptr;
}

}  // namespace corvane::config
