#include "web/logs/zip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvane::web::logs {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
// General purpose flag 3: the entry's CRC and sizes follow its data, in a
// data descriptor, instead of standing in its local header.
constexpr std::uint16_t kSizesAfterData = 1u << 3;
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

// The room the compressor is given at a time.
constexpr std::size_t kOutputStep = 64 * 1024;
// Where the local header holds the entry's CRC and sizes, patched in once
// the entry is whole.
constexpr std::size_t kLocalCrcAt = 14;

void patch32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

struct ZipWriter::State {
  z_stream zs{};  // zlib keeps its address: the state never moves
  bool started = false;
  bool failed = false;
  std::string out;
  std::string name;
  std::string extra;
  DosStamp stamp;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // the entry's bytes so far
  std::size_t data_at = 0;
  // Streamed: the archive goes out as it is written (take()), its sizes in
  // a data descriptor; `sent` of its bytes are out.
  bool streamed = false;
  std::uint64_t sent = 0;

  ~State() {
    if (started) deflateEnd(&zs);
  }

  // Deflates what zs holds (with `flush`), growing the archive a step at a
  // time.
  Result<void, std::string> deflate_into(int flush) {
    for (;;) {
      const auto at = out.size();
      out.resize(at + kOutputStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs.avail_out = static_cast<uInt>(kOutputStep);
      const int rc = deflate(&zs, flush);
      out.resize(at + kOutputStep - zs.avail_out);
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed = true;
        return Err(fmt::format("Deflate failed ({})", rc));
      }
      // More output is due only when the compressor filled the room it had.
      if (zs.avail_out != 0 && zs.avail_in == 0 && flush == Z_NO_FLUSH) return {};
    }
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> st) : st_(std::move(st)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter, std::string> ZipWriter::begin(std::string_view name, std::optional<ZipEntryTime> modified) {
  return start(name, modified, false);
}

Result<ZipWriter, std::string> ZipWriter::begin_streamed(std::string_view name,
                                                         std::optional<ZipEntryTime> modified) {
  return start(name, modified, true);
}

Result<ZipWriter, std::string> ZipWriter::start(std::string_view name, std::optional<ZipEntryTime> modified,
                                                bool streamed) {
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) return Err(std::string("entry name too long"));
  auto st = std::make_unique<State>();
  if (deflateInit2(&st->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err(std::string("could not start the Deflate compressor"));
  }
  st->started = true;
  st->streamed = streamed;
  st->crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  st->name = name;
  if (modified) {
    st->stamp = dos_stamp(*modified);
    st->extra = timestamp_field(modified->unix_seconds);
  }
  auto& out = st->out;
  // Local header; its CRC and sizes are patched in by finish(), or follow
  // the data of a streamed entry.
  put32(out, kLocalHeader);
  put16(out, kVersionNeeded);
  put16(out, streamed ? kSizesAfterData : 0);  // flags
  put16(out, kMethodDeflate);
  put16(out, st->stamp.time);
  put16(out, st->stamp.date);
  put32(out, 0);  // CRC
  put32(out, 0);  // compressed size
  put32(out, 0);  // size
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, static_cast<std::uint16_t>(st->extra.size()));
  out.append(name);
  out.append(st->extra);
  st->data_at = out.size();
  return ZipWriter(std::move(st));
}

Result<void, std::string> ZipWriter::write(std::string_view piece) {
  auto& st = *st_;
  if (st.failed) return Err(std::string("the archive failed before"));
  // zlib counts input in 32-bit units; a larger entry would also need Zip64.
  if (piece.size() >= kPlainZipLimit - st.size) {
    st.failed = true;
    return Err(std::string("entry too large for a zip archive"));
  }
  if (piece.empty()) return {};
  st.size += piece.size();
  st.crc = static_cast<std::uint32_t>(
      crc32(st.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
  st.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  st.zs.avail_in = static_cast<uInt>(piece.size());
  return st.deflate_into(Z_NO_FLUSH);
}

std::string ZipWriter::take() {
  auto& st = *st_;
  std::string part;
  if (!st.streamed) return part;
  part.swap(st.out);
  st.sent += part.size();
  // The next part starts as small as this one was made in steps.
  st.out.reserve(kOutputStep);
  return part;
}

Result<std::string, std::string> ZipWriter::finish() {
  auto& st = *st_;
  if (st.failed) return Err(std::string("the archive failed before"));
  st.zs.next_in = nullptr;
  st.zs.avail_in = 0;
  if (auto r = st.deflate_into(Z_FINISH); !r) return Err(std::move(r).error());
  auto& out = st.out;
  // Where the archive's bytes stand: those gone out before, then `out`.
  const std::uint64_t written = st.sent + out.size();
  const auto compressed = written - st.data_at;
  if (written >= kPlainZipLimit) return Err(std::string("archive too large for a plain zip"));
  if (st.streamed) {
    put32(out, kDataDescriptor);
    put32(out, st.crc);
    put32(out, static_cast<std::uint32_t>(compressed));
    put32(out, static_cast<std::uint32_t>(st.size));
  } else {
    patch32(out, kLocalCrcAt, st.crc);
    patch32(out, kLocalCrcAt + 4, static_cast<std::uint32_t>(compressed));
    patch32(out, kLocalCrcAt + 8, static_cast<std::uint32_t>(st.size));
  }

  const auto central_at = st.sent + out.size();
  const auto central_in_out = out.size();
  put32(out, kCentralHeader);
  put16(out, kVersionMadeBy);
  put16(out, kVersionNeeded);
  put16(out, st.streamed ? kSizesAfterData : 0);  // flags
  put16(out, kMethodDeflate);
  put16(out, st.stamp.time);
  put16(out, st.stamp.date);
  put32(out, st.crc);
  put32(out, static_cast<std::uint32_t>(compressed));
  put32(out, static_cast<std::uint32_t>(st.size));
  put16(out, static_cast<std::uint16_t>(st.name.size()));
  put16(out, static_cast<std::uint16_t>(st.extra.size()));
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, kUnixRegular0644);
  put32(out, 0);  // offset of the local header
  out.append(st.name);
  out.append(st.extra);
  const auto central_size = out.size() - central_in_out;

  put32(out, kEndRecord);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  put16(out, 1);  // entries on this disk
  put16(out, 1);  // entries in all
  put32(out, static_cast<std::uint32_t>(central_size));
  put32(out, static_cast<std::uint32_t>(central_at));
  put16(out, 0);  // comment length
  st.failed = true;  // done: nothing more goes in
  // The archive grew in steps: room it does not use beyond an eighth is
  // given back before it is held as an answer.
  if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
  return std::move(out);
}

Result<std::string, std::string> zip_single_entry(std::string_view name, std::string_view data,
                                                  std::optional<ZipEntryTime> modified) {
  auto zip = ZipWriter::begin(name, modified);
  if (!zip) return Err(std::move(zip).error());
  if (auto r = zip->write(data); !r) return Err(std::move(r).error());
  return zip->finish();
}

http::Response zip_answer(std::string archive, std::string_view content_disposition) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/zip");
  r.headers.set("content-disposition", std::string(content_disposition));
  r.body = std::move(archive);
  return r;
}

namespace {

// The streamed archive's body: one piece per part of the entry, made on the
// blocking pool when the connection asks for it. The writer and the parts'
// source are the job's while it runs (a stream dropped meanwhile leaves
// them to it).
class ZipPieces final : public http::BodyStream {
 public:
  ZipPieces(ZipWriter writer, EntryPart next)
      : st_(std::make_shared<State>(State{std::move(writer), std::move(next)})) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    auto step = [st = st_]() -> Result<Piece, std::string> {
      try {
        for (;;) {
          auto part = st->next();
          if (!part) return Err(std::move(part).error());
          if (!*part) {
            auto rest = st->writer.finish();
            if (!rest) return Err(std::move(rest).error());
            return Piece{std::move(*rest), true};
          }
          if (auto w = st->writer.write(**part); !w) return Err(std::move(w).error());
          // A part that deflates to nothing yet goes on to the next one.
          auto piece = st->writer.take();
          if (!piece.empty()) return Piece{std::move(piece), false};
        }
      } catch (const std::exception& e) {
        return Err(std::string(e.what()));
      }
    };
    auto made = co_await runtime::spawn_blocking(std::move(step));
    if (!made) {
      ended_ = true;
      LOG_WARN("corvane::web::logs", "a download ended before its archive was whole",
               logging::text("error", made.error()));
      throw std::runtime_error("the archive could not be made: " + made.error());
    }
    ended_ = made->last;
    co_return std::move(made->bytes);
  }
  bool lasting() const override { return false; }

 private:
  struct State {
    ZipWriter writer;
    EntryPart next;
  };
  struct Piece {
    std::string bytes;
    bool last = false;
  };
  std::shared_ptr<State> st_;
  bool ended_ = false;
};

}  // namespace

http::Response zip_stream_answer(ZipWriter writer, EntryPart next, std::string_view content_disposition) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/zip");
  r.headers.set("content-disposition", std::string(content_disposition));
  r.stream = std::make_shared<ZipPieces>(std::move(writer), std::move(next));
  return r;
}

Result<http::Response, std::string> build_zip_archive(std::string_view name, std::string_view data,
                                                      std::string_view content_disposition,
                                                      std::optional<ZipEntryTime> modified) {
  auto archive = zip_single_entry(name, data, modified);
  if (!archive) return Err(std::move(archive).error());
  return zip_answer(std::move(archive).value(), content_disposition);
}

}  // namespace corvane::web::logs
