/*
 * Locates the running program through Linux's /proc/self/exe link; executable_dir builds on
 * executable_path, and a failed read gives none instead of an exception.
 */
#include "app/standins/updater.hpp"

namespace corvane::app::standins {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> executable_dir() {
  auto p = executable_path();
  if (!p || !p->has_parent_path()) return std::nullopt;
  return p->parent_path();
}

}  // namespace corvane::app::standins
