/*
 * Implements the client side of HTTP Digest authentication: it parses a server's challenge header
 * and computes the Authorization value that answers it. parse_normalised_challenge adjusts one
 * algorithm spelling and hands over to parse_digest_challenge, which fills a DigestChallenge.
 * digest_authorization then hashes that challenge together with the request, and counts each use
 * of the nonce inside the challenge, so the same object must be kept for as long as its nonce is
 * reused. Syntax errors, unknown algorithms and hash failures all come back as an empty optional.
 */
#include "charger_adapters/warp_http/digest.hpp"

#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/ascii_text.hpp"
#include "core/text.hpp"

namespace corvane::charger_adapters::warp {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// The characters of an HTTP token. The scheme word, parameter names and unquoted values consist of
// these, so a value holding a space, comma, slash or equals sign must be quoted.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads name=value pairs after the scheme word; none on a syntax error.
std::optional<std::map<std::string, std::string>> parse_params(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  auto skip_ows = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  // Each pass reads one pair. Spaces and commas before a name are skipped, so empty list elements
  // and a trailing comma are accepted, and an empty string gives an empty map. The text realm="a,
  // b", stale=false yields realm as a, b and stale as false.
  while (true) {
    while (i < s.size() && (is_space(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    if (i == start) return std::nullopt;
    std::string name;
    // Parameter names are case-insensitive; storing them in lower case lets the lookups use one
    // spelling.
    for (char c : s.substr(start, i - start)) name.push_back(ascii_lower(c));
    skip_ows();
    // This also refuses a header that carries a second challenge: after a comma, Basic realm="x"
    // reads Basic as a name and then finds no equals sign.
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skip_ows();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // value.
        if (c == '\\' && i < s.size()) {
          value.push_back(s[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t vstart = i;
      while (i < s.size() && is_tchar(s[i])) ++i;
      if (i == vstart) return std::nullopt;
      value.assign(s.substr(vstart, i - vstart));
    }
    // A repeated name overwrites the earlier value.
    out[std::move(name)] = std::move(value);
    skip_ows();
    if (i < s.size() && s[i] != ',') return std::nullopt;
  }
  return out;
}

// Compares case-sensitively and exactly, so SHA256 without the hyphen is unknown here;
// parse_normalised_challenge rewrites that form beforehand.
std::optional<DigestAlgorithm> algorithm_named(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, DigestAlgorithm>, 6> kNames{{
      {"MD5", DigestAlgorithm::Md5},
      {"MD5-sess", DigestAlgorithm::Md5Sess},
      {"SHA-256", DigestAlgorithm::Sha256},
      {"SHA-256-sess", DigestAlgorithm::Sha256Sess},
      {"SHA-512-256", DigestAlgorithm::Sha512_256},
      {"SHA-512-256-sess", DigestAlgorithm::Sha512_256Sess},
  }};
  for (const auto& [n, a] : kNames) {
    if (n == name) return a;
  }
  return std::nullopt;
}

bool is_sess(DigestAlgorithm a) {
  return a == DigestAlgorithm::Md5Sess || a == DigestAlgorithm::Sha256Sess ||
         a == DigestAlgorithm::Sha512_256Sess;
}

// A -sess variant uses the same hash as its base algorithm; only the first hash input differs, in
// digest_authorization. The returned objects belong to OpenSSL and must not be freed.
const EVP_MD* md_of(DigestAlgorithm a) {
  switch (a) {
    case DigestAlgorithm::Md5:
    case DigestAlgorithm::Md5Sess:
      return EVP_md5();
    case DigestAlgorithm::Sha256:
    case DigestAlgorithm::Sha256Sess:
      return EVP_sha256();
    case DigestAlgorithm::Sha512_256:
    case DigestAlgorithm::Sha512_256Sess:
      return EVP_sha512_256();
  }
  return nullptr;
}

// Lower case matters: these digits are fed into further hashes, so upper case would change the
// final response.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Hashes data in one call and returns two hex digits per byte, 32 for MD5. A null md counts as a
// failure, which covers the nullptr that md_of can return.
std::optional<std::string> hash_hex(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    return std::nullopt;
  }
  return hex(out.data(), len);
}

// A quoted-string with '"' and '\' escaped.
std::string dquote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// RFC 5987 ext-value: UTF-8'' followed by the percent-encoded bytes.
std::string ext_value(std::string_view s) {
  std::string out = "UTF-8''";
  // Iterating as unsigned char keeps bytes from 0x80 up positive, so each prints as two hex
  // digits. The two UTF-8 bytes of ü become %C3%BC.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// Accepts one Digest challenge, with the scheme word in any case. realm and nonce are mandatory
// because both enter the hashes; the other parameters keep their DigestChallenge defaults when
// absent.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view header) {
  header = trim_ascii_space(header);
  std::size_t i = 0;
  while (i < header.size() && is_tchar(header[i])) ++i;
  if (!ascii_iequals(header.substr(0, i), "Digest")) return std::nullopt;
  // Whitespace must follow the scheme word. The bare word passes this test and fails later for
  // lack of a realm.
  if (i < header.size() && !is_space(header[i])) return std::nullopt;
  auto params = parse_params(header.substr(i));
  if (!params) return std::nullopt;
  auto get = [&](const char* name) -> const std::string* {
    auto it = params->find(name);
    return it == params->end() ? nullptr : &it->second;
  };
  DigestChallenge c;
  const auto* realm = get("realm");
  const auto* nonce = get("nonce");
  if (realm == nullptr || nonce == nullptr) return std::nullopt;
  c.realm = *realm;
  c.nonce = *nonce;
  if (const auto* v = get("opaque")) c.opaque = *v;
  if (const auto* v = get("domain")) c.domain = *v;
  if (const auto* v = get("stale")) c.stale = ascii_iequals(*v, "true");
  if (const auto* v = get("userhash")) c.userhash = ascii_iequals(*v, "true");
  if (const auto* v = get("charset")) c.charset = *v;
  if (const auto* v = get("algorithm")) {
    auto a = algorithm_named(*v);
    // An algorithm that cannot be computed rejects the whole challenge instead of falling back to
    // another one.
    if (!a) return std::nullopt;
    c.algorithm = *a;
    c.algorithm_token = *v;
  }
  // The value is a comma-separated list, so "auth, auth-int" sets both flags. Unknown items are
  // ignored, but a list without a known one rejects the challenge. Without qop both flags stay as
  // they were, and digest_authorization chooses the response form from them.
  if (const auto* v = get("qop")) {
    std::string_view rest = *v;
    while (true) {
      const auto comma = rest.find(',');
      const auto item = trim_ascii_space(rest.substr(0, comma));
      if (item == "auth") c.qop_auth = true;
      if (item == "auth-int") c.qop_auth_int = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!c.qop_auth && !c.qop_auth_int) return std::nullopt;
  }
  return c;
}

// Rewrites an algorithm piece SHA256 to SHA-256 before parsing, while remembering the server's own
// spelling. The split ignores quotes, which does no harm to a quoted comma because the pieces are
// joined again unchanged. Digest realm="a,b", algorithm="SHA256" is parsed with algorithm=SHA-256,
// and the token kept is SHA256.
std::optional<DigestChallenge> parse_normalised_challenge(std::string_view header) {
  std::optional<std::string> token;
  std::string joined;
  joined.reserve(header.size() + 8);
  std::size_t start = 0;
  while (true) {
    const auto comma = header.find(',', start);
    std::string_view piece =
        header.substr(start, comma == std::string_view::npos ? header.npos : comma - start);
    const auto eq = piece.find('=');
    bool replaced = false;
    if (eq != std::string_view::npos && ascii_iequals(trim_ascii_space(piece.substr(0, eq)), "algorithm")) {
      std::string_view value = trim_ascii_space(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      token = std::string(value);
      if (value == "SHA256") {
        joined += " algorithm=SHA-256";
        replaced = true;
      }
    }
    if (!replaced) joined += piece;
    if (comma == std::string_view::npos) break;
    joined.push_back(',');
    start = comma + 1;
  }
  auto challenge = parse_digest_challenge(joined);
  // Overrides the token set by the parser, so the answer repeats the server's spelling without
  // quotes. If no algorithm piece was recognised the token is empty, and digest_authorization
  // omits the parameter.
  if (challenge) challenge->algorithm_token = std::move(token);
  return challenge;
}

// Builds the header value for one request. The challenge is changed by each call and is not locked
// here, so callers sharing one must serialise their calls. The method, URI, body and cnonce given
// must be those of the request really sent, or the server computes a different response.
std::optional<std::string> digest_authorization(DigestChallenge& c, const DigestRequest& r) {
  const EVP_MD* md = md_of(c.algorithm);
  // Counted before use, so the first answer to a new nonce carries 00000001. The count advances
  // even when a hash below fails.
  c.nonce_count += 1;
  const std::string nc = fmt::format("{:08x}", c.nonce_count);
  const bool has_qop = c.qop_auth || c.qop_auth_int;
  // When the server offers both modes, auth-int wins, and the body is then protected by the hash
  // as well.
  const std::string_view qop = c.qop_auth_int ? "auth-int" : "auth";

  auto ha1 = hash_hex(md, fmt::format("{}:{}:{}", r.username, c.realm, r.password));
  if (!ha1) return std::nullopt;
  // Session variants mix the server nonce and the client nonce into the first hash.
  if (is_sess(c.algorithm)) {
    ha1 = hash_hex(md, fmt::format("{}:{}:{}", *ha1, c.nonce, r.cnonce));
    if (!ha1) return std::nullopt;
  }
  std::optional<std::string> ha2;
  // auth-int adds the body's hash to the second hash. An empty body is hashed too and not left
  // out.
  if (has_qop && c.qop_auth_int) {
    auto body_hash = hash_hex(md, r.body);
    if (!body_hash) return std::nullopt;
    ha2 = hash_hex(md, fmt::format("{}:{}:{}", r.method, r.uri, *body_hash));
  } else {
    ha2 = hash_hex(md, fmt::format("{}:{}", r.method, r.uri));
  }
  if (!ha2) return std::nullopt;
  // With qop the count, client nonce and mode are part of the hash and must match the values sent
  // below. Without qop the older three-part form applies, and none of them is sent.
  const auto response =
      has_qop ? hash_hex(md, fmt::format("{}:{}:{}:{}:{}:{}", *ha1, c.nonce, nc, r.cnonce, qop, *ha2))
              : hash_hex(md, fmt::format("{}:{}:{}", *ha1, c.nonce, *ha2));
  if (!response) return std::nullopt;

  std::string out = "Digest ";
  // With userhash the header carries a hash of name and realm in place of the name, while the
  // first hash above still uses the plain name.
  if (c.userhash) {
    auto hashed = hash_hex(md, fmt::format("{}:{}", r.username, c.realm));
    if (!hashed) return std::nullopt;
    out += "username=" + dquote(*hashed);
  } else if (c.charset && ascii_iequals(*c.charset, "UTF-8") && !is_ascii(r.username)) {
    out += "username*=" + ext_value(r.username);
  } else {
    out += "username=" + dquote(r.username);
  }
  out += ", realm=" + dquote(c.realm);
  out += ", uri=" + dquote(r.uri);
  if (c.algorithm_token) out += ", algorithm=" + *c.algorithm_token;
  out += ", nonce=" + dquote(c.nonce);
  if (has_qop) {
    // nc and qop are sent unquoted, cnonce quoted.
    out += fmt::format(", nc={}, cnonce={}, qop={}", nc, dquote(r.cnonce), qop);
  }
  out += ", response=" + dquote(*response);
  // opaque is not part of any hash; it is handed back to the server unchanged.
  if (c.opaque) out += ", opaque=" + dquote(*c.opaque);
  if (c.userhash) out += ", userhash=true";
  return out;
}

// Returns 16 random bytes as 32 hex characters, which need no escaping inside a quoted string.
std::string fresh_cnonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The generator never fails on a seeded system; fall back to the
    // OS source through OpenSSL's private generator.
    RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size()));
  }
  return hex(bytes.data(), bytes.size());
}

}  // namespace corvane::charger_adapters::warp
