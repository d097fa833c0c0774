// Digests of byte strings, in the lower-case hexadecimal form that files,
// names and comparisons of the program use.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane
