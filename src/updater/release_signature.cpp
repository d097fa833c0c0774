/*
 * Decides whether a checksum list was signed by the holder of a given RSA key. The key travels
 * from PEM text to DER bytes, then to two big-endian magnitudes, is checked for size and exponent,
 * and only then becomes an OpenSSL key for the PSS check. The DER reader works on views that
 * shrink as elements are taken, so leftover bytes show up as a non-empty view. OpenSSL objects are
 * held by owning pointers, which lets every early return release them.
 */
#include "updater/release_signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <bit>
#include <memory>

#include "core/base64.hpp"
#include "core/unicode_space.hpp"

namespace corvane::updater {

namespace {

constexpr std::string_view kVerificationFailed = "Release checksum signature verification failed";
constexpr std::size_t kMinModulusBits = 2048;
constexpr std::size_t kMaxModulusBits = 8192;
constexpr std::uint64_t kExponentLimit = std::uint64_t{1} << 33;

// One DER element of the expected tag at the front of `in`; its content, with
// `in` advanced past it. Lengths in short form, or in long form with one byte
// of at least 0x80 or two bytes whose first is not zero.
std::optional<std::string_view> take_element(std::string_view& in, unsigned char tag) {
  // Two bytes are the least an element can have: its tag and the first length byte.
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != tag) return std::nullopt;
  const auto first = static_cast<unsigned char>(in[1]);
  std::size_t length = 0;
  std::size_t header = 2;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x81) {
    if (in.size() < 3) return std::nullopt;
    length = static_cast<unsigned char>(in[2]);
    // A length below 0x80 must use the short form; accepting it here would give one key several
    // encodings.
    if (length < 0x80) return std::nullopt;
    header = 3;
  } else if (first == 0x82) {
    if (in.size() < 4) return std::nullopt;
    const auto hi = static_cast<unsigned char>(in[2]);
    if (hi == 0) return std::nullopt;
    // Example: 82 01 01 gives (1 << 8) | 1 = 257, the content size of a 2048-bit modulus with its
    // sign byte.
    length = (std::size_t{hi} << 8) | static_cast<unsigned char>(in[3]);
    header = 4;
  } else {
    return std::nullopt;
  }
  // `in` holds at least `header` bytes by now, so the subtraction can't wrap, whereas adding up
  // header and length is not needed at all.
  if (in.size() - header < length) return std::nullopt;
  auto content = in.substr(header, length);
  in.remove_prefix(header + length);
  return content;
}

