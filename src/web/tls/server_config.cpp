/*
 * Builds the SSL context the listener serves with, from a DER certificate and a DER private key.
 * Everything is set on one context in order: protocol bounds and options, the certificate, the
 * key, then the check that the two belong together. The first step that fails ends the build with
 * a Failure, and the half-filled context goes with its shared_ptr.
 */
#include "web/tls/server_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvane::web::tls {

namespace {

std::string openssl_error_text() {
  // Takes the earliest queued error and drops the rest, so that a later failure on this thread
  // does not report leftovers.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Failure invalid(std::string cause) {
  return Failure(std::move(cause)).context(std::string(kInvalid));
}

}  // namespace

MainResult<std::shared_ptr<TlsServerConfig>> build_tls_server_config(const TlsServerIdentity& identity) {
  ERR_clear_error();
  auto cfg = std::make_shared<TlsServerConfig>();
  SSL_CTX* ctx = cfg->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Err(invalid(openssl_error_text()));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  // d2i_X509 moves cp past what it parsed: a 900-byte certificate followed by 10 more bytes leaves
  // cp short of the end and is refused.
  const auto* cp = reinterpret_cast<const unsigned char*>(identity.certificate_der.data());
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(identity.certificate_der.size()));
  if (!cert || cp != reinterpret_cast<const unsigned char*>(identity.certificate_der.data()) +
                         identity.certificate_der.size()) {
    X509_free(cert);
    return Err(invalid("the certificate is not one DER-encoded X.509 certificate"));
  }
  const int used = SSL_CTX_use_certificate(ctx, cert);
  // The context keeps a reference of its own, so this one is released whether or not the call
  // succeeded.
  X509_free(cert);
  if (used != 1) return Err(invalid(openssl_error_text()));

  const auto* kp = reinterpret_cast<const unsigned char*>(identity.private_key_der.data());
  PKCS8_PRIV_KEY_INFO* p8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(identity.private_key_der.size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) return Err(invalid("the private key is not a PKCS#8 document"));
  const int key_used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (key_used != 1) return Err(invalid(openssl_error_text()));
  if (SSL_CTX_check_private_key(ctx) != 1) return Err(invalid(openssl_error_text()));
  return cfg;
}

}  // namespace corvane::web::tls
