// Register values as they travel: 16-bit words in register order.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::charger_adapters {

using Words = std::vector<std::uint16_t>;

}  // namespace corvane::charger_adapters
