/*
 * Applies a setup body to a copy of the configuration, section by section, and hands back either
 * the finished copy or the first refusal with the name of its field. Optional parts that the body
 * leaves out keep the values of the copy. The order of the steps matters: the new integration is
 * stored before its capabilities are asked, and the GX control step runs before the GX link step,
 * which looks at whether the broker is enabled. A step can change the copy before it refuses, so a
 * refused copy must be dropped, as apply_setup_body does.
 */
#include "web/setup/validation.hpp"

#include <utility>
#include <variant>

#include "charger_adapters/factory/families.hpp"
#include "charger_adapters/factory/integration_capabilities.hpp"
#include "config/address_checks.hpp"
#include "config/integration_checks.hpp"
#include "config/timezones.hpp"
#include "core/unicode_space.hpp"
#include "web/config/save.hpp"

namespace corvane::web::setup {

namespace {

using Step = Result<void, SetupFieldError>;

SetupFieldError refuse(std::string_view field, std::string_view message) {
  return SetupFieldError{std::string(field), std::string(message)};
}

std::string trimmed(std::string_view s) {
  return std::string(core::trim_unicode_space(s));
}

// Has two modes: without account_required, credentials are refused rather than ignored; with it,
// the name and password are checked in full before the first write to cfg.
Step apply_account(config::Config& cfg, const SetupCompleteBody& body, bool account_required) {
  if (!account_required) {
    // Compared untrimmed, so even a user name of a single blank is refused here.
    if (!body.username.empty() || !body.password.empty() || !body.confirm_password.empty()) {
      return Err(refuse("username", kCredentialsForbidden));
    }
    return {};
  }
  const std::string username = trimmed(body.username);
  // Counts bytes after trimming, both ends included: " abc " has 3 and passes, "ab " has 2 and is
  // refused.
  if (username.size() < 3 || username.size() > 64) {
    return Err(refuse("username", "Username must be between 3 and 64 characters"));
  }
  // Read as unsigned so that bytes of non-ASCII characters compare above 0x7e. The lower bound
  // 0x21 also shuts out the space, so "my name" is refused although trimming left it whole.
  for (unsigned char c : username) {
    if (c < 0x21 || c > 0x7e)
      return Err(refuse("username", "Username must only contain printable ASCII characters"));
  }
  // The password is not trimmed: blanks at its ends count towards the 8 bytes and are stored.
  if (body.password.size() < 8) return Err(refuse("password", "Password must be at least 8 characters"));
  if (body.confirm_password != body.password)
    return Err(refuse("confirm_password", "Passwords do not match"));
  cfg.web.username = username;
  cfg.web.password = body.password;
  cfg.web.auth_enabled = true;
  return {};
}

// single_phase is passed in because the caller writes controls.single_phase_only only after this
// step; cfg still holds the earlier value here.
Step apply_integration(config::Config& cfg, std::optional<config::ChargerIntegration> integration,
                       bool single_phase) {
  if (!integration) return {};
  // Needs the stored integration as its second argument, so it has to run before
  // cfg.charger_integration is replaced below. It also comes before validation, which then judges
  // the integration as it would be saved.
  charger_adapters::retain_stored_secret(*integration, cfg.charger_integration);
  if (auto valid = config::validate_charger_integration(*integration); !valid) {
    // What the wizard asks for is refused under its field, in the words
    // Settings and uploads show: the address and port, the account, the
    // charger ID. The time limits, which it does not show, are named as
    // the charger's settings.
    const AppError refusal = config::password_refusal_in_words(std::move(valid).error(), *integration,
                                                               cfg.charger_integration, /*in_recovery=*/false);
    const std::string& field = refusal.field();
    if (field != "charger_integration.timeout_ms" && field != "charger_integration.stale_after_ms") {
      return Err(refuse(field, refusal.message()));
    }
    return Err(refuse("charger_integration", "Enter a valid local HTTP origin and timeout settings"));
  }
  cfg.charger_integration = std::move(*integration);
  // Asked of cfg after the assignment, so the answer describes the new charger and not the one it
  // replaces.
  const auto caps = charger_adapters::integration_capabilities(cfg);
  // Only a definite Unsupported counts; another support value neither refuses single-phase
  // charging nor changes the relay setting.
  if (caps.phase_switching == ports::CapabilitySupport::Unsupported) {
    if (single_phase) {
      return Err(refuse("single_phase_only", "This integration cannot enforce single-phase-only charging"));
    }
    cfg.evcs.phase_switch.multiple_relay_charging = false;
  }
  return {};
}

}  // namespace

// Checks address and port before writing either, so a refusal leaves cfg.modbus as it was. A body
// without a port keeps the configured one.
Step apply_setup_modbus(config::Config& cfg, const std::optional<SetupModbus>& modbus) {
  if (!modbus) return {};
  std::string ip = trimmed(modbus->ip);
  if (ip.empty()) return Err(refuse("modbus.ip", "Charger IP address is required"));
  if (!config::is_ipv4_address(ip)) return Err(refuse("modbus.ip", config::kIpv4Message));
  if (modbus->port && !config::is_port(*modbus->port)) {
    return Err(refuse("modbus.port", config::kPortMessage));
  }
  cfg.modbus.ip = std::move(ip);
  if (modbus->port) cfg.modbus.port = *modbus->port;
  return {};
}

Step apply_setup_charger_profile(config::Config& cfg, const std::optional<std::string>& profile_id) {
  if (!profile_id) return {};
  const std::string id = trimmed(*profile_id);
  // A blank id counts as no choice and keeps the stored profile.
  if (id.empty()) return {};
  if (id != "alfen-eve") {
    return Err(refuse("charger_profile_id",
                      "Custom charger profiles have been retired; select a supported integration"));
  }
  cfg.charger_profiles.selected_id = id;
  // Choosing the one accepted profile also drops the custom profiles stored in the configuration.
  cfg.charger_profiles.items.clear();
  return {};
}

Step apply_setup_gx_control(config::Config& cfg, const std::optional<SetupAutoMode>& auto_mode,
                            const std::optional<SetupGxControl>& gx_control) {
  // Without a mode the step ends here, so a gx_control sent alone has no effect.
  if (!auto_mode) return {};
  if (*auto_mode != SetupAutoMode::GxControlled) {
    // The number is carried over unchanged, so the two enums must give the same value to the same
    // mode. The broker settings stay as they are on this path.
    cfg.evcs.auto_mode_type = static_cast<config::AutoModeType>(*auto_mode);
    return {};
  }
  if (gx_control) {
    cfg.victron_mqtt.broker_host = trimmed(gx_control->host);
    cfg.victron_mqtt.broker_port = gx_control->port;
  }
  // Looks at the resulting configuration, not at the body: without gx_control, the stored host and
  // port have to pass these checks as well.
  if (core::trim_unicode_space(cfg.victron_mqtt.broker_host).empty()) {
    return Err(refuse("gx_control.host", "GX host or IP is required for GX charging control"));
  }
  if (!config::is_host_or_ip(cfg.victron_mqtt.broker_host)) {
    return Err(refuse("gx_control.host", config::kHostMessage));
  }
  if (!config::is_port(cfg.victron_mqtt.broker_port)) {
    return Err(refuse("gx_control.port", config::kPortMessage));
  }
  // The wizard turns the GX broker on: with the built-in device id the
  // installation gets one of its own (a file that had it on keeps its id).
  if (!cfg.victron_mqtt.enabled && cfg.victron_mqtt.device_id == config::kBuiltInDeviceId) {
    // Has to happen before enabled is set below; after that the condition above could no longer
    // hold and the built-in id would stay.
    cfg.victron_mqtt.device_id = config::new_installation_device_id();
  }
  // Never both GX-facing producers at once.
  cfg.victron_mqtt.enabled = true;
  cfg.modbus_server.enabled = false;
  cfg.evcs.auto_mode_type = config::AutoModeType::GxControlled;
  return {};
}

Step apply_setup_victron_gx(config::Config& cfg, const std::optional<SetupVictronGx>& victron_gx) {
  if (!victron_gx) return {};
  if (victron_gx->ip) {
    cfg.victron_gx.ip = trimmed(*victron_gx->ip);
    // An empty address passes here and clears the stored one; whether it may stay empty is settled
    // at the end of the step.
    if (!cfg.victron_gx.ip.empty() && !config::is_host_or_ip(cfg.victron_gx.ip)) {
      return Err(refuse("victron_gx.ip", config::kHostMessage));
    }
  }
  if (victron_gx->port) {
    if (!config::is_port(*victron_gx->port)) {
      return Err(refuse("victron_gx.port", config::kPortMessage));
    }
    cfg.victron_gx.port = *victron_gx->port;
  }
  if (victron_gx->enabled) cfg.victron_gx.enabled = *victron_gx->enabled;
  // Judges the merged result, so switching the link on without sending an address is fine when one
  // is stored. An enabled broker lifts the need for an address, which is why
  // apply_setup_gx_control must have run before.
  if (cfg.victron_gx.enabled && cfg.victron_gx.ip.empty() && !cfg.victron_mqtt.enabled) {
    return Err(refuse("victron_gx.ip", "GX host or IP is required when GX integration is enabled"));
  }
  return {};
}

Step apply_setup_timezone(config::Config& cfg, const std::optional<std::string>& timezone) {
  if (!timezone) return {};
  std::string name = trimmed(*timezone);
  // Unlike a blank profile id, a blank name is not skipped but goes through this check.
  if (!config::is_known_timezone(name)) {
    return Err(refuse("timezone", "Choose a valid IANA timezone such as Europe/Amsterdam"));
  }
  cfg.timezone = std::move(name);
  return {};
}

Result<config::Config, SetupFieldError> apply_setup_body(config::Config copy, SetupCompleteBody body,
                                                         bool account_required) {
  if (auto r = apply_account(copy, body, account_required); !r) return Err(std::move(r).error());
  // First setup finished without a charger ("Skip for now" sends the
  // default type, reached through the `modbus` section, without an
  // address): the address stays empty instead of the built-in one, which on
  // a real network belongs to another device, and the driver connects to
  // nothing until a charger is set up.
  const bool without_charger = account_required && !body.modbus && body.charger_integration &&
                               charger_adapters::family_of(*body.charger_integration).uses_modbus_section;
  const bool single_phase = body.single_phase_only.value_or(copy.controls.single_phase_only);
  // Moves the integration out of the body, so without_charger has to be worked out before this
  // call.
  if (auto r = apply_integration(copy, std::move(body.charger_integration), single_phase); !r) {
    return Err(std::move(r).error());
  }
  if (auto r = apply_setup_modbus(copy, body.modbus); !r) return Err(std::move(r).error());
  // Comes after the integration and Modbus steps. The latter did nothing here, because
  // without_charger requires that the body has no modbus section.
  if (without_charger) copy.modbus.ip.clear();
  if (auto r = apply_setup_charger_profile(copy, body.charger_profile_id); !r)
    return Err(std::move(r).error());
  copy.controls.single_phase_only = single_phase;
  if (auto r = apply_setup_gx_control(copy, body.auto_mode_type, body.gx_control); !r) {
    return Err(std::move(r).error());
  }
  if (auto r = apply_setup_victron_gx(copy, body.victron_gx); !r) return Err(std::move(r).error());
  if (auto r = apply_setup_timezone(copy, body.timezone); !r) return Err(std::move(r).error());
  // Sharing needs an explicit yes at first setup: no answer stores false. In a later edit, no
  // answer keeps the earlier choice.
  if (body.product_metrics_enabled) {
    copy.product_metrics_enabled = *body.product_metrics_enabled;
  } else if (account_required) {
    copy.product_metrics_enabled = false;
  }
  return copy;
}

boost::asio::awaitable<Result<config::Config, SetupFieldError>> validate_setup_body(SetupCompleteBody body,
                                                                                    bool account_required,
                                                                                    const AppState& state) {
  // In settings recovery the owner's kept settings, not the defaults the
  // service runs on: the set-up changes the charger and the GX, not the rest.
  config::Config copy = co_await config_api::settings_shown_now(state);
  co_return apply_setup_body(std::move(copy), std::move(body), account_required);
}

}  // namespace corvane::web::setup
