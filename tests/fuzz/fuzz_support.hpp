// Helpers shared by the fuzz targets: a clock that stands still, a view of
// the input as text, and a file whose content is the input, for readers that
// take a path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ports/clock.hpp"

namespace corvane::fuzz {

class FixedClock final : public ports::Clock {
 public:
  ports::UtcTime now_utc() const override { return ports::UtcTime(std::chrono::seconds(1'780'000'000)); }
  ports::MonoTime now_monotonic() const override { return ports::MonoTime(std::chrono::hours(1000)); }
  double unix_seconds() const override { return 1'780'000'000.0; }
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits the input at the first occurrence of `sep`: (before, after); all
// of it is `before` when `sep` does not occur.
inline std::pair<std::string_view, std::string_view> split_at(std::string_view text, std::string_view sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + sep.size())};
}

// A private directory for the whole run (removed at exit), for readers
// that take a path.
const std::filesystem::path& scratch_dir();

// Writes `bytes` to `name` inside scratch_dir() (replacing it) and returns
// its path.
std::filesystem::path write_scratch_file(std::string_view name, std::string_view bytes);

}  // namespace corvane::fuzz
