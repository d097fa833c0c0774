// Support-bundle redaction: the examples of each rule, the two mended
// faults, and the linear passes checked against a straightforward rescanning
// reference on random runs of address characters.
#include "web/logs/redaction.hpp"

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::web::logs {
namespace {

using nlohmann::json;

TEST(RedactIdentifier, ShortensToTheLastFourCharacters) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"1234", "<redacted>"},
      {"AB12345", "<redacted:last4=2345>"},
      {"  AB123  ", "<redacted:last4=B123>"},
      {"ABCDE", "<redacted:last4=BCDE>"},
      {"", "<redacted>"},
      {"\u00e9\u00e9\u00e9\u00e9", "<redacted>"},  // four characters, eight bytes
      {"x\u00e9\u00e9\u00e9\u00e9", "<redacted:last4=\u00e9\u00e9\u00e9\u00e9>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_identifier(c.in), c.out) << c.in;
}

TEST(RedactSupportText, Examples) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"nothing to see here", "nothing to see here"},
      {"connected to 192.168.1.20 port 502", "connected to <ipv4:last_octet=20> port 502"},
      {"1.2.3.4.5", "1.<ipv4:last_octet=5>"},
      {"256.1.1.1", "2<ipv4:last_octet=1>"},
      {"01.2.3.4", "0<ipv4:last_octet=4>"},
      {"10.0.0.1.", "10.0.0.1."},
      {"version 0.66.107", "version 0.66.107"},
      // An IPv6 address stands apart from the words around it, holds a hex
      // digit, and takes its zone along.
      {"fe80::1%eth0", "<ipv6>"},
      {"via [fe80::1%25eth0]:502", "via [<ipv6>]:502"},
      {"node::value", "node::value"},
      {"INFO corvane::web::tls: ready", "INFO corvane::web::tls: ready"},
      {"corvane::mdns", "corvane::mdns"},
      {"a :: b", "a :: b"},
      {"de::", "<ipv6>"},
      {"reached fe80::1.", "reached <ipv6>."},
      {"fe80::1x", "fe80::1x"},
      {"_fe80::1", "_fe80::1"},
      {"12:34:56", "12:34:56"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"::ffff:10.0.0.7", "::ffff:<ipv4:last_octet=7>"},
      {"peer 2001:db8::8a2e:370:7334 up", "peer <ipv6> up"},
      {"mail me at owner@example.com today", "mail me at <redacted:email> today"},
      {"mail owner@example.com. today", "mail owner@example.com. today"},
      {"handle @example.com here", "handle @example.com here"},
      {"user@localhost", "user@localhost"},
      {"a@.b", "<redacted:email>"},
      {"Password=hunter2 ok", "Password=<redacted> ok"},
      {"PASSWORD = hunter2", "PASSWORD = <redacted>"},
      {"db_password=hunter2", "db_password=hunter2"},
      {"password:", "password:"},
      {"api_key: \"two words\" end", "api_key: \"<redacted>\" end"},
      {"serial=ABCDEFGH, station_serial=1234", "serial=<redacted:last4=EFGH>, station_serial=<redacted>"},
      {"{\"token\":\"abc\",\"x\":1}", "{\"token\":\"<redacted>\",\"x\":1}"},
      {"secret\n= x", "secret\n= x"},
      {"token 'abc'", "token 'abc'"},
      // The credential after an authorization scheme goes with it.
      {"Authorization: Bearer abc.def-123 next", "Authorization: <redacted> next"},
      {"authorization=Basic", "authorization=<redacted>"},
      {"authorization: Basic dXNlcjpwdw==,x", "authorization: <redacted>,x"},
      {"authorization: \"Bearer abc\"", "authorization: \"<redacted>\""},
      {"authorization: Bearer ", "authorization: <redacted> "},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_support_text(c.in), c.out) << c.in;
}

