#include <zlib.h>

#include <array>
#include <cstdlib>

#include "core/ascii_text.hpp"
#include "web/layers/layers.hpp"

namespace corvane::web::layers {

namespace {

bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (http::iequals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 6> kCompressibleTypes = {
    "text/html", "text/css", "text/javascript", "application/javascript", "application/json", "image/svg+xml"};

struct CompressionState {
  http::Handler inner;
};

boost::asio::awaitable<http::Response> compress_request(std::shared_ptr<const CompressionState> st,
                                                        http::Request req) {
  const bool gzip_ok = accepts_gzip(req);
  auto res = co_await st->inner(std::move(req));
  if (!compressible(res)) co_return res;
  bool named = false;
  for (auto v : res.headers.get_all("vary")) named = named || icontains(v, "accept-encoding");
  if (!named) res.headers.add("vary", "accept-encoding");
  if (gzip_ok) {
    res.set_body(gzip_compress(res.body_text()));
    res.headers.erase("content-length");
    res.headers.erase("accept-ranges");
    res.headers.set("content-encoding", "gzip");
  }
  co_return res;
}

}  // namespace

bool accepts_gzip(const http::Request& req) {
  return http::accepts_gzip(req.headers);
}

bool compressible(const http::Response& res) {
  if (res.stream) return false;
  if (res.headers.contains("content-encoding") || res.headers.contains("content-range")) return false;
  if (res.body_text().size() < kCompressMinSize) return false;
  const auto type = res.headers.get("content-type");
  if (!type) return false;
  const auto essence = trim_http_blanks(type->substr(0, type->find(';')));
  for (auto t : kCompressibleTypes) {
    if (http::iequals(essence, t)) return true;
  }
  return false;
}

namespace {

// One gzip compressor per thread and level, reset for each body: setting up
// a compressor costs far more than compressing a page of JSON.
class Deflater {
 public:
  explicit Deflater(int level) : level_(level) {
    if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int level() const { return level_; }

  std::string compress(std::string_view data) {
    deflateReset(&zs_);
    std::string out;
    out.resize(deflateBound(&zs_, static_cast<uLong>(data.size())));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs_, Z_FINISH);
    if (rc != Z_STREAM_END) std::abort();  // deflateBound guarantees room
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
  int level_;
};

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
  thread_local std::optional<Deflater> deflater;
  if (!deflater || deflater->level() != level) deflater.emplace(level);
  return deflater->compress(data);
}

http::Layer compression() {
  return [](http::Handler inner) -> http::Handler {
    auto st = std::make_shared<const CompressionState>(CompressionState{std::move(inner)});
    return [st](http::Request&& req) { return compress_request(st, std::move(req)); };
  };
}

}  // namespace corvane::web::layers
