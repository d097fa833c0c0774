// "config.sessions.json", the login sessions (token digests with their
// expiry), as the web server reads it at start.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "web/auth/auth_state.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)web::auth::parse_session_file(fuzz::as_text(data, size));
  return 0;
}
