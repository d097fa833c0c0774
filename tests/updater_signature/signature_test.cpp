// The release signature over "SHA256SUMS": keys and signatures made by the
// openssl command line, decoded and checked by our own reader and verifier.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/outside_endpoints.hpp"
#include "support/openssl_signer.hpp"
#include "support/temp_dir.hpp"
#include "updater/release_signature.hpp"

namespace corvane::updater {
namespace {

using testing::OpensslKey;
using testing::OpensslSigner;
using testing::TempDir;

// The verifier gives this one text for a bad signature, a key it does not accept and a key whose
// DER is malformed. Only key text that is empty or not valid Base64 gets a message of its own.
constexpr std::string_view kFailed = "Release checksum signature verification failed";

// Two lines in the form sha256sum writes. The signature covers the plain bytes, so nothing here
// reads the hashes or looks for the named archives.
const std::string kSums =
    "8d2b698395f6c8e7d41f20c9f94aa62497ac0b89785b41a78fd91a6fb4480fc9  "
    "corvane-1.2.3-x86_64-unknown-linux-gnu.tar.gz\n"
    "4edbd2cb867dc202eba0e95333a58c5130e951e36d8785f604714fb4503d3b57  venus-data-corvane-1.2.3-armv7.tgz\n";

// Puts a CR before every LF, so "a\n" becomes "a\r\n". Text that has CR LF already would get a
// second CR.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Making RSA keys is slow, so one set is made for the whole suite and shared. Tests only read it,
// which keeps them independent of their order.
class ReleaseSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new OpensslSigner();
    keys_ = new std::map<std::string, OpensslKey>{
        {"3072", signer_->key("k3072", 3072)},
        {"2048", signer_->key("k2048", 2048)},
        {"1024", signer_->key("k1024", 1024)},
        {"e3", signer_->key("ke3", 2048, 3)},
    };
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete signer_;
  }
  // at() throws for a name that was not set up, where operator[] would quietly add an empty key.
  static const OpensslKey& key(const std::string& name) { return keys_->at(name); }

  static OpensslSigner* signer_;
  static std::map<std::string, OpensslKey>* keys_;
};
OpensslSigner* ReleaseSignature::signer_ = nullptr;
std::map<std::string, OpensslKey>* ReleaseSignature::keys_ = nullptr;

// Turns both outcomes into text, so one comparison covers success and the exact message, and a
// failing test prints what came back.
std::string error_text(const AppResult<void>& r) {
  return r ? "ok" : r.error().message();
}

TEST_F(ReleaseSignature, OpensslSignaturesVerifyOverTheExactBytes) {
  const auto& k = key("3072");
  // 398 bytes of DER give 532 Base64 characters, in 9 lines with their LFs 541; the marker lines
  // add 31 and 29, which makes 601.
  EXPECT_EQ(k.public_pem.size(), 601u);  // the built-in key's form
  const auto sig = signer_->sign(k, kSums);
  // An RSA signature is as long as the modulus: 3072 / 8 = 384 bytes.
  ASSERT_EQ(sig.size(), 384u);
  EXPECT_EQ(error_text(verify_checksums_signature(k.public_pem, kSums, sig)), "ok");

  // A list signed with CR LF line ends verifies as it is.
  const auto sums_crlf = crlf(kSums);
  EXPECT_EQ(error_text(verify_checksums_signature(k.public_pem, sums_crlf, signer_->sign(k, sums_crlf))),
            "ok");

  // The same key text with CR LF line ends and another marker label.
  std::string pem = crlf(k.public_pem);
  // 14 is the length of "RSA PUBLIC KEY". Only the first occurrence is replaced, so the BEGIN and
  // END labels now differ as well, and the reader must not mind.
  pem.replace(pem.find("RSA PUBLIC KEY"), 14, "SOMETHING ELSE");
  EXPECT_EQ(error_text(verify_checksums_signature(pem, kSums, sig)), "ok");
}

