#include "web/logs/zip_archive.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace corvane::web::logs {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;                          // 2.0: Deflate
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | kVersionNeeded;  // made on Unix
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                           // 00:00:00
constexpr std::uint16_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
constexpr std::uint32_t kUnixRegular0644 = 0100644u << 16;
constexpr std::uint64_t kPlainZipLimit = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Raw Deflate (no zlib or gzip wrapper) of `data` appended to `out`.
Result<void, std::string> deflate_raw(std::string_view data, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err(std::string("could not start the Deflate compressor"));
  }
  const auto start = out.size();
  const auto bound = deflateBound(&zs, static_cast<uLong>(data.size()));
  out.resize(start + bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  const auto produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out.resize(start);
    return Err(fmt::format("Deflate failed ({})", rc));
  }
  out.resize(start + produced);
  return {};
}

}  // namespace

Result<std::string, std::string> zip_single_entry(std::string_view name, std::string_view data) {
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) return Err(std::string("entry name too long"));
  // zlib counts input in 32-bit units; a larger entry would also need Zip64.
  if (data.size() >= kPlainZipLimit) return Err(std::string("entry too large for a zip archive"));
  const auto crc = static_cast<std::uint32_t>(crc32(
      crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));

  std::string out;
  out.reserve(30 + name.size() + data.size() / 2 + 128 + 46 + name.size() + 22);
  // Local header with the sizes patched in after compressing.
  put32(out, kLocalHeader);
  put16(out, kVersionNeeded);
  put16(out, 0);  // flags
  put16(out, kMethodDeflate);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, crc);
  const auto sizes_at = out.size();
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);  // extra field length
  out.append(name);
  const auto data_at = out.size();
  if (auto r = deflate_raw(data, out); !r) return Err(std::move(r).error());
  const auto compressed = out.size() - data_at;
  if (out.size() >= kPlainZipLimit) return Err(std::string("archive too large for a plain zip"));
  for (int i = 0; i < 4; ++i) {
    out[sizes_at + i] = static_cast<char>((static_cast<std::uint32_t>(compressed) >> (8 * i)) & 0xFF);
  }

  const auto central_at = out.size();
  put32(out, kCentralHeader);
  put16(out, kVersionMadeBy);
  put16(out, kVersionNeeded);
  put16(out, 0);  // flags
  put16(out, kMethodDeflate);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(compressed));
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);  // extra field length
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, kUnixRegular0644);
  put32(out, 0);  // offset of the local header
  out.append(name);
  const auto central_size = out.size() - central_at;

  put32(out, kEndRecord);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  put16(out, 1);  // entries on this disk
  put16(out, 1);  // entries in all
  put32(out, static_cast<std::uint32_t>(central_size));
  put32(out, static_cast<std::uint32_t>(central_at));
  put16(out, 0);  // comment length
  return out;
}

Result<http::Response, std::string> build_zip_archive(std::string_view name, std::string_view data,
                                                      std::string_view content_disposition) {
  auto archive = zip_single_entry(name, data);
  if (!archive) return Err(std::move(archive).error());
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/zip");
  r.headers.set("content-disposition", std::string(content_disposition));
  r.body = std::move(archive).value();
  return r;
}

}  // namespace corvane::web::logs
