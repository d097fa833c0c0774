// The `updates` section. The token may also be given as `github_token` or
// `gitlab_token`; it is always written as `access_token`.
#include "config/io/sections.hpp"

namespace corvane::config {

const RecordSpec<UpdaterConfig>& updater_config_spec() {
  static const RecordSpec<UpdaterConfig> spec{
      .name = "UpdaterConfig",
      .fields = {
          field("enabled", &UpdaterConfig::enabled).require(),
          field("auto_check", &UpdaterConfig::auto_check).require(),
          field("auto_update", &UpdaterConfig::auto_update).require(),
          field("include_prereleases", &UpdaterConfig::include_prereleases).require(),
          field("check_interval_hours", &UpdaterConfig::check_interval_hours).require(),
          field("repository", &UpdaterConfig::repository).require(),
          field("access_token", &UpdaterConfig::access_token).alias("github_token").alias("gitlab_token"),
      }};
  return spec;
}

UpdaterConfig updater_config_left_off() {
  UpdaterConfig u;
  u.enabled = false;
  u.auto_check = true;
  u.auto_update = true;
  return u;
}

const Codec<UpdaterConfig>& updater_config_codec() {
  static const auto codec = record_codec(updater_config_spec());
  return codec;
}

}  // namespace corvane::config
