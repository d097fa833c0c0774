// HTTP Digest access authentication (RFC 7616, compatible with RFC 2617 and
// the RFC 2069 form): the parsed challenge of a server and the
// "authorization" value that answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::charger_adapters::warp {

enum class DigestAlgorithm : std::uint8_t { Md5, Md5Sess, Sha256, Sha256Sess, Sha512_256, Sha512_256Sess };

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  std::optional<std::string> domain;
  bool stale = false;
  DigestAlgorithm algorithm = DigestAlgorithm::Md5;
  bool qop_auth = false;
  bool qop_auth_int = false;
  bool userhash = false;
  std::optional<std::string> charset;
  std::uint32_t nonce_count = 0;
  // The algorithm parameter exactly as the server sent it, without quotes;
  // absent when the challenge names none. Answers repeat it.
  std::optional<std::string> algorithm_token;
};

// Parses a "www-authenticate" value of the Digest scheme. Algorithm names
// are matched exactly ("SHA-256", never "sha-256"); an unknown one, a missing
// realm or nonce, or a qop list offering neither auth nor auth-int gives none.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view header);

// The WARP charger's form of challenge: every comma-separated piece whose
// name is "algorithm" (any case) sets the algorithm token, and a token of
// exactly "SHA256" is rewritten to SHA-256 before parsing. The token is kept
// as sent.
std::optional<DigestChallenge> parse_normalised_challenge(std::string_view header);

struct DigestRequest {
  std::string_view username;
  std::string_view password;
  std::string_view method;
  std::string_view uri;
  std::string_view body;  // hashed for auth-int
  std::string_view cnonce;
};

// The "authorization" value for the next use of `challenge`: raises its
// nonce count first, prefers auth-int over auth, and uses the RFC 2069 form
// when the challenge offers no qop. Fails (none) only when hashing fails.
std::optional<std::string> digest_authorization(DigestChallenge& challenge, const DigestRequest& request);

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string fresh_cnonce();

}  // namespace corvane::charger_adapters::warp
