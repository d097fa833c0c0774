#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <new>

namespace corvane {

namespace {

// The algorithm is looked up once, and each thread keeps a context of its
// own: SHA256() looks the algorithm up by name on every call, which costs
// twice the digest of a session token itself (one is taken per request).
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

class DigestContext {
 public:
  DigestContext() : ctx_(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx_); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* get() const { return ctx_; }

 private:
  EVP_MD_CTX* ctx_;
};

bool digest(std::string_view bytes, std::array<unsigned char, SHA256_DIGEST_LENGTH>& out) {
  const EVP_MD* md = sha256_md();
  thread_local const DigestContext context;
  EVP_MD_CTX* ctx = context.get();
  unsigned int n = 0;
  return md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == out.size();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  if (!digest(bytes, d)) {
    if (SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data()) == nullptr) {
      throw std::bad_alloc();
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * d.size(), '\0');
  char* p = out.data();
  for (unsigned char b : d) {
    *p++ = kHex[b >> 4];
    *p++ = kHex[b & 0x0f];
  }
  return out;
}

}  // namespace corvane
