// The release-signing key and the signature over a release's checksum list
// ("SHA256SUMS" with its detached "SHA256SUMS.sig"): RSASSA-PSS with SHA-256,
// MGF1-SHA-256 and a 32-byte salt, against a PKCS#1 RSA public key in PEM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::updater {

// An RSA public key as its big-endian magnitudes (no sign byte).
struct RsaPublicKey {
  std::string modulus;
  std::string exponent;
};

// The DER bytes of a PEM text: lines split at LF, one trailing CR removed,
// marker lines (starting "-----") dropped, each rest trimmed and all joined,
// then strict Base64. Errors: "Release signing public key is empty",
// "Invalid release signing public key: {decoder's text}".
AppResult<std::string> decode_signing_key_pem(std::string_view pem);

// Reads an RSAPublicKey: one SEQUENCE of two minimal positive INTEGERs
// (modulus, exponent) filling the data exactly, with short-form lengths, or
// long forms of one byte >= 0x80 or two bytes whose first is not zero. None
// for any other structure.
std::optional<RsaPublicKey> read_rsa_public_key_der(std::string_view der);

// Keys the release signature accepts: a modulus of 2048 to 8192 bits and an
// odd public exponent of at least 3 and below 2^33.
bool is_acceptable_signing_key(const RsaPublicKey& key);

// Verifies `signature` over `sums` (the checksum list's bytes, exactly as
// they are) with the key in `public_key_pem`, decoded afresh on every call.
// Keys of 2048 to 8192 bits with an odd exponent 3 <= e < 2^33 are accepted;
// the signature must be exactly as long as the modulus. Any failure after the
// key text decoded is "Release checksum signature verification failed".
AppResult<void> verify_checksums_signature(std::string_view public_key_pem, std::string_view sums,
                                           std::string_view signature);

}  // namespace corvane::updater
