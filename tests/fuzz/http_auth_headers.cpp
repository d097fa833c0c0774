// Credential headers: the Authorization value "Basic ..." and the Cookie
// header as the web server reads them, and a charger's Digest challenge
// ("www-authenticate") as the HTTP charger client reads and answers it.
//
// Input: the same text is tried as each header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "charger_adapters/warp_http/digest.hpp"
#include "fuzz_support.hpp"
#include "web/auth/auth_state.hpp"
#include "web/auth/credentials.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)web::auth::parse_basic_credentials(text);
  (void)web::auth::find_cookie_value(text, web::auth::kSessionCookieName);
  (void)web::auth::base64_decode_strict(text);
  namespace warp = charger_adapters::warp;
  for (auto challenge : {warp::parse_digest_challenge(text), warp::parse_normalised_challenge(text)}) {
    if (!challenge) continue;
    const warp::DigestRequest request{
        "admin", "secret", "PUT", "/evse/current_limit", "{\"current\":16000}", "0a4f113b"};
    (void)warp::digest_authorization(*challenge, request);
    (void)warp::digest_authorization(*challenge, request);  // the next nonce count
  }
  return 0;
}
