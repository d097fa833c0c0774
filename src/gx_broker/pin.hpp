// The certificate pin of every TLS connection to the GX (its MQTT broker's
// encrypted port and its token API). The GX presents a self-signed
// certificate that no authority vouches for, so it is trusted by the SHA-256
// of the certificate it presented when it was paired.
//
// A pin checks one connection. Without an expected fingerprint it accepts any
// certificate and records its fingerprint (pairing: trust on first use); with
// one it refuses any other certificate, and still records what was presented
// so that the caller can report it. No chain, name or date check is made; the
// handshake signatures stay OpenSSL's own check, so a peer still has to hold
// the private key of the certificate it presents.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gx_broker {

using Fingerprint = std::array<std::uint8_t, 32>;

class CertificatePin {
 public:
  explicit CertificatePin(std::optional<Fingerprint> expected) : expected_(expected) {}

  static std::shared_ptr<CertificatePin> create(std::optional<Fingerprint> expected) {
    return std::make_shared<CertificatePin>(expected);
  }

  // The server-certificate check: records the SHA-256 of the end-entity
  // certificate's DER bytes (before comparing, so a refused one is recorded
  // too) and answers whether it is accepted.
  bool check_server_certificate(std::string_view leaf_der);

  // The fingerprint of the last certificate that reached the check.
  std::optional<Fingerprint> presented_certificate() const;
  const std::optional<Fingerprint>& expected() const { return expected_; }

 private:
  mutable std::mutex mu_;
  std::optional<Fingerprint> presented_;
  const std::optional<Fingerprint> expected_;
};

// 32 upper-case hexadecimal pairs joined by ":" (95 characters).
std::string format_fingerprint(const Fingerprint& fp);
// Exactly 32 parts of two hexadecimal digits (either case) joined by ":".
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

// SHA-256 of a byte string in the raw form.
Fingerprint sha256_of(std::string_view bytes);

}  // namespace corvane::gx_broker
