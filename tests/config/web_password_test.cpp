// The web password at rest: Argon2id PHC strings, hand-written plain
// values, and the comparison with the built-in default.
#include <argon2.h>

#include <string>

#include <gtest/gtest.h>

#include "config/model.hpp"
#include "config/web_password.hpp"

namespace corvane::config {
namespace {

// Cheap enough for a sanitizer build; the encoded form carries the cost.
const WebPasswordCost kTestCost{1, 64, 1};

TEST(WebPassword, HashesAreSaltedPhcStringsThatVerify) {
  auto first = hash_web_password("correct horse", kTestCost);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->rfind("$argon2id$v=19$m=64,t=1,p=1$", 0), 0u) << *first;
  EXPECT_TRUE(is_password_hash(*first));
  EXPECT_TRUE(verify_web_password(*first, "correct horse"));
  EXPECT_FALSE(verify_web_password(*first, "correct hors"));
  EXPECT_FALSE(verify_web_password(*first, ""));

  auto second = hash_web_password("correct horse", kTestCost);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // a fresh salt each time
  EXPECT_TRUE(verify_web_password(*second, "correct horse"));

  // An empty password hashes and verifies like any other.
  auto empty = hash_web_password("", kTestCost);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify_web_password(*empty, ""));
  EXPECT_FALSE(verify_web_password(*empty, " "));
}

