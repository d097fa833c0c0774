#include "core/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/private_file.hpp"

namespace corvane::core {

namespace fs = std::filesystem;

namespace {

bool can_examine(const fs::path& p) {
  const std::string& s = p.native();
  if (s.empty() || s.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(s.c_str(), &st) == 0;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> passwd_home_dir() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested < 0 ? 512 : static_cast<size_t>(suggested);
  std::vector<char> buf(size);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::string(pw.pw_dir);
}

DataDirSources system_data_dir_sources() {
  DataDirSources s;
  s.env = process_env;
  s.machine_file = "/etc/venus/machine";
  s.passwd_home = passwd_home_dir;
  return s;
}

fs::path resolve_data_dir(const DataDirSources& sources) {
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    return sources.env ? sources.env(name) : std::nullopt;
  };

  // 1. An explicit directory, used unchanged.
  if (auto v = env("CORVANE_DATA_DIR"); v && is_valid_utf8(*v)) return fs::path(*v);

  // 2. A GX device.
  if (can_examine(sources.machine_file)) return fs::path("/data/corvane");

  // 3. XDG_DATA_HOME, only when absolute. (path::operator/ inserts a
  // separator only when the left part does not end in one.)
  if (auto v = env("XDG_DATA_HOME"); v && !v->empty() && v->front() == '/') {
    return fs::path(*v) / "corvane";
  }

  // 4. The home directory.
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) {
    home = sources.passwd_home ? sources.passwd_home() : std::nullopt;
  }
  if (home && !home->empty()) return fs::path(*home) / ".local/share" / "corvane";

  // 5. Relative fallback.
  return fs::path("./data/corvane");
}

fs::path resolve_data_dir() { return resolve_data_dir(system_data_dir_sources()); }

AppResult<void> create_private_dir(const fs::path& dir) {
  // 1. The directory and its missing parents, 0777 before the umask.
  if (auto r = create_dir_all(dir, 0777); !r) return r;
  // The empty path is the current directory; then exactly 0700.
  return set_exact_mode(dir.empty() ? fs::path(".") : dir, 0700);
}

std::string default_persistence_path(const DataDirSources& sources) {
  return path_display(resolve_data_dir(sources) / "state.json");
}

std::string default_persistence_path() { return default_persistence_path(system_data_dir_sources()); }

}  // namespace corvane::core
