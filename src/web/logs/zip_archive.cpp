#include "web/logs/zip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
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
// The extended-timestamp field ("UT"): its tag, and a flag byte saying that
// the modification time (Unix seconds, 32 bits) follows.
constexpr std::uint16_t kExtendedTimestamp = 0x5455;
constexpr std::uint8_t kModifiedTimeFollows = 1;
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

struct DosStamp {
  std::uint16_t time = kDosTime;
  std::uint16_t date = kDosDate;
};

// The local date and time of `t` as a zip entry holds them (two-second
// steps), kept within the years a zip date can hold.
DosStamp dos_stamp(const ZipEntryTime& t) {
  using namespace std::chrono;
  const std::int64_t first = sys_days(year{1980} / January / 1).time_since_epoch().count() * 86'400;
  const std::int64_t last = sys_days(year{2107} / December / 31).time_since_epoch().count() * 86'400 + 86'399;
  const std::int64_t local = std::clamp<std::int64_t>(t.unix_seconds + t.utc_offset, first, last);
  const auto day = floor<days>(sys_seconds{seconds{local}});
  const year_month_day ymd{day};
  const std::int64_t in_day = local - day.time_since_epoch().count() * 86'400;
  DosStamp out;
  out.date = static_cast<std::uint16_t>(((static_cast<int>(ymd.year()) - 1980) << 9) |
                                        (static_cast<unsigned>(ymd.month()) << 5) |
                                        static_cast<unsigned>(ymd.day()));
  out.time = static_cast<std::uint16_t>(((in_day / 3600) << 11) | (((in_day / 60) % 60) << 5) | ((in_day % 60) / 2));
  return out;
}

// The extended-timestamp field with the modification time: 9 bytes.
std::string timestamp_field(std::int64_t unix_seconds) {
  std::string out;
  put16(out, kExtendedTimestamp);
  put16(out, 5);
  out.push_back(static_cast<char>(kModifiedTimeFollows));
  put32(out, static_cast<std::uint32_t>(std::clamp<std::int64_t>(unix_seconds, 0, 0xFFFF'FFFFLL)));
  return out;
}

}  // namespace

Result<std::string, std::string> zip_single_entry(std::string_view name, std::string_view data,
                                                  std::optional<ZipEntryTime> modified) {
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) return Err(std::string("entry name too long"));
  // zlib counts input in 32-bit units; a larger entry would also need Zip64.
  if (data.size() >= kPlainZipLimit) return Err(std::string("entry too large for a zip archive"));
  const auto crc = static_cast<std::uint32_t>(crc32(
      crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));

  const DosStamp stamp = modified ? dos_stamp(*modified) : DosStamp{};
  const std::string extra = modified ? timestamp_field(modified->unix_seconds) : std::string();

  std::string out;
  out.reserve(30 + name.size() + data.size() / 2 + 128 + 46 + name.size() + 22 + 2 * extra.size());
  // Local header with the sizes patched in after compressing.
  put32(out, kLocalHeader);
  put16(out, kVersionNeeded);
  put16(out, 0);  // flags
  put16(out, kMethodDeflate);
  put16(out, stamp.time);
  put16(out, stamp.date);
  put32(out, crc);
  const auto sizes_at = out.size();
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, static_cast<std::uint16_t>(extra.size()));
  out.append(name);
  out.append(extra);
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
  put16(out, stamp.time);
  put16(out, stamp.date);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(compressed));
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, static_cast<std::uint16_t>(extra.size()));
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, kUnixRegular0644);
  put32(out, 0);  // offset of the local header
  out.append(name);
  out.append(extra);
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
                                                      std::string_view content_disposition,
                                                      std::optional<ZipEntryTime> modified) {
  auto archive = zip_single_entry(name, data, modified);
  if (!archive) return Err(std::move(archive).error());
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/zip");
  r.headers.set("content-disposition", std::string(content_disposition));
  r.body = std::move(archive).value();
  return r;
}

}  // namespace corvane::web::logs
