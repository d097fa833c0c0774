/*
 * Exercises the life of the server's TLS identity, a certificate and private key kept as DER files
 * in a "tls" directory beside the configuration file. prepare_tls is the whole start: it loads or
 * creates the pair, builds a server configuration from it and replaces a stored pair that cannot
 * be used. The tests also call the steps beneath it, generate_tls_identity,
 * load_or_create_tls_identity and build_tls_server_config, to show which one reports a given
 * failure. Tests that touch files use their own temporary directory, so no pair carries over
 * between them.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "web/auth/credentials.hpp"
#include "web/tls/identity.hpp"

namespace corvane::web::tls {
namespace {

using testing::TempDir;

// The mask drops the file type bits, so a directory and a file can both be compared with plain
// values such as 0700.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The alternative names of a DER certificate as "DNS:x" / "IP:y".
std::vector<std::string> alt_names(const std::string& der) {
  // d2i_X509 moves the pointer it is given past what it parsed, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(cert, nullptr);
  std::vector<std::string> out;
  // Null when the certificate has no such extension; the loop then does nothing and the result is
  // empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                         ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      // Addresses are reduced to their length, 4 bytes for IPv4 and 16 for IPv6, so a test sees
      // how many of each kind there are but not which address.
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(gn->d.iPAddress)) + "bytes");
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

TEST(TlsIdentity, CreatedOnAFreshDataDirectoryAndReused) {
  TempDir dir;
  const auto config = dir / "config.yaml";
  auto first = prepare_tls(config, "0.0.0.0");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mode_of(dir / "tls"), 0700u);
  EXPECT_EQ(mode_of(dir / "tls/certificate.der"), 0600u);
  EXPECT_EQ(mode_of(dir / "tls/private-key.der"), 0600u);
  const auto der = TempDir::read(dir / "tls/certificate.der");
  EXPECT_EQ(der, first->identity.certificate_der);

  // The fingerprint is the SHA-256 of the file, as colon-separated pairs.
  auto hex = sha256_hex(der);
  std::string pairs;
  for (std::size_t i = 0; i < hex.size(); i += 2) pairs += (i ? ":" : "") + hex.substr(i, 2);
  EXPECT_EQ(first->identity.fingerprint, pairs);
  // 32 hash bytes give 32 pairs of two digits and 31 colons: 64 + 31 = 95.
  EXPECT_EQ(first->identity.fingerprint.size(), 95u);

  // Loosens the file's mode so that the second call has something to restore; the 0600 check at
  // the end would otherwise pass by itself.
  chmod((dir / "tls/certificate.der").c_str(), 0644);
  auto again = prepare_tls(config, "0.0.0.0");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->identity.created);
  EXPECT_EQ(again->identity.fingerprint, first->identity.fingerprint);
  EXPECT_EQ(mode_of(dir / "tls/certificate.der"), 0600u);
}

TEST(TlsIdentity, AlternativeNames) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  const std::vector<std::string> base = {"DNS:localhost", "DNS:corvane.local", "IP:4bytes", "IP:16bytes"};
  auto with = [&](std::string extra) {
    auto v = base;
    v.push_back(std::move(extra));
    return v;
  };
  // The wildcard addresses and the empty host add no name. "localhost" is appended although the
  // base has it, so the names are not made unique, and the order matters to the comparison.
  const Case cases[] = {
      {"0.0.0.0", base},
      {"::", base},
      {"", base},
      {"192.168.1.20", with("IP:4bytes")},
      {"fe80::1", with("IP:16bytes")},
      {"localhost", with("DNS:localhost")},
      {"gx.example", with("DNS:gx.example")},
  };
  for (const auto& c : cases) {
    auto id = generate_tls_identity(c.host);
    ASSERT_TRUE(id) << c.host;
    EXPECT_EQ(alt_names(id->certificate_der), c.want) << c.host;
    EXPECT_TRUE(build_tls_server_config(*id)) << c.host;
  }
  // A host with a non-ASCII letter is refused as a whole; no certificate is made with the base
  // names alone.
  auto bad = generate_tls_identity("caf\xc3\xa9.local");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unable to generate TLS identity");
}

TEST(TlsIdentity, OnlyACertificateMeansANewPair) {
  TempDir dir;
  // With no key beside it the certificate is of no use, so the pair is created afresh and this
  // content is overwritten.
  dir.write("tls/certificate.der", "old");
  auto id = load_or_create_tls_identity(dir / "config.yaml", "0.0.0.0");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->created);
  EXPECT_NE(TempDir::read(dir / "tls/certificate.der"), "old");
  EXPECT_TRUE(std::filesystem::exists(dir / "tls/private-key.der"));
}

TEST(TlsIdentity, DamagedPairIsReplacedWithAWarning) {
  // A valid pair of its own, so that its key parses correctly and fails just because it does not
  // belong to the stored certificate.
  auto other = generate_tls_identity("0.0.0.0");
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::string cert;  // empty: keep the good one
    std::string key;   // empty: keep the good one
  };
  const Case cases[] = {
      {"PEM certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", ""},
      {"key of another certificate", "", other->private_key_der},
      {"truncated key", "", "\x30\x82"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto config = dir / "config.yaml";
    auto good = prepare_tls(config, "0.0.0.0");
    ASSERT_TRUE(good);
    // The damage is written over a good pair, so both files exist and loading takes them as
    // stored.
    if (!c.cert.empty()) dir.write("tls/certificate.der", c.cert);
    if (!c.key.empty()) dir.write("tls/private-key.der", c.key);

    // Used as it stands, the pair is refused ...
    auto stored = load_or_create_tls_identity(config, "0.0.0.0");
    // Loading succeeds even for a damaged pair; it is building the server configuration that finds
    // the fault.
    ASSERT_TRUE(stored) << c.name;
    auto refused = build_tls_server_config(*stored);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), "generated TLS identity is invalid") << c.name;

    // ... so the start replaces it and keeps serving.
    testing::LogRecorder logs;
    auto replaced = prepare_tls(config, "0.0.0.0");
    ASSERT_TRUE(replaced) << c.name;
    EXPECT_TRUE(replaced->identity.created) << c.name;
    EXPECT_NE(replaced->identity.fingerprint, good->identity.fingerprint) << c.name;
    EXPECT_EQ(TempDir::read(dir / "tls/certificate.der"), replaced->identity.certificate_der) << c.name;
    // The recorder was made after the good pair was prepared, so the single warning belongs to the
    // replacement.
    EXPECT_EQ(logs.count({"WARN", "corvane::web::tls", "Stored TLS identity is unusable"}), 1u) << c.name;
  }
}

TEST(TlsIdentity, Failures) {
  EXPECT_EQ(load_or_create_tls_identity("config.yaml", "").error().message(),
            "configuration path has no parent data directory");

  TempDir dir;
  ASSERT_TRUE(prepare_tls(dir / "config.yaml", ""));
  chmod((dir / "tls/certificate.der").c_str(), 0);
  // Root can read a file of mode 0, so this part would fail when the tests run as root.
  if (geteuid() != 0) {
    auto unreadable = load_or_create_tls_identity(dir / "config.yaml", "");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "unable to read TLS certificate");
    // The message names the step that failed, and the underlying reason is kept as a cause.
    EXPECT_FALSE(unreadable.error().causes().empty());
  }
  std::filesystem::remove(dir / "tls/certificate.der");
  std::filesystem::create_directory(dir / "tls/certificate.der");
  // A directory in place of the certificate exists but cannot be read.
  auto dir_cert = load_or_create_tls_identity(dir / "config.yaml", "");
  ASSERT_FALSE(dir_cert);
  EXPECT_EQ(dir_cert.error().message(), "unable to read TLS certificate");
}

}  // namespace
}  // namespace corvane::web::tls
