/*
 * Hands out the login and logout handlers and the security-headers filter, and tells whether the
 * process runs from a given set of places. Detection yields the program's path only if the machine
 * file, config path and program all match.
 */
#include "web/router_seams.hpp"

#include <system_error>

#include "web/auth/login.hpp"
#include "web/security_headers/security_headers.hpp"

namespace corvane::web::seams {

RouteHandler login() { return auth::login; }
RouteHandler logout() { return auth::logout; }

std::shared_ptr<const http::Filter> inner_security_headers() { return security_headers::filter(); }

}  // namespace corvane::web::seams

namespace corvane::web {

namespace {

// Purely lexical: "/a//b/" equals "/a/b", but "." and ".." stay as they are and symlinks are not
// followed.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Component by component, so repeated or trailing separators do not count.
  auto ia = a.begin();
  auto ib = b.begin();
  auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // Equal only if both run out together, so a mere prefix does not match.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

std::optional<std::filesystem::path> detect_instance_management(
    const std::filesystem::path& config_path, const std::optional<std::filesystem::path>& running_program,
    const InstanceManagementPlaces& places) {
  std::error_code ec;
  (void)std::filesystem::status(places.machine_file, ec);
  // Only the lookup error counts; the file's type is ignored.
  if (ec) return std::nullopt;
  if (!same_path(config_path, places.config_file)) return std::nullopt;
  if (!running_program || *running_program != places.program) return std::nullopt;
  return running_program;
}

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  // On Linux the link target gains " (deleted)" once the running binary is unlinked, and then no
  // longer equals the program's path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace corvane::web
