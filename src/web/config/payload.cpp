/*
 * Reads a configuration from a parsed document, returning the model's result unchanged.
 */
#include "web/config/payload.hpp"

namespace corvane::web {

config::ReadResult<config::Config> parse_config_with_path(config::DocValue document) {
  return config::Config::from_json_payload(document);
}

}  // namespace corvane::web
