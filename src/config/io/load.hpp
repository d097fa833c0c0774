// Reading "config.yaml" into the configuration document tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/io/doc_value.hpp"
#include "config/loading.hpp"
#include "core/error.hpp"

namespace corvane::config {

// The document-level rules that a configuration document passes before it
// is read into a Config: the root must be a mapping, the schema version must
// be one this release understands, retired settings are refused and older
// key layouts migrated. They may change the document in place.
using DocumentRules = AppResult<void> (*)(DocValue& document);

// The whole file as bytes; nullopt when it does not exist. Any other
// failure (no permission, a directory in its place) is AppError::Io with
// the system's text. Blocks.
AppResult<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// The largest "config.yaml" a start reads, backs up or offers as the kept
// file of settings recovery: hundreds of times any settings file, and less
// than an upload takes back. A larger file is not read at all, so that a
// file filled by accident cannot take a small device's memory and time
// before its web surface is up; nor is it copied.
inline constexpr std::uint64_t kConfigFileLimit = 1024 * 1024;

// Why a start takes no settings out of a file that it can open: larger than
// kConfigFileLimit, UTF-16 text (an editor's "Unicode", with its byte order
// mark; utf16_text), or other bytes that are not UTF-8. Each is an AppError::Io, as
// any other file that cannot be read.
enum class FileRefusal : std::uint8_t { TooLarge, Utf16, NotUtf8 };
AppError file_refusal_error(FileRefusal refusal);
// The refusal that an error of file_refusal_error stands for; none for any
// other error.
std::optional<FileRefusal> file_refusal_of(const AppError& error);

// UTF-16 text, with its byte order mark, as UTF-8; none where the bytes are
// no such text: no byte order mark, an odd byte, a lone surrogate, or a
// character written with two bytes of ASCII text. UTF-16 writes an ASCII
// character with a zero byte; two bytes of ASCII text are how two
// characters of UTF-8 text behind a UTF-16 byte order mark read, whose
// secrets would pass as other characters wherever the text is blanked.
std::optional<std::string> utf16_text(std::string_view bytes);

// The bytes of "config.yaml" as read_whole_file gives them, but at most
// kConfigFileLimit: a larger file is the TooLarge refusal, read no further
// than the limit. Blocks.
AppResult<std::optional<std::string>> read_config_file(const std::filesystem::path& path);

// Reads the file (read_config_file) as UTF-8 text and parses it into the
// document tree (parse_yaml_document), then applies `rules` when given: by
// default the rules of "config.yaml" (config_document_rules). Gives nullopt
// when the file does not exist; AppError::Io when it cannot be read, is too
// large or is not UTF-8 (the refusals above); AppError::Serialization for
// YAML faults and keys that cannot be converted; and the rules' error.
// Blocks on the read.
AppResult<std::optional<DocValue>> load_config_value(const std::filesystem::path& path,
                                                     DocumentRules rules = config_document_rules);

}  // namespace corvane::config
