// Which names hold a secret: a secret word in any letter case, its parts
// joined by "_", "-" or nothing; a name that merely shares a part does not.
#include "core/secret_name.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SecretName, SecretWordsAcrossSeparatorsAndCase) {
  for (const std::string_view name :
       {"password",    "Password",     "web_password", "pass-word",     "PASS_WORD",
        "api_key",     "api-key",      "apikey",       "API-Key",       "x-api-key",
        "private_key", "private-key",  "PrivateKey",   "access_token",  "Access-Token",
        "accessToken", "github_token", "token_name",   "client_secret", "Authorization"}) {
    EXPECT_TRUE(names_a_secret(name)) << name;
  }
  for (const std::string_view name :
       {"username", "auth_enabled", "pass", "passive", "api", "keyboard", "monkey", "private", "private_name",
        "access", "tok_en", "charger_credentials_refused", "api__key", "pass word", ""}) {
    EXPECT_FALSE(names_a_secret(name)) << name;
  }
}

TEST(SecretName, SpelledAtGivesTheLengthWritten) {
  EXPECT_EQ(spelled_at("x api-key=1", 2, "api_key"), 7u);
  EXPECT_EQ(spelled_at("APIKEY", 0, "api_key"), 6u);
  EXPECT_EQ(spelled_at("api_key", 1, "api_key"), 0u);
  EXPECT_EQ(spelled_at("api", 0, "api_key"), 0u);
  EXPECT_EQ(spelled_at("api_", 0, "api_key"), 0u);
}

}  // namespace
}  // namespace corvane
