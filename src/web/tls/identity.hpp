// The HTTPS server's TLS identity: a self-signed certificate and its private
// key kept in "tls" inside the data directory ("certificate.der",
// "private-key.der", both DER, mode 0600), created when missing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace corvane::web::tls {

inline constexpr std::string_view kNoDataDir = "configuration path has no parent data directory";
inline constexpr std::string_view kReadCertificate = "unable to read TLS certificate";
inline constexpr std::string_view kReadPrivateKey = "unable to read TLS private key";
inline constexpr std::string_view kGenerate = "unable to generate TLS identity";
inline constexpr std::string_view kInvalid = "generated TLS identity is invalid";

inline constexpr std::string_view kCertificateCommonName = "Corvane self-signed";

struct TlsServerIdentity {
  std::string certificate_der;
  std::string private_key_der;  // PKCS#8
  std::string fingerprint;      // tls_certificate_fingerprint of the certificate
  bool created = false;         // made now rather than read from the files
};

std::filesystem::path tls_dir(const std::filesystem::path& config_path);
std::filesystem::path certificate_path(const std::filesystem::path& config_path);
std::filesystem::path private_key_path(const std::filesystem::path& config_path);

// SHA-256 of the DER bytes as 32 lower-case hex pairs joined by ':'.
std::string tls_certificate_fingerprint(std::string_view der);

// The alternative names of a new certificate: localhost, corvane.local,
// 127.0.0.1, ::1 and the configured host unless it is "0.0.0.0", "::" or
// empty.
std::vector<std::string> subject_alt_names(std::string_view host);

// Reads the stored pair (making the files 0600), or creates, stores and
// returns a new one when either file is missing. Failures carry one of the
// texts above as their message.
MainResult<TlsServerIdentity> load_or_create_tls_identity(const std::filesystem::path& config_path,
                                                          std::string_view host);

// A new self-signed identity (P-256 key, ECDSA with SHA-256) for `host`,
// not stored.
MainResult<TlsServerIdentity> generate_tls_identity(std::string_view host);

// Writes the key, then the certificate, through the private-file writer.
MainResult<void> store_tls_identity(const std::filesystem::path& config_path,
                                    const TlsServerIdentity& identity);

// The shared, read-only TLS server configuration (TLS 1.2 and 1.3, no
// client certificates, the one certificate and its key).
class TlsServerConfig;

// Builds the configuration; fails with kInvalid when the key does not load
// as PKCS#8 or does not match the certificate.
MainResult<std::shared_ptr<TlsServerConfig>> build_tls_server_config(const TlsServerIdentity& identity);

struct PreparedTls {
  TlsServerIdentity identity;
  std::shared_ptr<TlsServerConfig> config;
};

// The identity and its server configuration for the web server start: a
// stored pair that cannot be used is replaced by a new one with a warning,
// so that the service keeps its web surface.
MainResult<PreparedTls> prepare_tls(const std::filesystem::path& config_path, std::string_view host);

}  // namespace corvane::web::tls
