// The key path of a configuration reader: the keys and sequence positions
// that lead from the document root to a value. Its text form names the
// place of a failure to the operator: "." for the root, keys joined by ".",
// positions in brackets right after what precedes them (web.port,
// schedule.items[2].start_time, [3]).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::config {

class KeyPath {
 public:
  using Segment = std::variant<std::string, std::size_t>;

  KeyPath() = default;

  void push_key(std::string_view key) { segments_.emplace_back(std::string(key)); }
  void push_index(std::size_t index) { segments_.emplace_back(index); }
  void pop() { segments_.pop_back(); }

  bool empty() const { return segments_.empty(); }
  const std::vector<Segment>& segments() const { return segments_; }

  std::string to_string() const;

  friend bool operator==(const KeyPath&, const KeyPath&) = default;

 private:
  std::vector<Segment> segments_;
};

}  // namespace corvane::config