TEST(RedactSupportValue, KeyRulesAndShapes) {
  json v = {
      {"password", "pw"},
      {"user_email", "x"},
      {"charger_serial", "ABC123456"},
      {"timezone", "Europe/Berlin"},
      {"token", 42},
      {"secret_thing", nullptr},
      {"tokens", {"owner@example.com", "plain"}},
      {"Email", "a"},
      {"charger_identifier", "X"},
      {"api_key", "k1"},
      {"ApiKey", "k2"},
      {"authorization_header", "Bearer x"},
      {"private_key_pem", "-----"},
      {"host", "10.1.2.3"},
      {"", "10.1.2.3"},
      {"nested", {{"access_token", "t"}, {"list", {{{"serial", "12345678"}}}}}},
  };
  redact_support_value(v);
  EXPECT_EQ(v["password"], "<redacted>");
  EXPECT_EQ(v["user_email"], "<redacted:email>");
  EXPECT_EQ(v["charger_serial"], "<redacted:last4=3456>");
  EXPECT_EQ(v["timezone"], "Europe/Berlin");
  EXPECT_EQ(v["token"], 42);
  EXPECT_TRUE(v["secret_thing"].is_null());
  EXPECT_EQ(v["tokens"], json({"<redacted:email>", "plain"}));  // elements carry no key
  EXPECT_EQ(v["Email"], "<redacted:email>");
  EXPECT_EQ(v["charger_identifier"], "<redacted>");
  EXPECT_EQ(v["api_key"], "<redacted>");
  EXPECT_EQ(v["ApiKey"], "<redacted>");
  EXPECT_EQ(v["authorization_header"], "<redacted>");
  EXPECT_EQ(v["private_key_pem"], "<redacted>");
  EXPECT_EQ(v["host"], "<ipv4:last_octet=3>");
  EXPECT_EQ(v[""], "<ipv4:last_octet=3>");
  EXPECT_EQ(v["nested"]["access_token"], "<redacted>");
  EXPECT_EQ(v["nested"]["list"][0]["serial"], "<redacted:last4=5678>");

  json text = "mail owner@example.com";
  redact_support_value(text);
  EXPECT_EQ(text, "mail <redacted:email>");
}

// A secret word is spelled with its parts joined by "_", "-" or nothing, in
// free text and in a member's name alike; words that only share a part, and
// a file name after a secret's word, stay.
TEST(RedactSupportText, SecretWordsAcrossSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"api-key=k1 next", "api-key=<redacted> next"},
      {"X-API-KEY: k1", "X-API-KEY: <redacted>"},
      {"private-key: pem", "private-key: <redacted>"},
      {"accessToken=abc, x", "accessToken=<redacted>, x"},
      {"Pass-Word = pw", "Pass-Word = <redacted>"},
      {"station-serial=ABCDEFGH", "station-serial=<redacted:last4=EFGH>"},
      {"read /data/tls/private-key.der: missing", "read /data/tls/private-key.der: missing"},
      {"auth_enabled=true passive=1 apikeys=3 keyboard: x",
       "auth_enabled=true passive=1 apikeys=3 keyboard: x"},
      {"charger_credentials_refused: true", "charger_credentials_refused: true"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_support_text(in), out) << in;
  json v = {{"api-key", "k"}, {"Private-Key", "p"}, {"auth_enabled", "yes"}, {"credentials_refused", "no"}};
  redact_support_value(v);
  EXPECT_EQ(v, json({{"api-key", "<redacted>"},
                     {"Private-Key", "<redacted>"},
                     {"auth_enabled", "yes"},
                     {"credentials_refused", "no"}}));
}

// Pass 1 as first written: every failed run is examined again from each
// following character.
bool ref_ipv4(std::string_view run) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = run.find('.', start);
    parts.push_back(run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || (p.size() > 1 && p[0] == '0') || p.size() > 3 || std::stoi(std::string(p)) > 255)
      return false;
  }
  return true;
}

std::string ref_pass1(std::string_view t) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) {
      out += t[i++];
      continue;
    }
    std::size_t e = i;
    while (e < t.size() && (std::isdigit(static_cast<unsigned char>(t[e])) || t[e] == '.')) ++e;
    auto run = t.substr(i, e - i);
    if (ref_ipv4(run)) {
      out += "<ipv4:last_octet=" + std::string(run.substr(run.rfind('.') + 1)) + ">";
      i = e;
    } else {
      out += t[i++];
    }
  }
  return out;
}

// Pass 2 read as whole runs of address characters: a run against a word
// is left alone; otherwise its part before "%" (without the full stops that
// end it, when it has no zone) is the address, and a zone runs on over word
// characters, "-" and ".".
std::string ref_pass2(std::string_view t) {
  auto in_run = [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%';
  };
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!in_run(t[i]) || t[i] == '%') {
      out += t[i++];
      continue;
    }
    std::size_t e = i;
    while (e < t.size() && in_run(t[e])) ++e;
    std::string run(t.substr(i, e - i));
    std::string addr = run.substr(0, run.find('%'));
    std::size_t after = e;
    if (addr.size() == run.size()) {
      while (!addr.empty() && addr.back() == '.') addr.pop_back();
      after = i + addr.size();
    } else {
      while (after < t.size() && (word(t[after]) || t[after] == '-' || t[after] == '.')) ++after;
    }
    const bool alone =
        (i == 0 || (!word(t[i - 1]) && t[i - 1] != '%')) && (after == t.size() || !word(t[after]));
    const bool hex = std::any_of(addr.begin(), addr.end(),
                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (alone && hex && addr.find(':') != std::string::npos && is_ipv6_address(addr)) {
      out += "<ipv6>";
      i = after;
    } else {
      out += run;
      i = e;
    }
  }
  return out;
}

