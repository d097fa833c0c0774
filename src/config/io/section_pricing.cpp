// The `pricing` section. `granularity` is read but never written.
#include "config/io/sections.hpp"

namespace corvane::config {

const RecordSpec<PricingConfig>& pricing_config_spec() {
  static const RecordSpec<PricingConfig> spec{
      .name = "PricingConfig",
      .fields = {
          field("static_rate_eur_per_kwh", &PricingConfig::static_rate_eur_per_kwh).require(),
          field("currency_symbol", &PricingConfig::currency_symbol).require(),
          field("granularity", &PricingConfig::granularity).not_written(),
      }};
  return spec;
}

const Codec<PricingConfig>& pricing_config_codec() {
  static const auto codec = record_codec(pricing_config_spec());
  return codec;
}

}  // namespace corvane::config