TEST_F(ReleaseSignature, TamperedListsAndSignaturesFail) {
  const auto& k = key("3072");
  const auto sig = signer_->sign(k, kSums);
  std::string one_byte = kSums;
  // Picks a letter other than the one in place, so the byte is sure to change.
  one_byte[10] = one_byte[10] == 'a' ? 'b' : 'a';
  std::string flipped_sig = sig;
  // Flips the lowest bit and leaves the length at 384, so the refusal cannot come from a length
  // check.
  flipped_sig[100] = static_cast<char>(flipped_sig[100] ^ 0x01);
  // Each case departs from the valid pair of kSums and sig. The salt and padding cases are proper
  // signatures by the right key, refused because the verifier takes one scheme only: PSS with a
  // salt of 32 bytes.
  struct Case {
    const char* what;
    std::string sums;
    std::string sig;
  } cases[] = {
      {"one byte of the list changed", one_byte, sig},
      {"line ends converted to CR LF", crlf(kSums), sig},
      {"a newline appended to the list", kSums + "\n", sig},
      {"a newline appended to the signature", kSums, sig + "\n"},
      {"the signature as Base64 text", kSums, base64_encode(sig)},
      {"one signature bit flipped", kSums, flipped_sig},
      {"the signature one byte short", kSums, sig.substr(1)},
      {"an empty signature", kSums, ""},
      {"salt of 20 bytes", kSums, signer_->sign(k, kSums, 20)},
      {"PKCS#1 v1.5 padding", kSums, signer_->sign(k, kSums, 32, false)},
      {"signed by another key", kSums, signer_->sign(key("2048"), kSums)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(verify_checksums_signature(k.public_pem, c.sums, c.sig)), kFailed) << c.what;
  }
}

TEST_F(ReleaseSignature, KeySizeAndExponentLimits) {
  for (const char* name : {"2048", "e3"}) {
    const auto& k = key(name);
    EXPECT_EQ(error_text(verify_checksums_signature(k.public_pem, kSums, signer_->sign(k, kSums))), "ok")
        << name;
  }
  // The signature is correct for this key, so the refusal comes from the key's size alone.
  const auto& small = key("1024");
  EXPECT_EQ(error_text(verify_checksums_signature(small.public_pem, kSums, signer_->sign(small, kSums))),
            kFailed);
}

// --- the key text and its DER ----------------------------------------------------------------------

