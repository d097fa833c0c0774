// Standard Base64 (RFC 4648, section 4): the one encoder and strict decoder
// of the program. OpenSSL's decoder accepts white space, missing padding and
// stray bits; this one accepts only the canonical form.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane {

// The standard alphabet, with "=" padding unless `pad` is false.
std::string base64_encode(std::string_view bytes, bool pad = true);

// Decodes canonical padded Base64: the standard alphabet only (no white
// space), a length that is a multiple of four, "=" only as the last one or two
// characters, and zero bits below the last encoded byte. The error is a short
// text naming the fault, for example "Invalid symbol 33, offset 4.".
Result<std::string, std::string> base64_decode(std::string_view text);

}  // namespace corvane