// The magnitude of a minimal, non-negative DER INTEGER (its sign byte
// dropped); none for an empty, negative or padded encoding.
std::optional<std::string_view> take_positive_integer(std::string_view& in) {
  auto content = take_element(in, 0x02);
  if (!content || content->empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>((*content)[0]);
  if (b0 & 0x80) return std::nullopt;
  // A leading zero is allowed only where the next byte has its top bit set: 00 80 gives 80, 00 7F
  // is refused. A lone 00 stays as the value zero, which is_acceptable_signing_key turns down
  // later.
  if (b0 == 0 && content->size() > 1) {
    if ((static_cast<unsigned char>((*content)[1]) & 0x80) == 0) return std::nullopt;
    content->remove_prefix(1);
  }
  return content;
}

// Counts from the highest set bit, leading zero bytes ignored: 01 00 01 gives 2 * 8 + 1 = 17.
// Empty or all-zero input gives 0.
std::size_t bit_length(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude.remove_prefix(1);
  if (magnitude.empty()) return 0;
  return (magnitude.size() - 1) * 8 +
         std::bit_width(static_cast<unsigned>(static_cast<unsigned char>(magnitude[0])));
}

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Gives null on any OpenSSL failure. The builder keeps references to the pushed numbers, so `n`
// and `e` must live until OSSL_PARAM_BLD_to_param has run.
std::unique_ptr<EVP_PKEY, PkeyFree> make_public_key(const RsaPublicKey& key) {
  std::unique_ptr<BIGNUM, BnFree> n(
      BN_bin2bn(bytes_of(key.modulus), static_cast<int>(key.modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(
      BN_bin2bn(bytes_of(key.exponent), static_cast<int>(key.exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // The pointer from EVP_PKEY_fromdata is the caller's to free, so it is wrapped at once.
  return std::unique_ptr<EVP_PKEY, PkeyFree>(raw);
}

// The context's settings can be made only after EVP_DigestVerifyInit has supplied `pctx`; the
// chain of || keeps that order and stops at the first failure.
bool verify_pss_sha256(const RsaPublicKey& key, std::string_view message, std::string_view signature) {
  auto pkey = make_public_key(key);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!pkey || !md) return false;
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0) {
    return false;
  }
  // Only 1 means a match; 0 and negative values are a mismatch or an error, and both count as
  // failure.
  return EVP_DigestVerify(md.get(), bytes_of(signature), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

}  // namespace

bool is_acceptable_signing_key(const RsaPublicKey& key) {
  const std::size_t bits = bit_length(key.modulus);
  if (bits < kMinModulusBits || bits > kMaxModulusBits) return false;
  // Keeps the loop below within 64 bits. Without it a long exponent would shift its high bytes out
  // and could look like a small one.
  if (bit_length(key.exponent) > 33) return false;
  std::uint64_t e = 0;
  for (char c : key.exponent) e = (e << 8) | static_cast<unsigned char>(c);
  // 65537 passes; an empty exponent yields 0 and fails the lower bound.
  return e >= 3 && e < kExponentLimit && (e & 1) == 1;
}

AppResult<std::string> decode_signing_key_pem(std::string_view pem) {
  std::string body;
  while (true) {
    const auto lf = pem.find('\n');
    std::string_view line = pem.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "-----") body.append(core::trim_unicode_space(line));
    // The last line may lack an LF, so it is handled before the loop ends; a text ending in LF
    // just yields one more empty line.
    if (lf == std::string_view::npos) break;
    pem.remove_prefix(lf + 1);
  }
  if (body.empty()) return Err(AppError::update("Release signing public key is empty"));
  auto der = base64_decode(body);
  if (!der) return Err(AppError::update("Invalid release signing public key: " + der.error()));
  return std::move(der).value();
}

// Emptiness is tested at both levels: `der` after the sequence, and the sequence after its second
// integer. The magnitudes are copied at the end, so the result doesn't depend on the caller's
// buffer.
std::optional<RsaPublicKey> read_rsa_public_key_der(std::string_view der) {
  auto seq = take_element(der, 0x30);
  if (!seq || !der.empty()) return std::nullopt;
  auto n = take_positive_integer(*seq);
  if (!n) return std::nullopt;
  auto e = take_positive_integer(*seq);
  if (!e || !seq->empty()) return std::nullopt;
  return RsaPublicKey{std::string(*n), std::string(*e)};
}

// An unreadable key text returns the decoder's own error; later failures share one message and
// carry the "untrusted" mark, so they can't be told apart from outside.
AppResult<void> verify_checksums_signature(std::string_view public_key_pem, std::string_view sums,
                                           std::string_view signature) {
  auto der = decode_signing_key_pem(public_key_pem);
  if (!der) return Err(std::move(der).error());
  auto key = read_rsa_public_key_der(*der);
  // The order matters: `key` is dereferenced only after the test for none, and the signature check
  // comes last. The length rounds up to whole bytes: 2048 bits give (2048 + 7) / 8 = 256.
  if (!key || !is_acceptable_signing_key(*key) || signature.size() != (bit_length(key->modulus) + 7) / 8 ||
      !verify_pss_sha256(*key, sums, signature)) {
    return Err(AppError::update(std::string(kVerificationFailed)).with_failure("untrusted"));
  }
  return {};
}

}  // namespace corvane::updater
