// A request target's query through the query reader: split at "&" and "=",
// "+" and percent-escapes decoded, and typed parameters of every kind read
// from it (text, bool, unsigned and signed integers, floats).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "web/http/query.hpp"

using namespace corvane;
using web::http::QueryFields;

namespace {

struct AllKinds {
  static Result<AllKinds, std::string> from_query(QueryFields& q) {
#define READ_OPT(T, key) \
  if (auto v = q.optional<T>(key); !v) return Err(std::move(v).error());
    READ_OPT(std::string, "name")
    READ_OPT(bool, "include_prereleases")
    READ_OPT(std::uint8_t, "u8")
    READ_OPT(std::uint32_t, "limit")
    READ_OPT(std::uint64_t, "from")
    READ_OPT(std::int32_t, "offset")
    READ_OPT(std::int64_t, "i64")
    READ_OPT(float, "current")
    READ_OPT(double, "hours")
#undef READ_OPT
    auto required = q.required<std::uint16_t>("page");
    if (!required) return Err(std::move(required).error());
    return AllKinds{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  web::http::Request req;
  req.method = "GET";
  req.target = "/api/history?" + std::string(fuzz::as_text(data, size));
  auto q = web::http::read_query<AllKinds>(req);
  if (!q) (void)q.error().response();
  // The target as it came, query or not.
  req.target = std::string(fuzz::as_text(data, size));
  (void)web::http::parse_query_pairs(req.query());
  (void)req.path();
  return 0;
}
