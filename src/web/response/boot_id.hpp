// The boot identifier: a random version-4 UUID text made once per process,
// so that a client can tell a restarted service from the old one.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvane::web {

// Makes the identifier on the first call (concurrent first callers wait for
// it); later calls return at once. When the system cannot deliver random
// bytes the process ends.
void init_boot_id();

// The identifier; calls init_boot_id first.
const std::string& boot_id();

// 16 bytes as a version-4 UUID text (version and variant bits set):
// 36 lower-case characters in groups 8-4-4-4-12.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

}  // namespace corvane::web
