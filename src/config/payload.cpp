/*
 * Reads through Config::from_json_payload, with the key path starting at the root.
 */
#include "config/payload.hpp"

namespace corvane::config {

ReadResult<Config> parse_config_with_path(DocValue document, Config::Defaults defaults) {
  return Config::from_json_payload(document, {}, defaults);
}

}  // namespace corvane::config
