/*
 * Pins down how a plain HTTP request head sent to the TLS port is answered: with a 308 to the
 * https address, or with one fixed 400. Each head goes through plain_http_answer together with the
 * port to redirect to, and the whole answer is compared byte for byte. find_head_end, tested
 * apart, yields the length of such a head.
 */
#include <gtest/gtest.h>

#include "web/tls/http_redirect.hpp"

namespace corvane::web::tls {
namespace {

std::string redirect_to(std::string_view location) {
  return "HTTP/1.1 308 Permanent Redirect\r\nLocation: " + std::string(location) +
         "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(PlainHttpRedirect, AnswersAreByteExact) {
  // 26 bytes of status line, 19 for each of the two header lines and 2 for the blank line make 66.
  EXPECT_EQ(kBadRequestAnswer.size(), 66u);
  const std::string bad(kBadRequestAnswer);
  struct Case {
    // Ends without the CRLFs that close a head, just as find_head_end would cut it.
    std::string head;
    std::string want;
  };
  // A port in Host is checked but then replaced by 8088: "gx:" passes, "gx:8o" does not.
  // Content-Length passes only as 0.
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: 192.168.1.20:80", redirect_to("https://192.168.1.20:8088/a?b=1")},
      {"GET / HTTP/1.1\r\nHost: [::1]:80", redirect_to("https://[::1]:8088/")},
      {"HEAD /x HTTP/1.0\r\nhost:  corvane.local \t", redirect_to("https://corvane.local:8088/x")},
      {"GET / HTTP/1.1\r\nUser-Agent: caf\xc3\xa9\r\nContent-Length: 0\r\nHost: gx",
       redirect_to("https://gx:8088/")},
      {"GET /%7E?q=\"x\" HTTP/1.1\r\nHost: gx:", redirect_to("https://gx:8088/%7E?q=\"x\"")},
      {"POST / HTTP/1.1\r\nHost: gx", bad},
      {"get / HTTP/1.1\r\nHost: gx", bad},
      {"GET / HTTP/2.0\r\nHost: gx", bad},
      {"GET * HTTP/1.1\r\nHost: gx", bad},
      {"GET /a#b HTTP/1.1\r\nHost: gx", bad},
      {"GET /a\\b HTTP/1.1\r\nHost: gx", bad},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: gx", bad},
      {"GET  / HTTP/1.1\r\nHost: gx", bad},
      {"GET / HTTP/1.1 \r\nHost: gx", bad},
      {"GET / HTTP/1.1", bad},
      {"GET / HTTP/1.1\r\nHost:", bad},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a", bad},
      {"GET / HTTP/1.1\r\nHost: user@gx", bad},
      {"GET / HTTP/1.1\r\nHost: g_x", bad},
      {"GET / HTTP/1.1\r\nHost: :80", bad},
      {"GET / HTTP/1.1\r\nHost: a:b:c", bad},
      {"GET / HTTP/1.1\r\nHost: [zz]:80", bad},
      {"GET / HTTP/1.1\r\nHost: gx:8o", bad},
      {"GET / HTTP/1.1\r\nHost: gx\r\nContent-Length: 5", bad},
      {"GET / HTTP/1.1\r\nHost: gx\r\nTransfer-Encoding: identity", bad},
      {"GET / HTTP/1.1\r\nHost: gx\r\nNoColon", bad},
      {"GET / HTTP/1.1\r\nHost : gx", bad},
      {"GET / HTTP/1.1\r\nHost: gx\r\nX-Bad: a\x01z", bad},
      {"GET / HTTP/1.1\r\nHost: gx\r\nX: \xff", bad},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(plain_http_answer(c.head, 8088), c.want) << c.head;
}

TEST(PlainHttpRedirect, HeadEnd) {
  // 14 bytes of request line, 2 of CRLF and 7 of "Host: a" give 23, so the blank line and the body
  // are left out.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"), 23u);
  // One byte short of the blank line is still no end.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r"), std::nullopt);
}

}  // namespace
}  // namespace corvane::web::tls
