// The `web` section.
#include "config/io/json_text.hpp"
#include "config/io/sections.hpp"

namespace corvane::config {

// Only `host` and `port` are marked required; the login fields and the allowed origins are not.
const RecordSpec<WebConfig>& web_config_spec() {
  static const RecordSpec<WebConfig> spec{.name = "WebConfig",
                                          .fields = {
                                              field("host", &WebConfig::host).require(),
                                              field("port", &WebConfig::port).require(),
                                              field("auth_enabled", &WebConfig::auth_enabled),
                                              field("username", &WebConfig::username),
                                              field("password", &WebConfig::password),
                                              field("cors_allowed_origins", &WebConfig::cors_allowed_origins),
                                          }};
  return spec;
}

std::size_t WebConfig::field_from_key(std::string_view key) {
  return web_config_spec().field_from_key(key);
}

ReadResult<WebConfig> WebConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, web_config_spec());
}

// Takes a value that is already parsed; from_json_text() starts from a text reader and adds the
// position to record errors.
ReadResult<WebConfig> WebConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), web_config_spec());
}

// Works in two steps: the reader yields a value, then the section table turns it into a WebConfig.
// `path` is copied into the first step because the second still needs it.
ReadResult<WebConfig> WebConfig::from_json_text(JsonTextReader& reader, KeyPath path) {
  auto value = reader.read_value(path);
  // This error is returned as it is; only an error of the record step goes through
  // with_position().
  if (!value) return Err(std::move(value).error());
  DocReader r(/*track_paths=*/true, std::move(path));
  // Has to be set before read_record(), which reads through `r`.
  r.set_keep_entry_order(true);
  auto web = read_record(r, *value, web_config_spec());
  if (!web) return Err(reader.with_position(std::move(web).error()));
  return web;
}

void WebConfig::to_json_entry(nlohmann::json& object) const {
  object["web"] = record_to_json(*this, web_config_spec());
}

YamlNode WebConfig::write_yaml() const {
  return record_to_yaml(*this, web_config_spec());
}

const Codec<WebConfig>& web_config_codec() {
  static const auto codec = record_codec(web_config_spec());
  return codec;
}

}  // namespace corvane::config
