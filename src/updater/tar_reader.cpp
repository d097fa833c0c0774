/*
 * Turns a gzip file, bytes in memory or a source read by position into one kind of byte stream,
 * and walks the tar entries in it. The reader carries two counters from call to call: the current
 * entry's unread data and the padding behind it. next() skips both, reads one 512-byte header and
 * sets them anew; read_data() and data_range() use up the first. Callers therefore take entries
 * strictly in archive order and fetch an entry's data before asking for the next. In package mode
 * next() keeps looping over extension headers until it reaches the entry they describe.
 */
#include "updater/tar_reader.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace corvane::updater {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kGzipInput = 32768;
// Long names and extended headers are held in memory; nothing of ours comes
// near this.
constexpr std::uint64_t kMaxExtensionSize = 1 << 20;

// Compressed input is fetched ahead in pieces of up to 32768 bytes, so the descriptor's position
// does not tell how much decompressed data has been handed out.
class GzipStream final : public ByteStream {
 public:
  explicit GzipStream(int fd) : fd_(fd), input_(kGzipInput) {
    std::memset(&zs_, 0, sizeof zs_);
    // Adding 16 to the window bits makes zlib expect a gzip wrapper, not a zlib or raw one. The
    // zeroed struct selects zlib's default allocators. A failed setup is only remembered here:
    // read() reports it, and the destructor then leaves inflateEnd out.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipStream() override {
    if (ok_) inflateEnd(&zs_);
  }