TEST(WebPassword, DefaultCostHashVerifies) {
  auto hash = hash_web_password("s3cret");
  ASSERT_TRUE(hash) << hash.error().to_string();
  EXPECT_EQ(hash->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << *hash;
  EXPECT_TRUE(verify_web_password(*hash, "s3cret"));
}

// Every hash and check maps its whole working area (memory_kib KiB) and
// unmaps the same size before it returns, so no thread keeps it resident.
TEST(WebPassword, HashesReturnTheirWorkingMemory) {
  const WebPasswordCost cost{1, 256, 1};
  const std::uint64_t area = std::uint64_t{cost.memory_kib} * 1024;
  const HashMemoryUse before = hash_memory_use();
  auto hash = hash_web_password("correct horse", cost);
  ASSERT_TRUE(hash) << hash.error().to_string();
  const HashMemoryUse hashed = hash_memory_use();
  EXPECT_EQ(hashed.maps - before.maps, 1u);
  EXPECT_EQ(hashed.unmaps - before.unmaps, 1u);
  EXPECT_EQ(hashed.mapped_bytes - before.mapped_bytes, area);
  EXPECT_EQ(hashed.unmapped_bytes - before.unmapped_bytes, area);

  // A check does the same, whether the password matches or not; a stored
  // string the library cannot use maps nothing.
  EXPECT_TRUE(verify_web_password(*hash, "correct horse"));
  EXPECT_FALSE(verify_web_password(*hash, "wrong"));
  EXPECT_FALSE(verify_web_password("$argon2id$v=19$m=64,t=1,p=1$YWJj$YWJj", "x"));
  const HashMemoryUse checked = hash_memory_use();
  EXPECT_EQ(checked.maps - hashed.maps, 2u);
  EXPECT_EQ(checked.unmaps - hashed.unmaps, 2u);
  EXPECT_EQ(checked.mapped_bytes - hashed.mapped_bytes, 2 * area);
  EXPECT_EQ(checked.unmapped_bytes - hashed.unmapped_bytes, 2 * area);
}

// The PHC strings are those of the reference library in both directions:
// its encodings (odd salt and hash lengths, two lanes, version 16) verify
// here, and ours verify there.
TEST(WebPassword, PhcStringsMatchTheReferenceLibrary) {
  for (const char* stored : {
           "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$7wQdmxXzGh131O2yofJOiueTHH1s6qUu422D/VL5aqc",
           "$argon2id$v=19$m=128,t=2,p=2$c29tZXNhbHR2YWx1ZQ$4N+ifTfIP2LPbdrqf6qM+iE",
           "$argon2id$v=16$m=64,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$etxqqwHvK9SV07ikrh1NTjX8hncS53ayidax56962pg",
       }) {
    SCOPED_TRACE(stored);
    EXPECT_TRUE(verify_web_password(stored, "password"));
    EXPECT_FALSE(verify_web_password(stored, "passwore"));
  }
  // The other variants (which the web account's check accepts), and a string
  // without its version, which is version 16.
  for (const char* stored : {
           "$argon2i$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$TBAuVHqAvL6/UdpGC2fICk8hlxrA6O4qwqLxCJFLw84",
           "$argon2d$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$9UNQP7ukmEz+65MUJXJu0mJLramgzs35X4JhfPGQgYI",
           "$argon2id$m=64,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$etxqqwHvK9SV07ikrh1NTjX8hncS53ayidax56962pg",
       }) {
    SCOPED_TRACE(stored);
    EXPECT_TRUE(verify_argon2_phc(stored, "password"));
    EXPECT_FALSE(verify_argon2_phc(stored, "passwore"));
  }
  // Salt "saltsalt" with unused bits set in its last character: not canonical.
  EXPECT_FALSE(verify_argon2_phc(
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHR$7wQdmxXzGh131O2yofJOiueTHH1s6qUu422D/VL5aqc", "password"));
  auto ours = hash_web_password("correct horse", kTestCost);
  ASSERT_TRUE(ours);
  EXPECT_EQ(argon2id_verify(ours->c_str(), "correct horse", 13), ARGON2_OK);
  EXPECT_EQ(argon2id_verify(ours->c_str(), "correct hors", 12), ARGON2_VERIFY_MISMATCH);
}

TEST(WebPassword, PlainValuesWrittenByHand) {
  EXPECT_TRUE(verify_web_password("hunter2", "hunter2"));
  EXPECT_FALSE(verify_web_password("hunter2", "hunter"));
  EXPECT_FALSE(verify_web_password("hunter2", "hunter22"));
  EXPECT_FALSE(verify_web_password("hunter2", "Hunter2"));
  EXPECT_FALSE(verify_web_password("", "x"));
  EXPECT_TRUE(verify_web_password("", ""));

  // Only a well-formed Argon2id string counts as a hash; anything else is a
  // plain password and compared as such.
  const char* plain[] = {"mirabel",
                         "$argon2id$",
                         "$argon2i$v=19$m=64,t=1,p=1$YWJjZGVmZ2g$YWJj",
                         "$argon2id$v=19$m=64,t=1,p=1$YWJj",
                         "$argon2id$v=19$m=64,t=1,p=1$YW Jj$YWJj",
                         "$argon2id$v=19$m=64,t=1,p=1$YWJj$YWJj$x"};
  for (const char* p : plain) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(is_password_hash(p));
    EXPECT_TRUE(verify_web_password(p, p));
  }
  // A hash-shaped value that the library cannot use verifies nothing.
  EXPECT_TRUE(is_password_hash("$argon2id$v=19$m=64,t=1,p=1$YWJj$YWJj"));
  EXPECT_FALSE(verify_web_password("$argon2id$v=19$m=64,t=1,p=1$YWJj$YWJj", "x"));
}

TEST(WebPassword, StorageFormAndTheDefault) {
  auto stored = web_password_for_storage("mirabel", kTestCost);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(is_password_hash(*stored));
  EXPECT_TRUE(is_default_web_password(*stored));
  EXPECT_TRUE(is_default_web_password(std::string(DEFAULT_WEB_PASSWORD)));
  EXPECT_FALSE(is_default_web_password("Mirabel"));
  EXPECT_FALSE(is_default_web_password(""));

  // A stored hash is kept as it is, not hashed again.
  auto again = web_password_for_storage(*stored, kTestCost);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *stored);

  auto other = web_password_for_storage("not the default", kTestCost);
  ASSERT_TRUE(other);
  EXPECT_FALSE(is_default_web_password(*other));
  EXPECT_TRUE(verify_web_password(*other, "not the default"));
}

}  // namespace
}  // namespace corvane::config
