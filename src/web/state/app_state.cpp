/*
 * Serves the configuration-load report from memory or else from disk; clear keeps an empty report,
 * so later reads stay in memory even if removing the file failed.
 */
#include "web/state/app_state.hpp"

#include <system_error>

namespace corvane::web {

config::MigrationReport MigrationReportSlot::current(const std::filesystem::path& config_path) const {
  {
    std::lock_guard guard(lock_);
    if (report_) return *report_;
  }
  return config::MigrationReport::load(config_path);
}

void MigrationReportSlot::clear(const std::filesystem::path& config_path) {
  std::error_code ec;
  std::filesystem::remove(config::MigrationReport::path_for(config_path), ec);
  std::lock_guard guard(lock_);
  report_ = config::MigrationReport{};
}

}  // namespace corvane::web
