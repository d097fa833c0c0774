// The `pricing` section. `granularity` is read but never written.
#include "config/io/sections.hpp"

namespace corvane::config {

// A function-local static, built on the first call and then shared, so reading, writing and the
// codec all follow this one table. `granularity` is not marked required, unlike the other two
// fields.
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

ReadResult<PricingConfig> PricingConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, pricing_config_spec());
}

ReadResult<PricingConfig> PricingConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), pricing_config_spec());
}

// Assigns through operator[], so a "pricing" entry already in `object` is replaced and its other
// keys stay.
void PricingConfig::to_json_entry(nlohmann::json& object) const {
  object["pricing"] = record_to_json(*this, pricing_config_spec());
}

YamlNode PricingConfig::write_yaml() const {
  return record_to_yaml(*this, pricing_config_spec());
}

// Built once from the table above; later calls return a reference to the same object.
const Codec<PricingConfig>& pricing_config_codec() {
  static const auto codec = record_codec(pricing_config_spec());
  return codec;
}

}  // namespace corvane::config
