/*
 * Hashes server certificates, compares them with a pinned fingerprint, and converts fingerprints
 * to and from colon-separated hexadecimal text. The mutex covers only the digest last presented,
 * so one thread can read it while another checks a certificate.
 */
#include "gx_broker/pin.hpp"

#include <openssl/sha.h>

namespace corvane::gx_broker {

Fingerprint sha256_of(std::string_view bytes) {
  Fingerprint out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

bool CertificatePin::check_server_certificate(std::string_view leaf_der) {
  const Fingerprint digest = sha256_of(leaf_der);
  {
    // The digest is kept before the verdict, so presented_certificate also returns one that was
    // refused. With no expected fingerprint, any certificate passes.
    std::lock_guard lk(mu_);
    presented_ = digest;
  }
  return !expected_ || *expected_ == digest;
}

std::optional<Fingerprint> CertificatePin::presented_certificate() const {
  std::lock_guard lk(mu_);
  return presented_;
}

std::string format_fingerprint(const Fingerprint& fp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(fp.size() * 3 - 1);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[fp[i] >> 4];
    out += kHex[fp[i] & 0x0F];
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
  Fingerprint out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto colon = text.find(':', pos);
    const std::string_view piece =
        text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // Testing the count first keeps the write below inside `out`. Empty text, a trailing colon and
    // a lone digit fail on the length; "0F" gives 0 * 16 + 15 = 15.
    if (part >= out.size() || piece.size() != 2) return std::nullopt;
    const int hi = hex_value(piece[0]);
    const int lo = hex_value(piece[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(hi * 16 + lo);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (part != out.size()) return std::nullopt;
  return out;
}

}  // namespace corvane::gx_broker
