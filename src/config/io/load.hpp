// Reading "config.yaml" into the configuration document tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/io/doc_value.hpp"
#include "config/loading.hpp"
#include "core/error.hpp"

namespace corvane::config {

// The document-level rules that a configuration document passes before it
// is read into a Config: the root must be a mapping, the schema version must
// be one this release understands, retired settings are refused and older
// key layouts migrated. They may change the document in place.
using DocumentRules = AppResult<void> (*)(DocValue& document);

// Reads the file as UTF-8 text and parses it into the document tree
// (parse_yaml_document), then applies `rules` when given: by default the
// rules of "config.yaml" (config_document_rules). Gives nullopt when
// the file does not exist; AppError::Io when it cannot be read or is not
// UTF-8; AppError::Serialization for YAML faults and keys that cannot be
// converted; and the rules' error. Blocks on the read.
// The whole file as bytes; nullopt when it does not exist. Any other
// failure (no permission, a directory in its place) is AppError::Io with
// the system's text. Blocks.
AppResult<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

AppResult<std::optional<DocValue>> load_config_value(const std::filesystem::path& path,
                                                     DocumentRules rules = config_document_rules);

}  // namespace corvane::config
