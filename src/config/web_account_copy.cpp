/*
 * Keeps a JSON copy of the web account beside the configuration file and reads it back strictly.
 * Saving skips an account that still has the default password, replaces a plain password by a hash
 * and writes when the resulting text differs from the file. To make that comparison work,
 * stored_password reads the old copy and reuses its hash if it fits the password. Reading accepts
 * an object or a two-element list and yields no account on any deviation. Separately, one atomic
 * value shares the outcome of the password check across the process.
 */
#include "config/web_account_copy.hpp"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "config/io/json_text.hpp"
#include "config/io/load.hpp"
#include "config/web_password.hpp"
#include "core/private_file.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

std::atomic<WebPasswordCheck> g_web_password_check{WebPasswordCheck::Pending};

bool is_blank(std::string_view s) {
  return core::trim_unicode_space(s).empty();
}

// Only the kind of the value is tested, not the number, so a copy with any unsigned version is
// read.
bool read_schema_version(JsonTextReader& in, const KeyPath& at) {
  auto v = in.read_value(at);
  return v && v->kind() == DocValue::Kind::U64;
}

std::optional<WebConfig> read_object_form(JsonTextReader& in) {
  KeyPath root;
  if (!in.begin_object(root)) return std::nullopt;
  bool seen_version = false;
  std::optional<WebConfig> web;
  std::vector<std::string> seen_other;
  while (true) {
    auto key = in.next_key(root);
    if (!key) return std::nullopt;
    // Two levels of optional: an empty outer one is a reading error, an empty inner one is the end
    // of the object.
    if (!*key) break;
    KeyPath at;
    at.push_key(**key);
    if (**key == "schema_version") {
      if (seen_version || !read_schema_version(in, at)) return std::nullopt;
      seen_version = true;
    } else if (**key == "web") {
      if (web) return std::nullopt;
      auto w = WebConfig::from_json_text(in, at);
      if (!w) return std::nullopt;
      web = std::move(*w);
    } else {
      // Unknown keys are skipped, but a repeated one still makes the whole copy malformed, just
      // like a second "web" or "schema_version".
      if (std::find(seen_other.begin(), seen_other.end(), **key) != seen_other.end()) return std::nullopt;
      seen_other.push_back(**key);
      if (!in.read_value(at)) return std::nullopt;
    }
  }
  if (!seen_version) return std::nullopt;
  return web;
}

std::optional<WebConfig> read_list_form(JsonTextReader& in) {
  KeyPath root;
  if (!in.begin_array(root)) return std::nullopt;
  auto more = in.next_element(root);
  if (!more || !*more || !read_schema_version(in, root)) return std::nullopt;
  more = in.next_element(root);
  if (!more || !*more) return std::nullopt;
  auto web = WebConfig::from_json_text(in, root);
  if (!web) return std::nullopt;
  more = in.next_element(root);
  // Here the list has to be at its end; a third element refuses the copy.
  if (!more || *more) return std::nullopt;
  return std::move(*web);
}

// The password as the copy keeps it.
AppResult<std::string> stored_password(const std::filesystem::path& config_path,
                                       const std::string& password) {
  if (is_blank(password) || is_password_hash(password)) return password;
  // A new hash gets a new random salt, so hashing the same password again would change the text
  // and cause a write on every save. The shape test comes first because verify_web_password would
  // compare a plain stored password directly.
  if (auto existing = read_web_account_copy(config_path)) {
    if (is_password_hash(existing->password) && verify_web_password(existing->password, password)) {
      return existing->password;
    }
  }
  return hash_web_password(password);
}

AppResult<std::string> copy_text(const WebConfig& web) {
  // The ordered type writes keys in the order they are added, which keeps the text of an unchanged
  // account identical to the file.
  nlohmann::ordered_json w;
  w["host"] = web.host;
  w["port"] = web.port;
  w["auth_enabled"] = web.auth_enabled;
  w["username"] = web.username;
  w["password"] = web.password;
  w["cors_allowed_origins"] = web.cors_allowed_origins;
  nlohmann::ordered_json doc;
  doc["schema_version"] = 1;
  doc["web"] = std::move(w);
  // dump throws on text that is not valid UTF-8, for instance in the username; that becomes an
  // ordinary error result.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err(AppError::serialization(e.what()));
  }
}

}  // namespace

std::filesystem::path web_account_copy_path(const std::filesystem::path& config_path) {
  return config_path.parent_path() / "config-web.json";
}

bool uses_default_web_password(const WebConfig& web) {
  // The cheap tests stand first, so a switched-off login or a blank password avoids the slow check
  // of a hash.
  return web.auth_enabled && (is_blank(web.password) || is_default_web_password(web.password));
}

std::optional<bool> known_default_web_password(const WebConfig& web) {
  if (!web.auth_enabled) return false;
  if (is_blank(web.password)) return true;
  if (is_password_hash(web.password)) return std::nullopt;
  return is_default_web_password(web.password);  // a plain comparison
}

void publish_web_password_check(WebPasswordCheck check) {
  g_web_password_check.store(check);
}

WebPasswordCheck web_password_check() {
  return g_web_password_check.load();
}

AppResult<void> save_web_account_copy(const std::filesystem::path& config_path, const WebConfig& web) {
  return save_web_account_copy(config_path, web, uses_default_web_password(web));
}

AppResult<void> save_web_account_copy(const std::filesystem::path& config_path, const WebConfig& web,
                                      bool uses_default) {
  if (uses_default) return {};
  const auto path = web_account_copy_path(config_path);
  WebConfig kept = web;
  // Has to come before the write, since it looks into the copy about to be replaced.
  auto password = stored_password(config_path, web.password);
  if (!password) return Err(std::move(password).error());
  kept.password = std::move(*password);
  auto text = copy_text(kept);
  if (!text) return Err(std::move(text).error());
  // A missing or unreadable file does not count as equal, so the copy is written.
  if (auto existing = read_whole_file(path); existing && *existing && **existing == *text) return {};
  return write_private_file(path, *text);
}

std::optional<WebConfig> read_web_account_copy(const std::filesystem::path& config_path) {
  auto text = read_whole_file(web_account_copy_path(config_path));
  if (!text || !*text) return std::nullopt;
  JsonTextReader in(**text);
  std::optional<WebConfig> web;
  switch (in.peek()) {
    case JsonTextReader::Next::Object:
      web = read_object_form(in);
      break;
    case JsonTextReader::Next::Array:
      web = read_list_form(in);
      break;
    default:
      return std::nullopt;
  }
  if (!web || !in.finish(KeyPath{})) return std::nullopt;
  return web;
}

}  // namespace corvane::config
