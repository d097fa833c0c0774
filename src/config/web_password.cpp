#include "config/web_password.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config/model.hpp"

namespace corvane::config {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kPrefix = "$argon2id$";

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
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

AppResult<std::string> hash_web_password(std::string_view password, const WebPasswordCost& cost) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (!fill_random(salt.data(), salt.size())) {
    return Err(AppError::auth(
        fmt::format("Could not get random bytes for the password hash: {}", std::strerror(errno))));
  }
  std::vector<char> encoded(
      argon2_encodedlen(cost.passes, cost.memory_kib, cost.lanes, kSaltBytes, kHashBytes, Argon2_id) + 1);
  int rc = argon2id_hash_encoded(cost.passes, cost.memory_kib, cost.lanes, password.data(), password.size(),
                                 salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    return Err(AppError::auth(fmt::format("Could not hash the password: {}", argon2_error_message(rc))));
  }
  return std::string(encoded.data());
}

bool is_password_hash(std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
  // "", "argon2id", "v=19", "m=..,t=..,p=..", salt, hash
  std::array<std::string_view, 6> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = stored.find('$', start);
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
  if (is_password_hash(value)) return std::string(value);
  return hash_web_password(value, cost);
}

bool verify_web_password(std::string_view stored, std::string_view candidate) {
  if (is_password_hash(stored)) {
    const std::string encoded(stored);  // the library wants it terminated
    return argon2id_verify(encoded.c_str(), candidate.data(), candidate.size()) == ARGON2_OK;
  }
  return equal_in_constant_time(stored, candidate);
}

bool is_default_web_password(std::string_view stored) {
  return verify_web_password(stored, DEFAULT_WEB_PASSWORD);
}

}  // namespace corvane::config
