#include "config/effective.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ascii_text.hpp"
#include "core/path_text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(core::trim_unicode_space(s));
}

// The repository as compared for keeping its token: trimmed, without
// trailing "/".
std::string_view repository_identity(std::string_view repo) {
  return trim_trailing_slashes(core::trim_unicode_space(repo));
}

// A CORS origin as stored: trimmed, one trailing "/" removed, ASCII
// letters lower-cased; nullopt when nothing is left.
std::optional<std::string> tidy_origin(std::string_view origin) {
  std::string_view s = core::trim_unicode_space(origin);
  if (s.empty()) return std::nullopt;
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return ascii_lower(s);
}

template <class T>
const T* same_kind(const ChargerIntegration& stored) {
  return std::get_if<T>(&stored.as_variant());
}

}  // namespace

void Config::normalize() {
  timezone = trimmed(timezone);
  // Validation takes level names with blanks around them; the logging
  // set-up reads names exactly, so they are stored trimmed.
  logging.level = trimmed(logging.level);
  for (auto* level : {&logging.console_level, &logging.file_level, &logging.web_level}) {
    if (*level) **level = trimmed(**level);
  }
  if (logging.file) {
    std::string file = trimmed(*logging.file);
    if (file.empty()) {
      logging.file.reset();
    } else {
      logging.file = std::move(file);
    }
  }
  std::vector<std::string> origins;
  origins.reserve(web.cors_allowed_origins.size());
  for (const auto& origin : web.cors_allowed_origins) {
    if (auto tidy = tidy_origin(origin)) origins.push_back(std::move(*tidy));
  }
  web.cors_allowed_origins = std::move(origins);
}

void Config::apply_runtime_overrides(const RuntimeOverrides& runtime) {
  if (runtime.on_gx) {
    if (modbus_server.port == 502) modbus_server.port = 1502;
    if (!victron_mqtt.enabled) modbus_server.enabled = true;
    victron_gx.enabled = true;
    victron_gx.ip = "127.0.0.1";
    victron_gx.port = 502;
  }
  if (runtime.named_instance) apply_instance(runtime.named_instance->instance, runtime.named_instance->dir);
  victron_mqtt.paired_broker =
      runtime.pairing ? runtime.pairing->current(trimmed(victron_mqtt.broker_host), victron_mqtt.device_id)
                      : std::nullopt;
}

namespace {

// The one field of each charger type that holds a secret (the cloud and WARP
// passwords, the Peblar HTTP token); none for the other types.
template <class T>
auto* held_secret(T& charger) {
  namespace in = integration;
  using U = std::remove_const_t<T>;
  using Text = std::conditional_t<std::is_const_v<T>, const std::string, std::string>;
  if constexpr (std::is_same_v<U, in::EaseeCloud> || std::is_same_v<U, in::ZaptecCloud> ||
                std::is_same_v<U, in::WarpHttp>) {
    return static_cast<Text*>(&charger.password);
  } else if constexpr (std::is_same_v<U, in::PeblarHttp>) {
    return static_cast<Text*>(&charger.token);
  } else {
    return static_cast<Text*>(nullptr);
  }
}

// Whether the owner types that secret as a password (a token is pasted).
template <class T>
constexpr bool secret_is_password = !std::is_same_v<std::remove_const_t<T>, integration::PeblarHttp>;

}  // namespace

void ChargerIntegration::retain_stored_secret(const ChargerIntegration& stored, bool same_charger) {
  if (!same_charger) return;
  std::visit(
      [&](auto& submitted) {
        using T = std::decay_t<decltype(submitted)>;
        const T* old = same_kind<T>(stored);
        auto* secret = held_secret(submitted);
        if (!old || !secret || !secret->empty()) return;
        // A WARP without a user name signs in without a password.
        if constexpr (std::is_same_v<T, integration::WarpHttp>) {
          if (submitted.username.empty()) return;
        }
        *secret = *held_secret(*old);
      },
      as_variant());
}

void ChargerIntegration::clear_secrets() {
  std::visit(
      [](auto& charger) {
        if (auto* secret = held_secret(charger)) secret->clear();
      },
      as_variant());
}

bool ChargerIntegration::take_typed_password(std::string_view password) {
  if (password.empty()) return false;
  std::string* held = nullptr;
  std::visit(
      [&](auto& charger) {
        if constexpr (secret_is_password<std::decay_t<decltype(charger)>>) held = held_secret(charger);
      },
      as_variant());
  if (!held || !held->empty()) return false;
  held->assign(password);
  return true;
}

void blank_secrets(Config& config) {
  config.web.password.clear();
  config.updates.access_token.clear();
  config.charger_integration.clear_secrets();
}

void Config::retain_stored_secrets(const Config& stored, bool same_charger) {
  charger_integration.retain_stored_secret(stored.charger_integration, same_charger);
  if (web.password.empty() || web.password == DEFAULT_WEB_PASSWORD) web.password = stored.web.password;
  if (updates.access_token.empty() &&
      repository_identity(updates.repository) == repository_identity(stored.updates.repository)) {
    updates.access_token = stored.updates.access_token;
  }
}

void forward_mqtt_identity(MqttPairingPort* pairing, const Config& config) {
  if (!pairing) return;
  pairing->set_identity(trimmed(config.victron_mqtt.broker_host), config.victron_mqtt.device_id);
}

}  // namespace corvane::config
