// A JSON request body through the typed body reader: the content-type and
// size checks, the strict JSON text reader, and the member-by-member reading
// of a body type holding every kind of member the endpoints use (numbers of
// each width, text, lists, nested objects, any value, closed member sets).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "web/http/json_body.hpp"

using namespace corvane;
using web::http::JsonFields;

namespace {

struct Inner {
  static constexpr std::string_view kBodyName = "Inner";
  std::string name;
  std::optional<float> current;
  static config::ReadResult<Inner> from_json_body(JsonFields& f) {
    static constexpr std::string_view kKeys[] = {"name", "current"};
    if (auto only = f.only(kKeys); !only) return Err(std::move(only).error());
    Inner out;
    auto name = f.required<std::string>("name");
    if (!name) return Err(std::move(name).error());
    out.name = std::move(name).value();
    auto current = f.optional<float>("current");
    if (!current) return Err(std::move(current).error());
    out.current = current.value();
    return out;
  }
};

struct Body {
  static constexpr std::string_view kBodyName = "Body";
  static config::ReadResult<Body> from_json_body(JsonFields& f) {
    Body out;
#define READ_OPT(T, key)                 \
  if (auto v = f.optional<T>(key); !v) { \
    return Err(std::move(v).error());    \
  }
    READ_OPT(bool, "enabled")
    READ_OPT(std::uint8_t, "u8")
    READ_OPT(std::uint16_t, "u16")
    READ_OPT(std::uint32_t, "u32")
    READ_OPT(std::uint64_t, "u64")
    READ_OPT(std::int16_t, "i16")
    READ_OPT(std::int32_t, "i32")
    READ_OPT(std::int64_t, "i64")
    READ_OPT(double, "f64")
    READ_OPT(std::vector<std::string>, "names")
    READ_OPT(std::vector<Inner>, "items")
    READ_OPT(Inner, "inner")
    READ_OPT(config::DocValue, "any")
#undef READ_OPT
    (void)f.contains("missing");
    auto password = f.required<std::string>("password");
    if (!password) return Err(std::move(password).error());
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  web::http::Request req;
  req.method = "POST";
  req.target = "/api/login";
  req.headers.add("content-type", "application/json");
  req.body = std::string(fuzz::as_text(data, size));
  auto body = web::http::read_json_body<Body>(req);
  if (!body) (void)body.error().response();
  return 0;
}
