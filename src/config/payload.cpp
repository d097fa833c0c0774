#include "config/payload.hpp"

namespace corvane::config {

ReadResult<Config> parse_config_with_path(DocValue document) {
  return Config::from_json_payload(document);
}

}  // namespace corvane::config
