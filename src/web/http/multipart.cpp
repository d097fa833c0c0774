/*
 * Finds one named field in a multipart/form-data body and reports where its content lies.
 * find_multipart_field does the walk: it takes the boundary from the content type, steps from
 * delimiter to delimiter with one absolute position, and reads the part headers in between. Its
 * reads go through a BodyWindow, which hides whether the body is in memory or has to be read back
 * in pieces. read_multipart_field runs the same walk over bytes in memory and turns the offsets
 * into a view; read_multipart_part copies that view into a string.
 */
#include "web/http/multipart.hpp"

#include "web/http/message.hpp"

#include <algorithm>

namespace corvane::web::http {

namespace {

std::string_view multipart_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `key` in a header value's "; key=value" list
// (quoted values unquoted); none when absent or unterminated.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  const std::size_t size = value.size();
  // What precedes the first ';' (the media type, or "form-data") is skipped unchecked. Without a
  // ';' this is npos, the loop does not run and the answer is none.
  std::size_t i = value.find(';');
  while (i < size) {
    ++i;  // past ';'
    std::size_t eq = i;
    while (eq < size && value[eq] != '=' && value[eq] != ';') ++eq;
    const std::string_view k = multipart_trim(value.substr(i, eq - i));
    // A piece without '=' has no value and is passed over; i rests on its ';' so that the next
    // round steps past it.
    if (eq >= size || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::size_t j = eq + 1;
    while (j < size && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < size && value[j] == '"') {
      // Inside quotes a ';' is plain text and a backslash takes the next character literally:
      // "a;b" gives a;b, and "x\"y" gives x"y.
      for (++j; j < size && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < size) ++j;
        v += value[j];
      }
      if (j >= size) return std::nullopt;
      while (j < size && value[j] != ';') ++j;
    } else {
      const std::size_t start = j;
      while (j < size && value[j] != ';') ++j;
      v = std::string(multipart_trim(value.substr(start, j - start)));
    }
    // The key is compared only after its value is read, because the end of a quoted value must be
    // known to find the next ';'. The first match wins.
    if (iequals(k, key)) return v;
    i = j;
  }
  return std::nullopt;
}

MultipartError framing(std::string text) {
  return MultipartError{MultipartError::Kind::Framing, std::move(text)};
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string_view type = multipart_trim(content_type.substr(0, content_type.find(';')));
  if (!iequals(type, "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  // The cap also bounds the search pattern: with "\r\n--" in front it is at most 204 bytes, far
  // below the window of BodyWindow::find, which must stay larger than the pattern to move forward.
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

namespace {

// Access to the body by position: views into a body in memory, copies of a
// window at a time from a body in a file.
class BodyWindow {
 public:
  explicit BodyWindow(const ByteSource& body) : body_(body), memory_(body.in_memory()), size_(body.size()) {}

  std::uint64_t size() const { return size_; }

  // The bytes [pos, pos + n), fewer at the end; valid until the next call.
  Result<std::string_view, MultipartError> view(std::uint64_t pos, std::size_t n) {
    // Reading at or past the end is no error but an empty view, so a caller comparing it with
    // expected bytes just sees a mismatch.
    if (pos >= size_) return std::string_view{};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
    if (memory_) return memory_->substr(static_cast<std::size_t>(pos), n);
    scratch_.resize(n);
    auto got = body_.read_at(pos, scratch_.data(), n);
    if (!got) return Err(MultipartError{MultipartError::Kind::Stream, std::move(got).error()});
    // The read may deliver fewer bytes than asked for; the view covers what arrived.
    scratch_.resize(*got);
    return std::string_view(scratch_);
  }

  // Where `pattern` first starts at or after `from` and before `limit`;
  // npos when it does not.
  Result<std::uint64_t, MultipartError> find(std::string_view pattern, std::uint64_t from,
                                             std::uint64_t limit) {
    constexpr auto npos = std::string_view::npos;
    if (memory_) {
      if (from > size_) return std::uint64_t{npos};
      const auto found = memory_->find(pattern, static_cast<std::size_t>(from));
      // limit bounds where a match starts, not where it ends.
      return std::uint64_t{found != npos && found < limit ? found : npos};
    }
    constexpr std::size_t kWindow = 64 * 1024;
    for (std::uint64_t pos = from; pos < limit && pos + pattern.size() <= size_;) {
      auto chunk = view(pos, kWindow);
      if (!chunk) return Err(std::move(chunk).error());
      const auto found = chunk->find(pattern);
      if (found != npos) return std::uint64_t{pos + found < limit ? pos + found : npos};
      if (chunk->size() < kWindow) break;  // the end of the body was in this window
      // Windows overlap by one byte less than the pattern, so a match lying across the edge is
      // seen whole in the next one. For a pattern of 4 bytes the step is 65536 - 3 = 65533.
      pos += chunk->size() - (pattern.size() - 1);
    }
    return std::uint64_t{npos};
  }

 private:
  const ByteSource& body_;
  std::optional<std::string_view> memory_;
  std::uint64_t size_;
  std::string scratch_;
};

}  // namespace

Result<std::optional<MultipartRange>, MultipartError> find_multipart_field(std::string_view content_type,
                                                                           const ByteSource& body,
                                                                           std::string_view name) {
  constexpr std::uint64_t npos = std::string_view::npos;
  auto boundary = multipart_boundary(content_type);
  if (!boundary) {
    return Err(MultipartError{MultipartError::Kind::NotMultipart,
                              "Invalid `boundary` for `multipart/form-data` request"});
  }
  const std::string delimiter = "--" + *boundary;
  const std::string inner = "\r\n" + delimiter;
  BodyWindow w(body);
  const std::uint64_t size = w.size();
// Unwraps a Result into a const local or returns its error from the enclosing function. It expands
// to several statements and declares a second local, so it needs a braced block and a name not yet
// used in that scope. A view it yields from a body in a file lasts until the next call on w.
#define CORVANE_TRY_VIEW(var, expr)                     \
  auto var##_r = (expr);                                \
  if (!var##_r) return Err(std::move(var##_r).error()); \
  const auto var = *var##_r

  // The first delimiter may follow a preamble.
  std::uint64_t pos;
  {
    CORVANE_TRY_VIEW(start, w.view(0, delimiter.size()));
    if (start == delimiter) {
      // A body may open with the delimiter directly, with no line break before it; later
      // delimiters are matched together with their leading "\r\n".
      pos = delimiter.size();
    } else {
      CORVANE_TRY_VIEW(found, w.find(inner, 0, size));
      if (found == npos) return Err(framing("incomplete multipart stream"));
      pos = found + inner.size();
    }
  }
  while (true) {
    // After a delimiter: "--" closes the body, else the line ends.
    {
      // At the top of each round pos is just past a delimiter. If the body stops there, this view
      // is empty and the line-end check below reports the framing error.
      CORVANE_TRY_VIEW(close, w.view(pos, 2));
      if (close == "--") return std::optional<MultipartRange>{};
    }
    // Blanks between the delimiter and its line end are allowed and skipped.
    while (pos < size) {
      CORVANE_TRY_VIEW(c, w.view(pos, 1));
      if (c != " " && c != "\t") break;
      ++pos;
    }
    {
      CORVANE_TRY_VIEW(eol, w.view(pos, 2));
      if (eol != "\r\n") return Err(framing("incomplete multipart stream"));
    }
    pos += 2;
    std::optional<std::string> part_name;
    std::optional<std::string> file_name;
    std::uint64_t content;
    // The limit is exclusive, so the + 1 still accepts headers of exactly kMaxPartHeadBytes.
    CORVANE_TRY_VIEW(head_end, w.find("\r\n\r\n", pos, pos + kMaxPartHeadBytes + 1));
    if (head_end == npos) {
      // A part without headers starts with the empty line at once.
      CORVANE_TRY_VIEW(empty, w.view(pos, 2));
      if (empty != "\r\n") return Err(framing("failed to read the part headers"));
      content = pos + 2;
    } else {
      CORVANE_TRY_VIEW(head_view, w.view(pos, static_cast<std::size_t>(head_end - pos)));
      const std::string head_bytes(head_view);
      std::string_view head = head_bytes;
      while (!head.empty()) {
        std::size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        // The last header line has no "\r\n" of its own, since head stops before the blank line;
        // emptying head then ends the loop.
        head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Err(framing("failed to read the part headers"));
        if (iequals(multipart_trim(line.substr(0, colon)), "content-disposition")) {
          // Both names stay empty when the part has no such header, and a part without a name is
          // skipped like one with another name.
          part_name = header_param(line.substr(colon + 1), "name");
          file_name = header_param(line.substr(colon + 1), "filename");
        }
      }
      content = head_end + 4;
    }
    // The line break before the delimiter belongs to the delimiter, not to the content. With
    // boundary X and content "hi" starting at 49, end is 51 and the size 2; an empty field has end
    // equal to content.
    CORVANE_TRY_VIEW(end, w.find(inner, content, size));
    const bool wanted = part_name && *part_name == name;
    if (end == npos) {
      // The same text under a different kind lets a caller tell a cut-off wanted part from broken
      // framing elsewhere.
      if (wanted) return Err(MultipartError{MultipartError::Kind::Content, "incomplete multipart stream"});
      return Err(framing("incomplete multipart stream"));
    }
    if (wanted)
      return std::optional<MultipartRange>(MultipartRange{content, end - content, std::move(file_name)});
    pos = end + inner.size();
  }
#undef CORVANE_TRY_VIEW
}

Result<std::optional<MultipartField>, MultipartError> read_multipart_field(std::string_view content_type,
                                                                           std::string_view body,
                                                                           std::string_view name) {
  // The temporary MemoryBytes is gone after this statement; the result holds offsets rather than
  // views, so it stays usable.
  auto range = find_multipart_field(content_type, MemoryBytes(body), name);
  if (!range) return Err(std::move(range).error());
  if (!*range) return std::optional<MultipartField>{};
  auto& r = **range;
  return std::optional<MultipartField>(
      MultipartField{body.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.size)),
                     std::move(r.filename)});
}

Result<std::optional<std::string>, MultipartError> read_multipart_part(std::string_view content_type,
                                                                       std::string_view body,
                                                                       std::string_view name) {
  auto field = read_multipart_field(content_type, body, name);
  if (!field) return Err(std::move(field).error());
  if (!*field) return std::optional<std::string>{};
  return std::optional<std::string>(std::string((*field)->content));
}

}  // namespace corvane::web::http
