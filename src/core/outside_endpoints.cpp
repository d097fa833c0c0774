/*
 * Fills the record from two build macros and fixed public hosts; fields not set here, such as
 * extra_ca_file, keep their defaults.
 */
#include "core/outside_endpoints.hpp"

namespace corvane::core {

OutsideEndpoints OutsideEndpoints::production() {
  OutsideEndpoints e;
  e.release_feed_base = CORVANE_RELEASE_FEED_BASE;
  e.github_web_host = "github.com";
  e.github_api_base = "https://api.github.com";
  e.product_metrics_endpoint = CORVANE_PRODUCT_METRICS_ENDPOINT;
  e.vrm_api_base = "https://vrmapi.victronenergy.com/v2";
  return e;
}

}  // namespace corvane::core
