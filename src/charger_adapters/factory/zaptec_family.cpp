// The Zaptec family: the Go, Go 2 and Pro through the vendor cloud.
#include <cctype>

#include "charger_adapters/factory/adapter_factory.hpp"
#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/zaptec_cloud/adapter.hpp"
#include "config/integration_checks.hpp"
#include "core/ascii_text.hpp"

namespace corvane::charger_adapters {

AdapterResult make_zaptec_charger(const config::integration::ZaptecCloud& settings, std::string charger_uuid,
                                  std::string user_agent, std::shared_ptr<const ports::Clock> clock,
                                  std::shared_ptr<ports::Timer> timer) {
  zaptec::ZaptecSettings z;
  z.client.base_url = std::string(zaptec::kZaptecOrigin);
  z.client.username = settings.username;
  z.client.password = settings.password;
  z.client.timeout = std::chrono::milliseconds(settings.timeout_ms);
  z.client.user_agent = std::move(user_agent);
  z.charger_uuid = std::move(charger_uuid);
  z.stale_after = std::chrono::milliseconds(settings.stale_after_ms);
  return ports::SharedChargerPort(
      std::make_shared<zaptec::ZaptecCharger>(std::move(z), std::move(clock), std::move(timer)));
}

namespace zaptec_row {

// The hexadecimal digits of a UUID in any of the accepted forms, as lower
// case text with hyphens; none when the text is no UUID.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (!config::is_uuid(text)) return std::nullopt;
  std::string hex;
  for (char c : text.starts_with("urn:uuid:") ? text.substr(9) : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(ascii_lower(c));
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

AdapterResult build(BuildContext c) {
  const auto& z = std::get<config::integration::ZaptecCloud>(c.config.charger_integration.as_variant());
  auto uuid = canonical_uuid(z.charger_id);
  if (!uuid) return Err(AppError::api("Invalid Zaptec charger UUID").refusal());
  return make_zaptec_charger(z, std::move(*uuid), cloud_user_agent(), std::move(c.clock), std::move(c.timer));
}

// The account and the charger as the adapter reaches it (its canonical
// UUID); a new password signs the same account in.
std::vector<std::string> charger_key(const config::ChargerIntegration& integration) {
  const auto& z = std::get<config::integration::ZaptecCloud>(integration.as_variant());
  auto uuid = canonical_uuid(trim_ascii_space(z.charger_id));
  return {std::string(trim_ascii_space(z.username)),
          uuid ? std::move(*uuid) : "?" + std::string(trim_ascii_space(z.charger_id))};
}

}  // namespace zaptec_row

// No binding: phase switching is unavailable.
const ChargerFamily& zaptec_family() {
  static const ChargerFamily row{
      .kind = kind_of<config::integration::ZaptecCloud>(),
      .tag = "zaptec_cloud",
      .label = "Zaptec Go/Go 2/Pro cloud",
      .metrics_name = "zaptec_cloud",
      .probe = ProbeRoute::Cloud,
      .capabilities = zaptec::zaptec_capabilities,
      .build = zaptec_row::build,
      .charger_key = zaptec_row::charger_key,
  };
  return row;
}

}  // namespace corvane::charger_adapters
