/*
 * Provides the server's TLS identity, a self-signed certificate with its key, kept as two DER
 * files in a directory beside the configuration file. prepare_tls() is the way in for start-up: it
 * loads the stored pair, or generates and stores one, and builds the server configuration from it.
 * A stored pair that gives no configuration is replaced once by a new one. The `created` flag
 * carries the difference between a loaded and a new pair from generate_tls_identity() to that
 * decision.
 */
#include "web/tls/identity.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/address.hpp>

#include "core/data_dir.hpp"
#include "core/private_file.hpp"
#include "logging/log.hpp"

namespace corvane::web::tls {

namespace {

// Lets unique_ptr free OpenSSL objects, so the early returns below release what was made so far.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Failure generate_failure(std::string_view cause) {
  return Failure(std::string(cause)).context(std::string(kGenerate));
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 127) return false;
  }
  return true;
}

// Adds one subject alternative name: an address as an IP entry, anything else as a DNS entry,
// because clients match an address they connect to against IP entries. False for an empty or
// non-ASCII name, as a DNS entry is an IA5String.
bool add_name(GENERAL_NAMES* names, const std::string& name) {
  if (!is_ascii(name) || name.empty()) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(name, ec);
  GENERAL_NAME* gn = nullptr;
  if (!ec) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
    if (!ip) return false;
    gn = GENERAL_NAME_new();
    if (!gn) {
      ASN1_OCTET_STRING_free(ip);
      return false;
    }
    // From here `gn` owns the value, so freeing `gn` frees both; until this call the value has to
    // be freed by itself.
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || !ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()))) {
      ASN1_IA5STRING_free(dns);
      return false;
    }
    gn = GENERAL_NAME_new();
    if (!gn) {
      ASN1_IA5STRING_free(dns);
      return false;
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
  }
  if (!sk_GENERAL_NAME_push(names, gn)) {
    // The list takes ownership only when the push succeeds.
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

// X509_add_ext() stores a copy, so `ext` still frees its own object. The position -1 appends.
bool add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::optional<std::string> read_whole(const std::filesystem::path& p, std::string& error) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = last_os_error().message();
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is tried again and is not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may change errno.
      error = last_os_error().message();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// For "/data/app.conf" this is "/data/tls". A bare file name would give a "tls" relative to the
// working directory, which load_or_create_tls_identity() refuses.
std::filesystem::path tls_dir(const std::filesystem::path& config_path) {
  return config_path.parent_path() / "tls";
}
std::filesystem::path certificate_path(const std::filesystem::path& config_path) {
  return tls_dir(config_path) / "certificate.der";
}
std::filesystem::path private_key_path(const std::filesystem::path& config_path) {
  return tls_dir(config_path) / "private-key.der";
}

std::string tls_certificate_fingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 digest bytes as two hex digits each, with 31 colons between them: 64 + 31 = 95.
  out.reserve(95);
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::vector<std::string> subject_alt_names(std::string_view host) {
  std::vector<std::string> names{"localhost", "corvane.local", "127.0.0.1", "::1"};
  // The wildcard addresses mean "listen everywhere" and are no name a client connects to, so they
  // add nothing.
  if (!host.empty() && host != "0.0.0.0" && host != "::") names.emplace_back(host);
  return names;
}

MainResult<TlsServerIdentity> generate_tls_identity(std::string_view host) {
  const auto names = subject_alt_names(host);

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Err(generate_failure("key generation failed"));

  NamesPtr san(sk_GENERAL_NAME_new_null());
  if (!san) return Err(generate_failure("out of memory"));
  for (const auto& n : names) {
    if (!add_name(san.get(), n))
      return Err(generate_failure(fmt::format("unusable subject alternative name {:?}", n)));
  }

  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
    return Err(generate_failure("certificate set-up failed"));
  // A random positive 127-bit serial number.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    return Err(generate_failure("no random bytes for the serial number"));
  // Clearing the top bit keeps the number positive in DER, and setting the next one fixes its
  // length at 16 bytes and rules out zero: a first byte of 0x00 becomes 0x40, and 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x40;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!ok) return Err(generate_failure("serial number failed"));

  // Fixed dates keep the certificate valid whatever the machine's clock says. The X509 variant of
  // the call picks the encoding that certificates require: UTCTime for 1975, GeneralizedTime for
  // 4096.
  ok = ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
       ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1;
  if (!ok) return Err(generate_failure("validity failed"));

  // `subject` points into the certificate and is not freed here. The same name is set as issuer,
  // as a self-signed certificate needs. The public key has to be in place before the "hash" key
  // identifier below, which is computed from it.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(kCertificateCommonName.data()),
                                  static_cast<int>(kCertificateCommonName.size()), -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  if (!ok) return Err(generate_failure("subject failed"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject of its extensions.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The names are encoded into the certificate, so `san` keeps its ownership of the list.
  ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
       add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
       add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
       add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!ok) return Err(generate_failure("extensions failed"));

  // Signing comes after every other change: the signature covers the encoded fields, and a later
  // edit would make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Err(generate_failure("signing failed"));

  TlsServerIdentity id;
  // The first call, with no buffer, only returns the length. The second writes and moves the
  // pointer it is given past the end, hence the separate `p`.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return Err(generate_failure("certificate encoding failed"));
  id.certificate_der.resize(static_cast<std::size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(id.certificate_der.data());
  i2d_X509(cert.get(), &p);

  Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return Err(generate_failure("key encoding failed"));
  len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) return Err(generate_failure("key encoding failed"));
  id.private_key_der.resize(static_cast<std::size_t>(len));
  p = reinterpret_cast<unsigned char*>(id.private_key_der.data());
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);

  id.fingerprint = tls_certificate_fingerprint(id.certificate_der);
  id.created = true;
  return id;
}

// Writes the key before the certificate. If the second write fails on a first start, the
// certificate is missing and the next load generates a new pair.
MainResult<void> store_tls_identity(const std::filesystem::path& config_path,
                                    const TlsServerIdentity& identity) {
  if (auto w = write_private_file(private_key_path(config_path), identity.private_key_der); !w) {
    return Err(Failure(w.error()));
  }
  if (auto w = write_private_file(certificate_path(config_path), identity.certificate_der); !w) {
    return Err(Failure(w.error()));
  }
  return {};
}

// Loads the pair when both files exist; if either is missing, both are made anew. The contents are
// not parsed here, so a damaged pair shows only when prepare_tls() builds the configuration.
// `host` matters only for a new pair: a stored certificate keeps the names it was made with.
MainResult<TlsServerIdentity> load_or_create_tls_identity(const std::filesystem::path& config_path,
                                                          std::string_view host) {
  if (!config_path.has_parent_path()) return Err(Failure(std::string(kNoDataDir)));
  if (auto made = core::create_private_dir(tls_dir(config_path)); !made) return Err(Failure(made.error()));

  const auto cert_path = certificate_path(config_path);
  const auto key_path = private_key_path(config_path);
  struct stat cst {
  }, kst{};
  if (::stat(cert_path.c_str(), &cst) == 0 && ::stat(key_path.c_str(), &kst) == 0) {
    // Sets the private mode again on each load, in case it was changed since the files were
    // written.
    for (const auto* p : {&cert_path, &key_path}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(*p, ec)) {
        if (auto r = set_private_mode(*p); !r) return Err(Failure(r.error()));
      }
    }
    TlsServerIdentity id;
    std::string error;
    auto cert = read_whole(cert_path, error);
    if (!cert) return Err(Failure(error).context(std::string(kReadCertificate)));
    auto key = read_whole(key_path, error);
    if (!key) return Err(Failure(error).context(std::string(kReadPrivateKey)));
    id.certificate_der = std::move(*cert);
    id.private_key_der = std::move(*key);
    id.fingerprint = tls_certificate_fingerprint(id.certificate_der);
    return id;
  }

  auto id = generate_tls_identity(host);
  if (!id) return id;
  if (auto stored = store_tls_identity(config_path, *id); !stored) return Err(std::move(stored).error());
  return id;
}

