// Reading update archives: a gzip stream over an open file (zlib) and a
// ustar/GNU tar reader over any byte stream. In package mode GNU long names
// ("L"), long link names ("K") and PAX extended headers ("x") are applied to
// the entry that follows them; in raw mode every header is an entry of its
// own, as the bundle rules need.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_source.hpp"
#include "core/result.hpp"

namespace corvane::updater {

// A stretch of a ByteSource.
struct SourceRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A stream of bytes; read gives the number of bytes read (0 at the end) or an
// error text.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<std::size_t, std::string> read(char* buf, std::size_t len) = 0;
  // Streams over a source read by position: the offset in the source and
  // the count of the next `len` bytes (fewer at the end), which are passed
  // over without being read. Other streams give none.
  virtual std::optional<SourceRange> skip_range(std::uint64_t len) {
    (void)len;
    return std::nullopt;
  }
};

// The decompressed content of a gzip file read from `fd` (not owned; read
// from its current position); the stream ends with the first gzip member.
std::unique_ptr<ByteStream> gzip_stream(int fd);

// Bytes held in memory (not owned).
std::unique_ptr<ByteStream> memory_stream(std::string_view bytes);
// The bytes of a source (not owned), from its start.
std::unique_ptr<ByteStream> source_stream(const ByteSource& bytes);

struct TarEntry {
  std::string path;  // as the archive gives it (long names applied in package mode)
  char type = '0';   // the header's type flag ('\0' for old regular files)
  std::uint64_t size = 0;
  std::string link_name;

  bool is_regular() const { return type == '0' || type == '\0'; }
  bool is_directory() const { return type == '5'; }
};

class TarReader {
 public:
  enum class Mode { Package, Raw };
  TarReader(ByteStream& in, Mode mode) : in_(in), mode_(mode) {}

  // The next entry, none at the end of the archive (an all-zero header, or
  // the end of the data at a header boundary). The previous entry's unread
  // data is skipped first. Errors are the reader's texts.
  Result<std::optional<TarEntry>, std::string> next();

  // Reads up to `len` bytes of the current entry's data; 0 at its end.
  Result<std::size_t, std::string> read_data(char* buf, std::size_t len);

  // Where the rest of the current entry's data lies in the source of a
  // stream read by position (passed over, not read); an error when the data
  // ends early or the stream has no source.
  Result<SourceRange, std::string> data_range();

 private:
  Result<std::size_t, std::string> read_fully(char* buf, std::size_t len);
  Result<void, std::string> skip_rest();
  Result<std::string, std::string> read_whole_data(std::uint64_t size);

  ByteStream& in_;
  Mode mode_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not read yet
  std::uint64_t padding_ = 0;    // its padding to the next 512-byte block
  bool done_ = false;
};

}  // namespace corvane::updater
