// Version-4 UUID texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvane {

// 16 bytes as a version-4 UUID text (version and variant bits set):
// 36 lower-case characters in groups 8-4-4-4-12.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

}  // namespace corvane
