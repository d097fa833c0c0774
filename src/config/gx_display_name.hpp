// The display name of a named GX charger instance, kept by the instance
// manager in "gx-display-name.json" in the instance's directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::config {

// The name in `dir`/"gx-display-name.json", or none when the file cannot be
// read, is not the JSON text of one string, or the string is empty, longer
// than 48 characters or holds a character below U+0020 or from U+007F to
// U+009F. The name is returned as stored, not trimmed. Blocks on the read.
std::optional<std::string> read_gx_display_name(const std::filesystem::path& dir);

}  // namespace corvane::config
