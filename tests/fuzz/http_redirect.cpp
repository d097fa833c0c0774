// Plain HTTP arriving on the HTTPS port: the head's end found in the bytes
// received, and the answer written for the head (the redirect to HTTPS with
// the Host header's name, or the fixed 400). The answer must always be one
// of the two, never anything a client could steer into another header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "web/tls/http_redirect.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto end = web::tls::find_head_end(bytes);
  const std::string_view head = end ? bytes.substr(0, *end) : bytes;
  const std::string answer = web::tls::plain_http_answer(head, 8443);
  if (answer != web::tls::kBadRequestAnswer) {
    // A redirect: its fixed status line and five header lines, no line
    // break of the client's among them.
    if (!answer.starts_with("HTTP/1.1 308 Permanent Redirect\r\nLocation: https://")) std::abort();
    if (!answer.ends_with("\r\nConnection: close\r\n\r\n")) std::abort();
    std::size_t crs = 0;
    std::size_t lfs = 0;
    for (char c : answer) {
      crs += c == '\r';
      lfs += c == '\n';
    }
    if (crs != 6 || lfs != 6) std::abort();
  }
  return 0;
}