MainResult<PreparedTls> prepare_tls(const std::filesystem::path& config_path, std::string_view host) {
  auto id = load_or_create_tls_identity(config_path, host);
  if (!id) return Err(std::move(id).error());
  auto cfg = build_tls_server_config(*id);
  if (cfg) return PreparedTls{std::move(*id), std::move(*cfg)};
  // A pair generated a moment ago is not replaced, since another made the same way offers no
  // better chance; the error goes to the caller.
  if (id->created) return Err(std::move(cfg).error());

  // The stored pair cannot serve (damaged, not PKCS#8, or a key of another
  // certificate): a new one keeps the web surface up.
  LOG_WARN("corvane::web::tls", "Stored TLS identity is unusable; replacing it with a new self-signed one",
           logging::display(
               "error", cfg.error().causes().empty() ? cfg.error().message() : cfg.error().causes().front()),
           logging::display("path", tls_dir(config_path).string()));
  // The new certificate has another fingerprint, so clients that accepted the old one will be
  // asked again. It is stored before it is tried, and a second failure is returned without a
  // further attempt.
  auto fresh = generate_tls_identity(host);
  if (!fresh) return Err(std::move(fresh).error());
  if (auto stored = store_tls_identity(config_path, *fresh); !stored) return Err(std::move(stored).error());
  auto again = build_tls_server_config(*fresh);
  if (!again) return Err(std::move(again).error());
  return PreparedTls{std::move(*fresh), std::move(*again)};
}

}  // namespace corvane::web::tls
