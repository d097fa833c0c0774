// The one-entry zip archive that the log download and the support bundle
// answer with: built in memory, Deflate-compressed through zlib as the
// entry's bytes come.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "web/http/message.hpp"

namespace corvane::web::logs {

// When an entry's file was last changed: Unix seconds, and the offset from
// UTC (seconds east) of the zone whose date and time the entry shows.
struct ZipEntryTime {
  std::int64_t unix_seconds = 0;
  std::int32_t utc_offset = 0;
};

// A zip file holding one entry, written as the entry's bytes come: each
// piece is deflated at once, so that the writer holds the archive so far
// and the compressor's state, never the entry whole, however the bytes
// are cut.
class ZipWriter {
 public:
  // Starts the archive of the entry `name` dated `modified` (see
  // zip_single_entry); fails when the name is too long or the compressor
  // cannot start.
  static Result<ZipWriter, std::string> begin(std::string_view name,
                                              std::optional<ZipEntryTime> modified = std::nullopt);
  // The same for an archive that goes out as it is written (take()): the
  // entry's CRC and sizes follow its data in a data descriptor, as a zip
  // written in one pass carries them.
  static Result<ZipWriter, std::string> begin_streamed(std::string_view name,
                                                       std::optional<ZipEntryTime> modified = std::nullopt);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // The next bytes of the entry. A failure leaves the writer of no further
  // use.
  Result<void, std::string> write(std::string_view piece);
  // Of a streamed archive: the bytes written since the last take, which
  // the writer then no longer holds (none for an archive not streamed).
  std::string take();
  // The whole archive, its memory no larger than it needs; of a streamed
  // one, the rest of it since the last take.
  Result<std::string, std::string> finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> st);
  static Result<ZipWriter, std::string> start(std::string_view name, std::optional<ZipEntryTime> modified,
                                              bool streamed);
  std::unique_ptr<State> st_;
};

// A zip file holding one entry named `name` with `data`: Deflate at zlib's
// default level, made on Unix as a regular file with mode 0644. Dated
// `modified` in its zone (within the years 1980 to 2107 a zip date can
// hold), with the instant itself in an extended-timestamp field for the
// tools that read it; without it 1980-01-01 00:00:00 (the clock is not
// read). Fails with the writer's text (an entry too large for a plain zip,
// or a compressor fault); no partial archive is ever given.
Result<std::string, std::string> zip_single_entry(std::string_view name, std::string_view data,
                                                  std::optional<ZipEntryTime> modified = std::nullopt);

// The answer carrying a finished archive: 200, content type
// "application/zip" and the given content-disposition value.
http::Response zip_answer(std::string archive, std::string_view content_disposition);

// The next part of a streamed entry's bytes, made on the blocking pool:
// none at the entry's end, or why it cannot go on.
using EntryPart = std::function<Result<std::optional<std::string>, std::string>()>;

// The same answer with the archive of a streamed writer's entry made as its
// client takes it: each piece of the body is what `writer` makes of the
// entry's next part (`next`), deflated on the blocking pool when the
// connection asks for the piece, and the last one the archive's end. So
// the answer holds a part of the entry at a time, never the archive whole.
// An entry that fails part-way ends the body before the archive's end: the
// client's download fails, and what it got is no whole archive.
http::Response zip_stream_answer(ZipWriter writer, EntryPart next, std::string_view content_disposition);

// The answer carrying that archive: 200, content type "application/zip" and
// the given content-disposition value.
Result<http::Response, std::string> build_zip_archive(std::string_view name, std::string_view data,
                                                      std::string_view content_disposition,
                                                      std::optional<ZipEntryTime> modified = std::nullopt);

}  // namespace corvane::web::logs
