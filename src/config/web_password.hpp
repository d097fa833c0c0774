// The web password at rest. "config.yaml" keeps it in `web.password` as an
// Argon2id hash in the PHC string form ($argon2id$v=19$m=...,t=...,p=...$
// salt$hash). A plain value written there by hand is accepted as it stands
// and replaced by its hash when the configuration is next saved.
//
// Hashing and checking a hash are deliberately slow and memory-hard: they
// block the calling thread (run them on the blocking pool). Their working
// memory is mapped for each hash and returned to the system when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::config {

// Argon2id cost: time (passes), memory (KiB) and lanes.
struct WebPasswordCost {
  std::uint32_t passes = 2;
  std::uint32_t memory_kib = 19 * 1024;
  std::uint32_t lanes = 1;
};

// The PHC string of `password` with a fresh random 16-byte salt and a
// 32-byte hash. Fails with AppError::Auth when no random bytes can be had
// or the hash cannot be computed (for example out of memory).
AppResult<std::string> hash_web_password(std::string_view password, const WebPasswordCost& cost = {});

// Whether a stored value is an Argon2id PHC string (rather than a plain
// password written by hand).
bool is_password_hash(std::string_view stored);

// The form in which a password value is saved: a hash as it stands, a plain
// value as its hash.
AppResult<std::string> web_password_for_storage(std::string_view value, const WebPasswordCost& cost = {});

// Whether `candidate` is the password that `stored` holds: through the hash
// when it is one, otherwise by a comparison whose time does not depend on
// where the two texts differ.
bool verify_web_password(std::string_view stored, std::string_view candidate);

// Whether `candidate` matches an Argon2 PHC string of any variant
// ("$argon2id$", "$argon2i$", "$argon2d$"); false for anything that is not
// a usable one.
bool verify_argon2_phc(std::string_view phc, std::string_view candidate);

// Whether `stored` holds the built-in default password, hashed or plain.
bool is_default_web_password(std::string_view stored);

// The working memory that hashes and checks of the whole process have mapped
// and unmapped so far. Between hashes the two sides are equal.
struct HashMemoryUse {
  std::uint64_t mapped_bytes = 0;
  std::uint64_t unmapped_bytes = 0;
  std::uint64_t maps = 0;
  std::uint64_t unmaps = 0;
};
HashMemoryUse hash_memory_use();

}  // namespace corvane::config
