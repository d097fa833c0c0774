/*
 * Adds to capped counters, reduces a version text to its first two numbers, and empties the
 * collected metrics when the configuration turns them off.
 */
#include "driver/neighbours.hpp"

#include <limits>
#include <vector>

#include "config/unicode_space.hpp"

namespace corvane::driver {

void ProductMetrics::add_counter(std::map<std::string, std::uint64_t>& counters, std::string_view name,
                                 std::uint64_t amount) {
  auto& value = counters[std::string(name)];
  // Tested by subtraction before adding: an unsigned sum would wrap round to a small number and
  // slip under the cap below.
  const std::uint64_t sum = value > std::numeric_limits<std::uint64_t>::max() - amount
                                ? std::numeric_limits<std::uint64_t>::max()
                                : value + amount;
  value = sum > kMaxCounter ? kMaxCounter : sum;
}

std::string parse_version_family(std::string_view version) {
  version = config::trim_unicode_space(version);
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::vector<std::string_view> parts;
  // A trailing dot leaves an empty last part, so "1.2." is refused below.
  for (;;) {
    auto dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (parts.size() != 2 && parts.size() != 3) return "unknown";
  // The third part is checked although it is dropped: "v1.24.3" gives "1.24", but "1.24.x" gives
  // "unknown".
  for (auto part : parts) {
    if (part.empty() || part.size() > 3) return "unknown";
    for (char c : part) {
      if (c < '0' || c > '9') return "unknown";
    }
  }
  return std::string(parts[0]) + "." + std::string(parts[1]);
}

void ProductMetrics::apply_settings(const config::Config& config) {
  // Held across both steps, so no other holder of the lock sees metrics switched off but not yet
  // cleared.
  std::lock_guard guard(mu);
  active = config.product_metrics_enabled;
  if (!active) {
    counters.clear();
    flags.clear();
  }
}

}  // namespace corvane::driver
