#include "web/http/multipart.hpp"

#include "web/http/message.hpp"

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
  std::size_t i = value.find(';');
  while (i < size) {
    ++i;  // past ';'
    std::size_t eq = i;
    while (eq < size && value[eq] != '=' && value[eq] != ';') ++eq;
    const std::string_view k = multipart_trim(value.substr(i, eq - i));
    if (eq >= size || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::size_t j = eq + 1;
    while (j < size && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < size && value[j] == '"') {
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
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

Result<std::optional<MultipartField>, MultipartError> read_multipart_field(std::string_view content_type,
                                                                           std::string_view body,
                                                                           std::string_view name) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) {
    return Err(MultipartError{MultipartError::Kind::NotMultipart,
                              "Invalid `boundary` for `multipart/form-data` request"});
  }
  const std::string delimiter = "--" + *boundary;
  const std::string inner = "\r\n" + delimiter;

  // The first delimiter may follow a preamble.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    std::size_t found = body.find(inner);
    if (found == std::string_view::npos) return Err(framing("incomplete multipart stream"));
    pos = found + inner.size();
  }
  while (true) {
    // After a delimiter: "--" closes the body, else the line ends.
    if (body.substr(pos, 2) == "--") return std::optional<MultipartField>{};
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Err(framing("incomplete multipart stream"));
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    std::optional<std::string> part_name;
    std::optional<std::string> file_name;
    if (head_end == std::string_view::npos) {
      // A part without headers starts with the empty line at once.
      if (body.substr(pos, 2) != "\r\n") return Err(framing("failed to read the part headers"));
      head_end = pos - 2;
    }
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Err(framing("failed to read the part headers"));
      if (iequals(multipart_trim(line.substr(0, colon)), "content-disposition")) {
        part_name = header_param(line.substr(colon + 1), "name");
        file_name = header_param(line.substr(colon + 1), "filename");
      }
    }
    const std::size_t content = head_end + 4;
    const std::size_t end = body.find(inner, content);
    const bool wanted = part_name && *part_name == name;
    if (end == std::string_view::npos) {
      if (wanted) return Err(MultipartError{MultipartError::Kind::Content, "incomplete multipart stream"});
      return Err(framing("incomplete multipart stream"));
    }
    if (wanted)
      return std::optional<MultipartField>(MultipartField{body.substr(content, end - content), file_name});
    pos = end + inner.size();
  }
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