std::string der_length(std::size_t n) {
  // DER lengths below 128 are the byte itself. Longer ones start with 0x81 or 0x82 for one or two
  // length bytes: 200 becomes 81 C8 and 266 becomes 82 01 0A. Content above 65535 bytes does not
  // fit this helper.
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  if (n < 0x100) return std::string{'\x81', static_cast<char>(n)};
  return std::string{'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
}
std::string der(char tag, const std::string& content) {
  return tag + der_length(content.size()) + content;
}
// DER integers are signed, so a magnitude with its top bit set gets a zero byte in front, or it
// would read as negative: 9B becomes 02 02 00 9B, while 41 stays 02 01 41.
std::string der_int(const std::string& magnitude) {
  return der('\x02', (static_cast<unsigned char>(magnitude[0]) & 0x80) ? '\0' + magnitude : magnitude);
}
// Breaks the Base64 into lines of 64 characters as openssl does, so that a re-encoded key differs
// from the original only where its DER does.
std::string pem_of(const std::string& der_bytes) {
  std::string b64 = base64_encode(der_bytes);
  std::string out = "-----BEGIN RSA PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END RSA PUBLIC KEY-----\n";
}

TEST_F(ReleaseSignature, KeyTextDecoding) {
  const auto& k = key("3072");
  const auto sig = signer_->sign(k, kSums);
  auto good_der = decode_signing_key_pem(k.public_pem);
  ASSERT_TRUE(good_der);
  // The modulus takes 384 bytes, a sign byte and a 4-byte header, 389 in all; the exponent takes
  // 5, and the sequence header 4 more: 398.
  ASSERT_EQ(good_der->size(), 398u);
  auto good = read_rsa_public_key_der(*good_der);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->modulus.size(), 384u);
  // The length is given because the value has a zero byte in it, where a plain C string would end.
  EXPECT_EQ(good->exponent, std::string("\x01\x00\x01", 3));

  // Blanks around each Base64 line are trimmed; inside a line they are not.
  std::string indented;
  // Relies on the text ending in LF. Without it find() would give npos, and npos + 1 is 0, so the
  // loop would start over without end.
  for (std::size_t pos = 0; pos < k.public_pem.size();) {
    auto lf = k.public_pem.find('\n', pos);
    const auto line = k.public_pem.substr(pos, lf - pos);
    // Marker lines stay as they are, since an indented one is read as Base64; a case below shows
    // this.
    indented += (line.starts_with("-----") ? line : " \t" + line + "  ") + "\n";
    pos = lf + 1;
  }
  EXPECT_EQ(error_text(verify_checksums_signature(indented, kSums, sig)), "ok");

  // The BEGIN line is 30 characters and its LF, so the Base64 starts at 31. These 64 characters
  // decode to 48 bytes: valid Base64, but too little DER for the key.
  const std::string body = k.public_pem.substr(31, 64);  // the first Base64 line
  // Messages give the character's code and its offset in the Base64 with marker lines left out:
  // '!' is 33 at offset 4 although a BEGIN line comes first. For the indented marker the blank is
  // trimmed and '-', 45, is then the first symbol. In "MIIBigL=" the L carries two low bits that
  // belong to no byte and must be zero.
  struct Case {
    const char* what;
    std::string pem;
    std::string text;
  } cases[] = {
      {"empty", "", "Release signing public key is empty"},
      {"markers only", "-----BEGIN RSA PUBLIC KEY-----\n-----END RSA PUBLIC KEY-----\n",
       "Release signing public key is empty"},
      {"blank lines", " \r\n\t\n", "Release signing public key is empty"},
      {"a stray character", "-----BEGIN X-----\nMIIB!gKC\n-----END X-----\n",
       "Invalid release signing public key: Invalid symbol 33, offset 4."},
      {"a blank inside a line", "MII BigKC\n",
       "Invalid release signing public key: Invalid symbol 32, offset 3."},
      {"missing padding", "MIIBigK\n", "Invalid release signing public key: Invalid input length."},
      {"stray bits before the padding", "MIIBigL=\n",
       "Invalid release signing public key: Invalid last symbol 76, offset 6."},
      {"padding inside", "MI==MIIB\n", "Invalid release signing public key: Invalid symbol 77, offset 4."},
      {"an indented marker line is not a marker", " " + k.public_pem,
       "Invalid release signing public key: Invalid symbol 45, offset 0."},
      {"a truncated key", "-----BEGIN RSA PUBLIC KEY-----\n" + body + "\n-----END RSA PUBLIC KEY-----\n",
       std::string(kFailed)},
      {"the key's DER with a byte appended", pem_of(*good_der + '\0'), std::string(kFailed)},
      {"the key's DER re-encoded unchanged", pem_of(*good_der), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(verify_checksums_signature(c.pem, kSums, sig)), c.text) << c.what;
  }
}

