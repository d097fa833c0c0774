/*
 * Makes the process's random identifier under a once flag, so that boot_id can give out a
 * reference to a text that no longer changes.
 */
#include "web/response/boot_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/uuid.hpp"

namespace corvane::web {

namespace {

std::once_flag g_once;
std::string g_boot_id;

std::array<std::uint8_t, 16> random_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("corvane: cannot read random bytes for the boot identifier\n", stderr);
      std::abort();
    }
    // A read may deliver fewer bytes than asked for, so the loop goes on from here until all 16
    // are there.
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

void init_boot_id() {
  std::call_once(g_once, [] { g_boot_id = uuid_v4_text(random_bytes()); });
}

const std::string& boot_id() {
  init_boot_id();
  return g_boot_id;
}

}  // namespace corvane::web
