// The named-instance record kept in "instance.json": what makes a data
// directory a named instance, with its web port and MQTT identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace corvane::config {

struct Instance {
  std::uint16_t web_port = 0;
  std::string mqtt_id;  // the instance's stable MQTT identity
  std::uint8_t schema_version = 1;
  std::string name;
  bool demo = false;  // start with the demo charger; cleared by the first start

  // Reads "instance.json" in `data_dir` and, when its demo flag is set,
  // writes it back with the flag cleared. Nothing happens without a record.
  // Read and write failures are returned.
  static AppResult<void> clear_demo_flag(const std::filesystem::path& data_dir);

  friend bool operator==(const Instance&, const Instance&) = default;
};

// The record's reader. "instance.json" in `data_dir`: none when it does not
// exist; AppError::Io when it cannot be read; AppError::Serialization (with
// its place in the text) when it is not an object of the five keys
// schema_version, name, web_port, mqtt_id (required) and demo, or the five
// values as a list in that order; the error of validate_instance.
AppResult<std::optional<Instance>> read_instance_file(const std::filesystem::path& data_dir);

// Writes the record to `path` (the five keys in order, two-space
// indentation, no final line break) through the private-file writer.
AppResult<void> write_instance_file(const std::filesystem::path& path, const Instance& instance);

// Schema version 1, a name of 1 to 32 characters from a-z, 0-9 and "-"
// starting with a letter or digit, a web port of at least 1024, and an MQTT
// identity of ASCII letters, digits and "-". AppError::Config otherwise.
AppResult<void> validate_instance(const Instance& instance);

}  // namespace corvane::config
