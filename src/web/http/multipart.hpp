// A small reader of "multipart/form-data" request bodies: parts are taken
// in order, the wanted part is returned whole and every other part skipped.
// The body may be held in memory or in a spool file; a body in a file is
// read a window at a time, so the reader's memory does not grow with it.
#pragma once

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

#include "core/byte_source.hpp"
#include "core/result.hpp"

namespace corvane::web::http {

struct MultipartError {
  enum class Kind {
    NotMultipart,  // the content type is not multipart/form-data with a boundary
    Framing,       // the body breaks the multipart framing
    Content,       // the wanted part's content does not end with a delimiter
    Stream,        // the body could not be read back from its file
  };
  Kind kind = Kind::Framing;
  std::string text;
};

// The boundary of a "multipart/form-data" content type (quotes removed), or
// none when the type is another one or names no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// One part of a form: its content as a view into the request body (valid as
// long as the body is) and the filename parameter of its Content-Disposition.
struct MultipartField {
  std::string_view content;
  std::optional<std::string> filename;
};

// The first part whose form name is exactly `name`; none when the body ends
// without one. Parts before it must be framed correctly; nothing after its
// closing delimiter is read. Nothing of the body is copied.
Result<std::optional<MultipartField>, MultipartError> read_multipart_field(std::string_view content_type,
                                                                           std::string_view body,
                                                                           std::string_view name);

// The same over a body held anywhere: the wanted part's content as its
// offset and length in `body`. A part's headers longer than
// kMaxPartHeadBytes count as a malformed part.
inline constexpr std::size_t kMaxPartHeadBytes = 64 * 1024;
struct MultipartRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::optional<std::string> filename;
};
Result<std::optional<MultipartRange>, MultipartError> find_multipart_field(std::string_view content_type,
                                                                           const ByteSource& body,
                                                                           std::string_view name);

// The bytes of the first part named `name`, copied (read_multipart_field).
Result<std::optional<std::string>, MultipartError> read_multipart_part(std::string_view content_type,
                                                                       std::string_view body,
                                                                       std::string_view name);

}  // namespace corvane::web::http
