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

// Compresses an answer when the request takes gzip; names accept-encoding
// in "vary" on every answer that qualifies.
class Compression final : public http::Filter {
 public:
  void after(const http::Request& req, http::Response& res) const override {
    if (!compressible(res)) return;
    bool named = false;
    for (const auto& [name, value] : res.headers.fields()) {
      named = named || (http::iequals(name, "vary") && icontains(value, "accept-encoding"));
    }
    if (!named) res.headers.add("vary", "accept-encoding");
    if (accepts_gzip(req)) {
      res.set_body(gzip_compress(res.body_text()));
      res.headers.erase("content-length");
      res.headers.erase("accept-ranges");
      res.headers.set("content-encoding", "gzip");
    }
  }
};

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
    // The answer is held until it is out: the room the bound asked for and
    // the compressed text does not use goes first.
    if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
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

std::shared_ptr<const http::Filter> compression_filter() {
  return std::make_shared<const Compression>();
}

}  // namespace corvane::web::layers
