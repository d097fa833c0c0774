// Text helpers shared by every module: UTF-8 checks and the lossy
// conversion used wherever bytes from the outside are shown to a person.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// The path as text the way it is shown to a person: byte sequences that are not
// valid UTF-8 are replaced by U+FFFD (one per maximal invalid subpart).
std::string path_display(const std::filesystem::path& path);
// The same replacement for any byte string.
std::string utf8_lossy(std::string_view bytes);
// True when `bytes` is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `text` in double quotes with the escapes of a debug form, as log lines and
// error texts show a value: \" \\ \n \r \t \0, other control characters
// as \u{hex}; everything else byte for byte.
std::string debug_quoted(std::string_view text);

// Appends `text` as a JSON string to `out`: quotation mark and backslash
// escaped, the short escapes \b \t \n \f \r, \u00xx (lower case) for the
// other bytes below 0x20, every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

// Equality ignoring ASCII case (header names, schemes, tokens).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace corvane