TEST(ReleaseSigningKeyDer, StructureAndLengthRules) {
  const std::string n(256, '\x9b');  // 2048 bits, top bit set: a sign byte is needed
  const std::string e("\x01\x00\x01", 3);
  // 261 bytes for n with its sign byte and header, and 5 for e: 266, or 0x010A. The headers
  // written by hand below already contain the 01, so they subtract 256 for the last byte: 09 is
  // one short, 0B one too long.
  const std::string ints = der_int(n) + der_int(e);
  // The two small integers take 6 bytes together, so 81 06 and 82 00 06 name the right length but
  // not in its shortest form, which DER demands. The padded integer breaks the same rule with a
  // zero byte that 41 does not need.
  struct Case {
    const char* what;
    std::string der;
    bool ok;
  } cases[] = {
      {"well formed", der('\x30', ints), true},
      {"short-form lengths", der('\x30', der_int("\x41") + der_int("\x03")), true},
      {"a byte after the sequence", der('\x30', ints) + '\0', false},
      {"a third integer", der('\x30', ints + der_int("\x05")), false},
      {"one integer", der('\x30', der_int(n)), false},
      {"not a sequence", der('\x31', ints), false},
      {"sequence length one short", std::string("\x30\x82\x01", 3) + char(ints.size() - 1 - 256) + ints,
       false},
      {"sequence longer than the data", std::string("\x30\x82\x01", 3) + char(ints.size() + 1 - 256) + ints,
       false},
      {"long form for a short length", std::string("\x30\x81\x06", 3) + der_int("\x41") + der_int("\x03"),
       false},
      {"two length bytes with a leading zero",
       std::string("\x30\x82\x00\x06", 4) + der_int("\x41") + der_int("\x03"), false},
      {"three length bytes", std::string("\x30\x83\x00\x01", 4) + char(ints.size() - 256) + ints, false},
      {"indefinite length", std::string("\x30\x80", 2) + ints + std::string(2, '\0'), false},
      {"padded integer", der('\x30', der('\x02', std::string("\x00\x41", 2)) + der_int(e)), false},
      {"negative integer", der('\x30', der('\x02', "\x81") + der_int(e)), false},
      {"empty integer", der('\x30', der('\x02', "") + der_int(e)), false},
      {"integer tag wrong", der('\x30', der('\x03', n) + der_int(e)), false},
      {"empty", "", false},
  };
  // Structure alone counts here: a modulus of one byte is read without complaint, and its size is
  // left to is_acceptable_signing_key.
  for (const auto& c : cases) EXPECT_EQ(read_rsa_public_key_der(c.der).has_value(), c.ok) << c.what;

  auto key = read_rsa_public_key_der(der('\x30', ints));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->modulus, n);  // the sign byte is not part of the magnitude
  EXPECT_EQ(key->exponent, e);
}

TEST(ReleaseSigningKeyDer, BuiltInKeyIsA3072BitKeyWithExponent65537) {
  const auto pem = core::OutsideEndpoints::production().release_signing_key_pem;
  // The same sizes as for the 3072-bit key made by openssl above, so the built-in text has the
  // form that the other tests exercise.
  EXPECT_EQ(pem.size(), 601u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PUBLIC KEY-----\n")) << pem;
  auto der = decode_signing_key_pem(pem);
  ASSERT_TRUE(der) << der.error().to_string();
  EXPECT_EQ(der->size(), 398u);
  auto key = read_rsa_public_key_der(*der);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->modulus.size(), 384u);
  EXPECT_EQ(key->exponent, std::string("\x01\x00\x01", 3));
  // Reading the key does not apply the limits on size and exponent, so they are asked for
  // separately.
  EXPECT_TRUE(is_acceptable_signing_key(*key));
}

TEST(ReleaseSigningKeyDer, AcceptedSizesAndExponents) {
  // Makes a number of exactly this many bits, all ones. For 2047 that is 256 bytes with the first
  // shifted to 7F; for 8193 it is 1025 bytes with the first 01. A limit that counted whole bytes
  // would let 2047 pass.
  auto modulus_bits = [](std::size_t bits) {
    std::string m((bits + 7) / 8, '\xff');
    m[0] = static_cast<char>(0xff >> ((8 - bits % 8) % 8));
    return m;
  };
  // Big-endian without leading zeros, as the reader returns it: 65537 becomes 01 00 01. Zero would
  // come out empty, so it gets a single zero byte.
  auto exponent = [](std::uint64_t v) {
    std::string out;
    for (; v; v >>= 8) out.insert(out.begin(), static_cast<char>(v & 0xff));
    return out.empty() ? std::string(1, '\0') : out;
  };
  // Both size limits are inclusive, 2048 and 8192 bits. 65536 is refused as even; 2^33 + 1 is odd,
  // so its refusal shows the upper limit, with 2^33 - 1 still accepted.
  struct Case {
    std::size_t bits;
    std::uint64_t e;
    bool ok;
  } cases[] = {
      {2048, 65537, true},
      {2047, 65537, false},
      {8192, 65537, true},
      {8193, 65537, false},
      {1024, 65537, false},
      {3072, 3, true},
      {3072, 1, false},
      {3072, 65536, false},
      {3072, 0, false},
      {3072, (1ull << 33) - 1, true},
      {3072, (1ull << 33) + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_signing_key({modulus_bits(c.bits), exponent(c.e)}), c.ok) << c.bits << " " << c.e;
  }
}

}  // namespace
}  // namespace corvane::updater