  Result<std::size_t, std::string> read(char* buf, std::size_t len) override {
    if (!ok_) return Err(std::string("gzip decoder unavailable"));
    if (ended_ || len == 0) return std::size_t{0};
    // avail_out is narrower than size_t on 64-bit platforms, so one call produces at most 1 GiB
    // and a caller must accept a short count.
    const auto room = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = room;
    // Until some output is produced: a block of input may yield none.
    while (zs_.avail_out == room) {
      if (zs_.avail_in == 0) {
        ssize_t n;
        do {
          n = ::read(fd_, input_.data(), input_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Err(fmt::format("{} (os error {})", std::strerror(errno), errno));
        // The file ran out before the gzip member did. Returning 0 here would make a truncated
        // file look like a normal end.
        if (n == 0) return Err(std::string("unexpected end of file"));
        zs_.next_in = reinterpret_cast<Bytef*>(input_.data());
        zs_.avail_in = static_cast<uInt>(n);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // The last call may have produced output as well; that count is returned now, and ended_
      // makes the following call give 0.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
        return Err(std::string(zs_.msg ? zs_.msg : "corrupt deflate stream"));
      }
    }
    return static_cast<std::size_t>(reinterpret_cast<char*>(zs_.next_out) - buf);
  }

 private:
  int fd_;
  std::vector<char> input_;
  z_stream zs_;
  bool ok_ = false;
  bool ended_ = false;
};

// Reads a source by position; a stream over bytes in memory owns its source.
class SourceStream final : public ByteStream {
 public:
  explicit SourceStream(const ByteSource& src) : src_(src) {}
  explicit SourceStream(std::string_view bytes)
      : owned_(std::make_unique<MemoryBytes>(bytes)), src_(*owned_) {}

  Result<std::size_t, std::string> read(char* buf, std::size_t len) override {
    auto n = src_.read_at(pos_, buf, len);
    if (n) pos_ += *n;
    return n;
  }
  std::optional<SourceRange> skip_range(std::uint64_t len) override {
    // The inner min keeps the subtraction from wrapping when the position is past the end. With
    // 1000 bytes, position 900 and len 512, the range is offset 900, size 100.
    const SourceRange r{pos_, std::min(len, src_.size() - std::min(pos_, src_.size()))};
    pos_ += r.size;
    return r;
  }

 private:
  // Must stay declared before src_: members are initialized in this order, and src_ binds to the
  // object owned here. It is null when the caller's source is used.
  std::unique_ptr<MemoryBytes> owned_;
  const ByteSource& src_;
  std::uint64_t pos_ = 0;
};

// A field that fills its whole width has no NUL; find then gives npos and the full width is kept,
// as with a name of exactly 100 characters.
std::string_view field(const std::array<char, kBlock>& h, std::size_t off, std::size_t len) {
  std::string_view f(h.data() + off, len);
  return f.substr(0, f.find('\0'));
}

// Reads octal digits padded by spaces or NULs, or big-endian binary when the first byte's top bit
// is set. "0000644" gives 420, and binary bytes 80 00 01 00 give 256. A blank field is 0; a stray
// character or a value beyond 64 bits gives none.
std::optional<std::uint64_t> parse_number(const std::array<char, kBlock>& h, std::size_t off,
                                          std::size_t len) {
  const auto first = static_cast<unsigned char>(h[off]);
  if (first & 0x80) {  // GNU base-256
    std::uint64_t v = first & 0x7f;
    for (std::size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(h[off + i]);
    }
    return v;
  }
  std::string_view f(h.data() + off, len);
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7' || (v >> 61)) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The sum is taken over unsigned bytes with the checksum field itself counted as eight spaces,
// because its value is not known while the sum is made.
bool checksum_matches(const std::array<char, kBlock>& h) {
  auto stored = parse_number(h, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == *stored;
}

// "LEN key=value\n" records of a PAX extended header.
void apply_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link,
               std::optional<std::uint64_t>& size) {
  // LEN counts the whole record: its own digits, the space and the newline. In "12 path=a/b\n" the
  // space is at 2, so the record is the 9 bytes after it. A malformed length ends the loop without
  // an error and keeps what earlier records set; a repeated key overwrites.
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos) return;
    std::uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return;
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
      if (len > data.size()) return;
    }
    // Also keeps the subtraction in the next step from wrapping when LEN is too small to cover its
    // own digits and space.
    if (len <= space + 1 || len > data.size()) return;
    std::string_view record = data.substr(space + 1, len - space - 1);
    data.remove_prefix(len);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = record.substr(0, eq);
    const auto value = record.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "linkpath") link = std::string(value);
    if (key == "size") {
      std::uint64_t v = 0;
      bool ok = !value.empty();
      for (char c : value) ok = ok && c >= '0' && c <= '9' && !((v = v * 10 + (c - '0')) >> 62);
      if (ok) size = v;
    }
  }
}

}  // namespace

std::unique_ptr<ByteStream> gzip_stream(int fd) {
  return std::make_unique<GzipStream>(fd);
}
std::unique_ptr<ByteStream> memory_stream(std::string_view bytes) {
  return std::make_unique<SourceStream>(bytes);
}
std::unique_ptr<ByteStream> source_stream(const ByteSource& bytes) {
  return std::make_unique<SourceStream>(bytes);
}

// Streams may return short counts, so this repeats until `len` bytes or the end. A result below
// `len` means the stream ended, which callers must check.
Result<std::size_t, std::string> TarReader::read_fully(char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    auto n = in_.read(buf + got, len - got);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<void, std::string> TarReader::skip_rest() {
  std::array<char, 8192> sink;
  std::uint64_t left = remaining_ + padding_;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
    auto n = read_fully(sink.data(), want);
    if (!n) return Err(std::move(n).error());
    if (*n < want) return Err(std::string("unexpected end of archive data"));
    left -= *n;
  }
  remaining_ = padding_ = 0;
  return {};
}

Result<std::string, std::string> TarReader::read_whole_data(std::uint64_t size) {
  if (size > kMaxExtensionSize) return Err(std::string("extension header too large"));
  std::string data(static_cast<std::size_t>(size), '\0');
  auto n = read_fully(data.data(), data.size());
  if (!n) return Err(std::move(n).error());
  if (*n < data.size()) return Err(std::string("unexpected end of archive data"));
  // The data is consumed but its padding is not; the next skip_rest() passes over that.
  remaining_ = 0;
  return data;
}

