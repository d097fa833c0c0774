// A "multipart/form-data" upload as the configuration upload reads it: the
// request's content type (the input's first line) and its body (the rest).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "web/http/multipart.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = fuzz::split_at(fuzz::as_text(data, size), "\n");
  (void)web::http::multipart_boundary(content_type);
  (void)web::http::read_multipart_part(content_type, body, "file");
  return 0;
}
