/*
 * Hashes web passwords with Argon2id and checks candidates against a stored hash or a stored plain
 * text. hash_web_password draws a random salt, runs the library on a context from context_for and
 * formats the result as a PHC string. verify_web_password uses the shape test is_password_hash to
 * choose between a direct comparison and verify_argon2_phc, which parses the string and recomputes
 * the hash with the parameters found in it. The library gets its working memory through two
 * callbacks here, whose shared counters hash_memory_use reports.
 */
#include "config/web_password.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "config/model.hpp"

namespace corvane::config {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kPrefix = "$argon2id$";

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues until the buffer is full. On failure errno is left as set, and hash_web_password puts
// it into its message.
bool fill_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool is_b64(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Compares without an early exit; only the length of the longer text shows
// in the time taken.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Different lengths count as a difference from the start. Without that, the zero padding below
  // would make "a" equal to "a" followed by a zero byte.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// The working memory of a hash (19 MiB by default) is mapped for each hash
// and unmapped when it ends. From malloc it would stay resident in the arena
// of every thread that ever hashed: glibc raises its mmap threshold to the
// size of a freed mapped block, so the next block of that size comes from
// the arena and is kept there after it is freed.
std::atomic<std::uint64_t> g_mapped_bytes{0};
// The counters only grow; mapped minus unmapped is the working memory currently held. Relaxed
// order is enough because no other data depends on them.
std::atomic<std::uint64_t> g_unmapped_bytes{0};
std::atomic<std::uint64_t> g_maps{0};
std::atomic<std::uint64_t> g_unmaps{0};

int map_work_memory(std::uint8_t** memory, std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    *memory = nullptr;
    // The library expects one of its own codes from the callback and ends the hash with an error,
    // which hash_web_password reports.
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  *memory = static_cast<std::uint8_t*>(p);
  g_mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  g_maps.fetch_add(1, std::memory_order_relaxed);
  return ARGON2_OK;
}

void unmap_work_memory(std::uint8_t* memory, std::size_t bytes) {
  // Nothing was mapped for a null pointer, so the counters stay untouched and keep matching real
  // mappings.
  if (memory == nullptr) return;
  ::munmap(memory, bytes);
  g_unmapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  g_unmaps.fetch_add(1, std::memory_order_relaxed);
}

// The cost settings that a PHC string carries. Memory is in KiB, so 19 MiB is 19456. Hashing again
// with any of these values changed gives a different hash.
struct Params {
  std::uint32_t passes;
  std::uint32_t memory_kib;
  std::uint32_t lanes;
  std::uint32_t version;
};

// The context only borrows its pointers: password, salt and output buffer must stay alive and in
// place until the library call has returned.
argon2_context context_for(const Params& p, std::string_view password, const std::uint8_t* salt,
                           std::size_t salt_len, std::uint8_t* out, std::size_t out_len) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  // The library neither keeps nor changes the password (no ARGON2_FLAG_CLEAR_PASSWORD).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt_len);
  ctx.t_cost = p.passes;
  ctx.m_cost = p.memory_kib;
  ctx.lanes = p.lanes;
  // The hash depends on the number of lanes, not on the number of threads; this merely lets the
  // lanes be computed in parallel.
  ctx.threads = p.lanes;
  ctx.version = p.version;
  ctx.allocate_cbk = map_work_memory;
  ctx.free_cbk = unmap_work_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return ctx;
}

// Base64 without padding, as PHC strings carry salt and hash.
std::string b64_encode(const std::uint8_t* data, std::size_t n) {
  // Four characters per started group of three bytes, plus the zero byte that EVP_EncodeBlock
  // appends. A 16-byte salt needs 24 + 1; dropping the zero byte and two "=" leaves 22 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  // A remainder of one character is impossible: it carries 6 bits, less than a byte.
  if (!is_b64(text) || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // EVP_DecodeBlock wants full groups of four and counts padding as zero bytes. For 22 characters,
  // two "=" are added, 18 bytes come out and the last two are cut off, leaving 16.
  const std::size_t pads = (4 - padded.size() % 4) % 4;
  padded.append(pads, '=');
  std::vector<std::uint8_t> out(padded.size() / 4 * 3);
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                  static_cast<int>(padded.size()));
  if (len < 0 || static_cast<std::size_t>(len) != out.size()) return std::nullopt;
  out.resize(out.size() - pads);
  // Canonical only: the unused bits of the last character are zero.
  if (b64_encode(out.data(), out.size()) != text) return std::nullopt;
  return out;
}

struct Phc {
  argon2_type type;
  Params params;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// "$argon2id$v=V$m=M,t=T,p=P$salt$hash" (also "$argon2i$" and "$argon2d$";
// without "v=V" it is version 16); nullopt for anything else.
std::optional<Phc> parse_phc(std::string_view s) {
  Phc phc{};
  if (s.starts_with("$argon2id$")) {
    phc.type = Argon2_id;
  } else if (s.starts_with("$argon2i$")) {
    phc.type = Argon2_i;
  } else if (s.starts_with("$argon2d$")) {
    phc.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  // Drops everything up to and including the second "$", so the lambdas below start at the version
  // or the memory cost. Both consume what they match from `s`, which makes the order of the calls
  // the order of the fields.
  s.remove_prefix(s.find('$', 1) + 1);
  const auto take_number = [&s](std::string_view key, std::uint32_t& out) {
    if (s.substr(0, key.size()) != key) return false;
    s.remove_prefix(key.size());
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars also reports a number too large for 32 bits, so an overflowing cost refuses the
    // string instead of wrapping.
    if (ec != std::errc{} || end == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return true;
  };
  const auto take_char = [&s](char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  };
  phc.params.version = ARGON2_VERSION_10;
  // The version may be left out, but once "v=" is there it must be complete and followed by "$".
  if (s.starts_with("v=") && (!take_number("v=", phc.params.version) || !take_char('$'))) return std::nullopt;
  if (!take_number("m=", phc.params.memory_kib) || !take_char(',') || !take_number("t=", phc.params.passes) ||
      !take_char(',') || !take_number("p=", phc.params.lanes) || !take_char('$')) {
    return std::nullopt;
  }
  if (phc.params.version != ARGON2_VERSION_10 && phc.params.version != ARGON2_VERSION_13) return std::nullopt;
  const auto dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  auto salt = b64_decode(s.substr(0, dollar));
  // Takes all the rest as the hash; a further "$" is outside the Base64 alphabet and makes the
  // decoding fail.
  auto hash = b64_decode(s.substr(dollar + 1));
  if (!salt || !hash) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

}  // namespace

HashMemoryUse hash_memory_use() {
  // The four values are loaded one by one, so while a hash runs in another thread they may not
  // belong to the same moment.
  return HashMemoryUse{g_mapped_bytes.load(std::memory_order_relaxed),
                       g_unmapped_bytes.load(std::memory_order_relaxed),
                       g_maps.load(std::memory_order_relaxed), g_unmaps.load(std::memory_order_relaxed)};
}

AppResult<std::string> hash_web_password(std::string_view password, const WebPasswordCost& cost) {
  // A fresh salt per call means that hashing the same password twice gives two different strings;
  // they can be compared only by verifying.
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (!fill_random(salt.data(), salt.size())) {
    return Err(AppError::auth(
        fmt::format("Could not get random bytes for the password hash: {}", std::strerror(errno))));
  }
  std::array<std::uint8_t, kHashBytes> hash{};
  Params params{cost.passes, cost.memory_kib, cost.lanes, ARGON2_VERSION_13};
  argon2_context ctx = context_for(params, password, salt.data(), salt.size(), hash.data(), hash.size());
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    return Err(AppError::auth(fmt::format("Could not hash the password: {}", argon2_error_message(rc))));
  }
  return fmt::format("{}v={}$m={},t={},p={}${}${}", kPrefix, static_cast<unsigned>(ARGON2_VERSION_13),
                     cost.memory_kib, cost.passes, cost.lanes, b64_encode(salt.data(), salt.size()),
                     b64_encode(hash.data(), hash.size()));
}

// Tests the shape only: six parts between "$" signs, the first empty because the text begins with
// "$". The cost numbers are not parsed, so a text accepted here can still be refused by parse_phc,
// and then no candidate matches it. Strings of the other Argon2 types are not hashes in this
// sense.
bool is_password_hash(std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
  // "", "argon2id", "v=19", "m=..,t=..,p=..", salt, hash
  std::array<std::string_view, 6> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = stored.find('$', start);
    // Reached with a seventh part; the test must precede the store, which would otherwise run past
    // the array.
    if (count == parts.size()) return false;
    parts[count++] =
        stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count == parts.size() && parts[2].substr(0, 2) == "v=" && parts[3].substr(0, 2) == "m=" &&
         is_b64(parts[4]) && is_b64(parts[5]);
}

AppResult<std::string> web_password_for_storage(std::string_view value, const WebPasswordCost& cost) {
  // A hash is kept as it stands, whatever `cost` says; hashing it again would lock out the user's
  // real password.
  if (is_password_hash(value)) return std::string(value);
  return hash_web_password(value, cost);
}

bool verify_argon2_phc(std::string_view phc_text, std::string_view candidate) {
  auto phc = parse_phc(phc_text);
  if (!phc) return false;
  // Argon2 mixes the output length into its result, so the computed hash must be exactly as long
  // as the stored one to match.
  std::vector<std::uint8_t> computed(phc->hash.size());
  argon2_context ctx = context_for(phc->params, candidate, phc->salt.data(), phc->salt.size(),
                                   computed.data(), computed.size());
  // Compares the computed hash with the stored one in constant time.
  return argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(phc->hash.data()), phc->type) == ARGON2_OK;
}

bool verify_web_password(std::string_view stored, std::string_view candidate) {
  if (is_password_hash(stored)) return verify_argon2_phc(stored, candidate);
  return equal_in_constant_time(stored, candidate);
}

bool is_default_web_password(std::string_view stored) {
  // Goes through the ordinary verification, so the built-in password is recognised in plain and in
  // hashed form; for a hash this costs a full Argon2 run.
  return verify_web_password(stored, DEFAULT_WEB_PASSWORD);
}

}  // namespace corvane::config