Result<std::optional<TarEntry>, std::string> TarReader::next() {
  // These outlive one turn of the loop but not the call, so several extension headers can add up
  // for one entry and none leaks into a later one.
  std::optional<std::string> long_path, long_link;
  std::optional<std::uint64_t> pax_size;
  while (true) {
    if (done_) return std::optional<TarEntry>{};
    if (auto s = skip_rest(); !s) return Err(std::move(s).error());
    std::array<char, kBlock> h;
    auto n = read_fully(h.data(), h.size());
    if (!n) return Err(std::move(n).error());
    if (*n == 0) {
      done_ = true;
      if (long_path || long_link || pax_size) return Err(std::string("extension header without an entry"));
      return std::optional<TarEntry>{};
    }
    if (*n < kBlock) return Err(std::string("unexpected end of archive header"));
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) {
      done_ = true;
      return std::optional<TarEntry>{};
    }
    if (!checksum_matches(h)) return Err(std::string("archive header checksum mismatch"));
    auto size = parse_number(h, 124, 12);
    if (!size) return Err(std::string("invalid size in archive header"));

    TarEntry e;
    e.type = h[156];
    e.path = std::string(field(h, 0, 100));
    // The length is given because the magic contains a NUL. GNU headers carry spaces there and use
    // the prefix area differently, so it is joined only for this magic.
    if (std::string_view(h.data() + 257, 6) == std::string_view("ustar\0", 6)) {
      const auto prefix = field(h, 345, 155);
      if (!prefix.empty()) e.path = std::string(prefix) + "/" + e.path;
    }
    e.link_name = std::string(field(h, 157, 100));
    e.size = *size;
    remaining_ = *size;
    // For 700 bytes, 700 % 512 is 188 and the padding 324. The outer modulo turns 512 into 0 when
    // the size is an exact multiple.
    padding_ = (kBlock - *size % kBlock) % kBlock;

    if (mode_ == Mode::Package && (e.type == 'L' || e.type == 'K' || e.type == 'x')) {
      auto data = read_whole_data(*size);
      if (!data) return Err(std::move(data).error());
      if (e.type == 'x') {
        apply_pax(*data, long_path, long_link, pax_size);
      } else {
        auto& slot = e.type == 'L' ? long_path : long_link;
        slot = data->substr(0, data->find('\0'));
      }
      continue;
    }
    if (long_path) e.path = std::move(*long_path);
    if (long_link) e.link_name = std::move(*long_link);
    // Both counters must follow the replaced size, or the next header would be read from the wrong
    // offset.
    if (pax_size) {
      e.size = remaining_ = *pax_size;
      padding_ = (kBlock - *pax_size % kBlock) % kBlock;
    }
    return std::optional<TarEntry>(std::move(e));
  }
}

// May give fewer bytes than asked. `len` must not be 0 while data is left, since an empty read
// from the stream counts as a premature end.
Result<std::size_t, std::string> TarReader::read_data(char* buf, std::size_t len) {
  if (remaining_ == 0) return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, remaining_));
  auto n = in_.read(buf, want);
  if (!n) return Err(std::move(n).error());
  if (*n == 0) return Err(std::string("unexpected end of archive data"));
  remaining_ -= *n;
  return *n;
}

// Only the data is passed over; the padding stays for next() to skip. On a stream without
// positions nothing changes, so read_data() still works afterwards.
Result<SourceRange, std::string> TarReader::data_range() {
  auto range = in_.skip_range(remaining_);
  if (!range) return Err(std::string("archive is not read by position"));
  if (range->size < remaining_) {
    remaining_ = 0;
    done_ = true;
    return Err(std::string("unexpected end of archive data"));
  }
  remaining_ = 0;
  return *range;
}

}  // namespace corvane::updater
