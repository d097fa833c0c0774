// The `web` section.
#include "config/io/sections.hpp"

namespace corvane::config {

const RecordSpec<WebConfig>& web_config_spec() {
  static const RecordSpec<WebConfig> spec{.name = "WebConfig",
                                          .fields = {
                                              field("host", &WebConfig::host).require(),
                                              field("port", &WebConfig::port).require(),
                                              field("auth_enabled", &WebConfig::auth_enabled),
                                              field("username", &WebConfig::username),
                                              field("password", &WebConfig::password),
                                              field("cors_allowed_origins", &WebConfig::cors_allowed_origins),
                                          }};
  return spec;
}

const Codec<WebConfig>& web_config_codec() {
  static const auto codec = record_codec(web_config_spec());
  return codec;
}

}  // namespace corvane::config