TEST(RedactSupportText, LinearPassesMatchTheRescanningReference) {
  std::mt19937 rng(12345);
  const std::string alphabets[] = {"0123456789.", "0123456789.:%abcdefx", "01.2.5:f%e:", "1:f.%x_ -"};
  for (const auto& alphabet : alphabets) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> len(0, 120);
    for (int round = 0; round < 3000; ++round) {
      std::string s;
      for (std::size_t n = len(rng); n > 0; --n) s += alphabet[pick(rng)];
      ASSERT_EQ(redact_ipv4(s), ref_pass1(s)) << s;
      ASSERT_EQ(redact_ipv6(s), ref_pass2(s)) << s;
    }
  }
  // Addresses at the end of long runs, where only the last characters can
  // start one.
  const std::string long_digits = std::string(200, '9') + ".1.2.3";
  EXPECT_EQ(redact_ipv4(long_digits), ref_pass1(long_digits));
  const std::string long_hex = std::string(200, 'f') + "::1%" + std::string(100, 'a') + ":1::";
  EXPECT_EQ(redact_ipv6(long_hex), ref_pass2(long_hex));
}

TEST(RedactSupportText, WorstCaseRunsFinish) {
  // One 4 MiB run of digits and dots and one of hex digits and colons: the
  // rescanning form would take hours; these finish at once.
  std::string digits;
  digits.reserve(4 << 20);
  while (digits.size() < (4u << 20)) digits += "1234.";
  EXPECT_EQ(redact_support_text(digits), digits);
  std::string hex;
  hex.reserve(4 << 20);
  while (hex.size() < (4u << 20)) hex += "abcd:";
  EXPECT_EQ(redact_support_text(hex), hex);
}

// The log's text redacted a block at a time, cut after any of its line
// ends, reads as the text redacted whole: also where a quoted secret runs
// on over line ends, to its quote or to the end of the text.
TEST(LogTextRedactor, BlocksReadAsTheTextWhole) {
  const std::vector<std::string> texts = {
      "a 10.0.0.1 b\nc fe80::1%eth0\nmail jane@example.com\n",
      "password: \"first\nsecond 10.0.0.2\nthird\" after 10.0.0.3\nnext token=abc\n",
      "token='open\nall 192.168.1.1\nthe rest\nunended",
      "secret: \"\n\"tail token=x\n",
      "serial=ABCDEFGH\nauthorization: Bearer abc def\n\napi_key = 'k1'\r\nend",
      "password: \"",
  };
  for (const auto& text : texts) {
    const auto whole = redact_support_text(text);
    std::vector<std::size_t> ends;  // where a block may end: after each line end, and the text's end
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') ends.push_back(i + 1);
    }
    // Every set of cuts among the line ends.
    for (std::uint32_t cuts = 0; cuts < (1u << ends.size()); ++cuts) {
      LogTextRedactor redactor;
      std::string joined;
      std::size_t from = 0;
      for (std::size_t k = 0; k < ends.size(); ++k) {
        if (!(cuts & (1u << k))) continue;
        joined += redactor.block(std::string_view(text).substr(from, ends[k] - from));
        from = ends[k];
      }
      joined += redactor.block(std::string_view(text).substr(from));
      EXPECT_EQ(joined, whole) << text << " cuts " << cuts;
    }
  }
}

TEST(Ipv6Address, TextForms) {
  for (const char* ok : {"::", "::1", "1::", "de::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::ffff:1.2.3.4",
                         "1:2:3:4:5:6:1.2.3.4", "fe80::1", "FFFF::abcd"}) {
    EXPECT_TRUE(is_ipv6_address(ok)) << ok;
  }
  for (const char* bad :
       {"", ":", "1:2", "12:34:56", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "::ffff:", "1.2.3.4",
        "::1.2.3.04", "::256.1.1.1", "1.2.3.4::", "1:2:3:4:5:6::1.2.3.4", ":::"}) {
    EXPECT_FALSE(is_ipv6_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::web::logs
