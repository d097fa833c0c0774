/*
 * Reads, checks and writes the named-instance record. Reading goes from the whole file through the
 * JSON reader and the field table to validate_instance, so a caller receives a record only after
 * its values have passed. Writing does not validate, so a caller that needs a readable file has to
 * check the record first.
 */
#include <nlohmann/json.hpp>

#include "config/instance.hpp"
#include "config/io/json_text.hpp"
#include "config/io/load.hpp"
#include "config/io/record.hpp"
#include "core/private_file.hpp"

namespace corvane::config {

namespace {

// Built on the first call and shared afterwards. The order of the fields is also the order of the
// values when the record is given as a list, so moving a row changes how such a file reads. Only
// demo may be left out.
const RecordSpec<Instance>& instance_spec() {
  static const RecordSpec<Instance> spec{.name = "Instance",
                                         .closed = true,
                                         .fields = {
                                             field("schema_version", &Instance::schema_version).require(),
                                             field("name", &Instance::name).require(),
                                             field("web_port", &Instance::web_port).require(),
                                             field("mqtt_id", &Instance::mqtt_id).require(),
                                             field("demo", &Instance::demo),
                                         }};
  return spec;
}

bool is_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_ascii_alnum(char c) {
  return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z');
}

}  // namespace

AppResult<void> validate_instance(const Instance& instance) {
  // The test for an empty name must stand before front(). The upper port limit comes from the
  // 16-bit type. "ev-1" passes and "-ev1" does not.
  bool ok = instance.schema_version == 1 && !instance.name.empty() && instance.name.size() <= 32 &&
            is_lower_or_digit(instance.name.front()) && instance.web_port >= 1024 &&
            !instance.mqtt_id.empty();
  for (char c : instance.name) ok = ok && (is_lower_or_digit(c) || c == '-');
  for (char c : instance.mqtt_id) ok = ok && (is_ascii_alnum(c) || c == '-');
  if (ok) return {};
  return Err(AppError::config(
      "Invalid instance: use a 1\u201332 character lowercase name (letters, digits, hyphens), a web port of "
      "1024\u201365535, and a stable MQTT identity"));
}

AppResult<std::optional<Instance>> read_instance_file(const std::filesystem::path& data_dir) {
  auto text = read_whole_file(data_dir / "instance.json");
  if (!text) return Err(std::move(text).error());
  // A file that does not exist is a success without a record, unlike a failed read above.
  if (!*text) return std::optional<Instance>();
  JsonTextReader reader(**text);
  KeyPath root;
  auto value = reader.read_value(root);
  if (!value) return Err(AppError::serialization(value.error().to_string()));
  DocReader r(/*track_paths=*/true);
  r.set_keep_entry_order(true);
  auto instance = read_record(r, *value, instance_spec());
  if (!instance)
    return Err(AppError::serialization(reader.with_position(std::move(instance).error()).to_string()));
  if (auto end = reader.finish(root); !end) return Err(AppError::serialization(end.error().to_string()));
  // Well-formed JSON with a refused value, such as web_port 80, ends here as a Config error rather
  // than a Serialization one.
  if (auto valid = validate_instance(*instance); !valid) return Err(std::move(valid).error());
  return std::optional<Instance>(std::move(*instance));
}

AppResult<void> write_instance_file(const std::filesystem::path& path, const Instance& instance) {
  // The ordered type keeps the keys as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json j;
  j["schema_version"] = instance.schema_version;
  j["name"] = instance.name;
  j["web_port"] = instance.web_port;
  j["mqtt_id"] = instance.mqtt_id;
  j["demo"] = instance.demo;
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8, which is possible because the record was not
    // validated here.
    text = j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err(AppError::serialization(e.what()));
  }
  return write_private_file(path, text);
}

}  // namespace corvane::config
