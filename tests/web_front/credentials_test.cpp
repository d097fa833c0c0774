/*
 * Checks the web server's credential helpers and its header-text rule against fixed expectations.
 * Three of the tests walk a table whose rows pair an input with an optional result, where nullopt
 * stands for a refused header, a missing cookie or no lockout delay. The tests share no state, and
 * the lockout test passes both times in as values, so no case has to wait.
 */
#include <gtest/gtest.h>

#include "web/auth/credentials.hpp"
#include "web/http/message.hpp"

namespace corvane::web::auth {
namespace {

TEST(Credentials, BasicHeaderParsing) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  auto b64 = [](std::string_view s) { return base64_encode(s); };
  // In "YR==" the second character leaves 0001 in the four bits that a single byte does not use;
  // the canonical form of that byte, "a", is "YQ==".
  const Case cases[] = {
      {"Basic " + b64("admin:secret"), std::pair{"admin", "secret"}},
      {"Basic " + b64("admin:a:b:c"), std::pair{"admin", "a:b:c"}},  // split at the first colon
      {"Basic " + b64("admin:"), std::pair{"admin", ""}},
      {"Basic " + b64(":pw"), std::pair{"", "pw"}},
      {"basic " + b64("admin:secret"), std::nullopt},   // scheme is case-sensitive
      {"Basic  " + b64("admin:secret"), std::nullopt},  // one space only
      {"Basic " + b64("adminsecret"), std::nullopt},    // no colon
      {"Basic YWRtaW46c2VjcmV0MQ", std::nullopt},       // "admin:secret1" without padding
      {"Basic " + b64("admin:\xff"), std::nullopt},     // not UTF-8
      {"Basic YQ=a", std::nullopt},                     // padding inside
      {"Basic YR==", std::nullopt},                     // non-canonical trailing bits
      {"Basic", std::nullopt},
      {"Bearer abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_basic_credentials(c.header);
    // Ends the test on a mismatch, because the block below reads c.want whenever got has a value;
    // past this check both are present or both absent.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->username, c.want->first) << c.header;
      EXPECT_EQ(got->password, c.want->second) << c.header;
    }
  }
}

TEST(Credentials, Base64RoundTripsEveryLength) {
  std::string bytes;
  // Encoding comes before the append, so lengths 0 to 39 are tried; they cover every remainder
  // modulo 3, hence zero, one and two padding characters.
  for (int i = 0; i < 40; ++i) {
    auto enc = base64_encode(bytes);
    auto dec = base64_decode_strict(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
    // The cast wraps: 200, 237, then 274 becomes 18, so the data mixes bytes on both sides of
    // 0x7f.
    bytes.push_back(static_cast<char>(i * 37 + 200));
  }
  // A session token: 32 bytes without padding is 43 characters.
  EXPECT_EQ(base64_encode(std::string(32, '\x7f'), false).size(), 43u);
}

TEST(Credentials, CookieLookup) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"corvane_session=abc", "abc"},
      {"a=1; corvane_session=abc; b=2", "abc"},
      {"corvane_session=first; corvane_session=second", "first"},
      {"corvane_session=a=b==", "a=b=="},           // the value keeps its '='
      {"corvane_session =abc", std::nullopt},       // no trimming between name and '='
      {"corvane_session; corvane_session=x", "x"},  // a piece without '=' is skipped
      {"corvane_session_8088=abc", std::nullopt},
      {"  corvane_session=  ", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_cookie_value(c.header, "corvane_session"), c.want) << c.header;
  }
}

TEST(Credentials, LockoutDelayTable) {
  const ports::MonoTime t0{std::chrono::seconds(1000)};
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::uint32_t failures;
    ports::Duration elapsed;
    std::optional<std::uint64_t> want;
  };
  // The delay doubles from 1 s at the fifth failure to a ceiling of 32 s, and the result is the
  // part still to wait, rounded up to whole seconds. Seven failures mean 4 s, so 3 remain after 1
  // s; the row with four billion failures still gets 32 s, of which 1 remains after 31.
  const Case cases[] = {
      {4, seconds(0), std::nullopt},
      {5, seconds(0), 1},
      {5, milliseconds(999), 1},
      {5, seconds(1), std::nullopt},
      {6, seconds(0), 2},
      {7, seconds(1), 3},
      {9, seconds(0), 16},
      {10, seconds(0), 32},
      {4000000000u, seconds(31), 1},
      {10, seconds(32), std::nullopt},
      {5, -seconds(5), 1},  // a last attempt in the future counts as now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login_lockout_delay(c.failures, t0, t0 + c.elapsed), c.want)
        << c.failures << " failures, " << c.elapsed.count() << " ns";
  }
}

TEST(Credentials, DigestsAndEncodings) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(percent_encode("/index.html?tab=1"), "%2Findex.html%3Ftab%3D1");
  EXPECT_EQ(percent_encode("a-b._~ \xc3\xa9"), "a-b._~%20%C3%A9");
}

// The one header-text rule of the web server: visible ASCII and tabs; a
// value with any other byte counts as absent.
TEST(Credentials, HeaderText) {
  EXPECT_TRUE(http::is_header_text("text/html,\tapplication/json"));
  EXPECT_TRUE(http::is_header_text(""));
  // The last entry needs its explicit length: built from the literal alone, the view would stop at
  // the NUL and hold just "a", which is valid text.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"caf\xc3\xa9", "a\x7f", "a\nb", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(http::is_header_text(bad)) << bad;
  }
  http::Headers h;
  h.add("Cookie", "corvane_session=\xff");
  h.add("cookie", "corvane_session=ok");
  h.add("accept", "text/html");
  EXPECT_EQ(h.text("cookie"), std::nullopt) << "only the first header counts";
  EXPECT_EQ(h.text("ACCEPT"), "text/html");
  EXPECT_EQ(h.text("authorization"), std::nullopt);
}

}  // namespace
}  // namespace corvane::web::auth
