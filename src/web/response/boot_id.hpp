// The boot identifier: a random version-4 UUID text made once per process,
// so that a client can tell a restarted service from the old one.
#pragma once

#include <string>

namespace corvane::web {

// Makes the identifier on the first call (concurrent first callers wait for
// it); later calls return at once. When the system cannot deliver random
// bytes the process ends.
void init_boot_id();

// The identifier; calls init_boot_id first.
const std::string& boot_id();

}  // namespace corvane::web
