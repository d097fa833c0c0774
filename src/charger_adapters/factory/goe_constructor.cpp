// The adapter factory's constructor of the go-e family.
#include "charger_adapters/factory/adapter_constructors.hpp"
#include "charger_adapters/goe_http/adapter.hpp"

namespace corvane::charger_adapters {

namespace {

// An IP address, or a socket address ("192.0.2.7:80", "[2001:db8::7]:80")
// whose port is left to the URL.
std::optional<boost::asio::ip::address> pinned_ip(std::string_view text) {
  boost::system::error_code ec;
  auto direct = boost::asio::ip::make_address(std::string(text), ec);
  if (!ec) return direct;
  std::string_view host = text;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

}  // namespace

AdapterResult make_goe_charger(GoeSettings settings, std::shared_ptr<const ports::Clock> clock,
                               std::shared_ptr<ports::Timer> timer) {
  goe::GoeConfig config{std::move(settings.base_url), settings.timeout, settings.stale_after, {}};
  if (settings.pinned_address) {
    auto ip = pinned_ip(*settings.pinned_address);
    if (!ip) return Err(AppError::api(fmt::format("Invalid go-e address {}", *settings.pinned_address)));
    config.addresses.push_back(*ip);
  }
  return ports::SharedChargerPort(
      std::make_shared<goe::GoeCharger>(std::move(config), std::move(clock), std::move(timer)));
}

}  // namespace corvane::charger_adapters
