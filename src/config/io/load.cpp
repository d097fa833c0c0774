/*
 * Reads files through a descriptor and turns the configuration file into a document tree.
 * load_config_value runs the steps in order: bounded read, UTF-8 check, YAML parse, then the
 * caller's rules, and the first failure ends it. A missing file travels through all of them as an
 * empty optional, apart from errors. Refusals are ordinary Io errors that are recognised again by
 * their message text.
 */
#include "config/io/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/io/yaml_reader.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace corvane::config {

namespace {

// file_refusal_of compares messages with these three texts, so they must stay different from each
// other and be used unchanged in the errors.
constexpr std::string_view kTooLarge = "the configuration file is larger than 1 MiB";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kUtf16 = "stream did not contain valid UTF-8: it is UTF-16 text";

static_assert(kConfigFileLimit == 1024 * 1024, "kTooLarge names the limit");

// Opens `path` for reading; none when it does not exist.
AppResult<std::optional<UniqueFd>> open_for_reading(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // Only a missing file counts as none; a refused permission, for instance, stays an error.
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return Err(last_os_error());
  }
  return std::optional<UniqueFd>(UniqueFd(raw));
}

// The rest of the file; false once it holds more than `limit` bytes.
AppResult<bool> read_rest(int fd, std::string& text, std::uint64_t limit) {
  // A directory can be opened read-only, so it is this read that fails for one.
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) return true;
    // Checked before appending, so `text` never grows past the limit; a file of exactly `limit`
    // bytes still passes.
    if (text.size() + static_cast<std::uint64_t>(n) > limit) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool starts_as_utf16(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// A byte of ASCII text: a printable character, a tab or a line end.
bool is_text_byte(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E);
}

}  // namespace

// Text of the byte order mark alone gives an empty string, which is a result and differs from
// nullopt.
std::optional<std::string> utf16_text(std::string_view bytes) {
  if (!starts_as_utf16(bytes)) return std::nullopt;
  const bool little_endian = bytes[0] == '\xFF';
  bytes.remove_prefix(2);
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<std::uint32_t>(a | (b << 8))
                         : static_cast<std::uint32_t>((a << 8) | b);
  };
  std::string out;
  // A two-byte unit becomes at most three bytes of UTF-8, and a surrogate pair turns four bytes
  // into four, so this is always enough.
  out.reserve(bytes.size() / 2 * 3);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // The bytes "ab" would read as the single character U+6261 in little-endian order; they are
    // refused as two ASCII characters.
    if (is_text_byte(static_cast<unsigned char>(bytes[i])) &&
        is_text_byte(static_cast<unsigned char>(bytes[i + 1])))
      return std::nullopt;
    std::uint32_t cp = unit(i);
    // A trailing surrogate is consumed together with its leading one below, so one met here stands
    // alone.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 then skips
      // the second unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

AppError file_refusal_error(FileRefusal refusal) {
  switch (refusal) {
    case FileRefusal::TooLarge:
      return AppError::io(std::string(kTooLarge));
    case FileRefusal::Utf16:
      return AppError::io(std::string(kUtf16));
    case FileRefusal::NotUtf8:
      break;
  }
  return AppError::io(std::string(kNotUtf8));
}

std::optional<FileRefusal> file_refusal_of(const AppError& error) {
  if (error.kind() != AppError::Kind::Io) return std::nullopt;
  if (error.message() == kTooLarge) return FileRefusal::TooLarge;
  if (error.message() == kUtf16) return FileRefusal::Utf16;
  if (error.message() == kNotUtf8) return FileRefusal::NotUtf8;
  return std::nullopt;
}

AppResult<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return Err(std::move(fd).error());
  if (!*fd) return std::optional<std::string>();
  std::string text;
  // No count can exceed this limit, so the false result cannot occur and only errors are looked
  // at.
  if (auto read = read_rest((*fd)->get(), text, UINT64_MAX); !read) return Err(std::move(read).error());
  return std::optional<std::string>(std::move(text));
}

AppResult<std::optional<std::string>> read_config_file(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return Err(std::move(fd).error());
  if (!*fd) return std::optional<std::string>();
  struct stat st {};
  // Asking the open descriptor, not the path, gives the size of the very file that is read next,
  // even if the path is replaced meanwhile. Oversized files are refused before any memory is
  // reserved.
  if (::fstat((*fd)->get(), &st) != 0) return Err(last_os_error());
  if (static_cast<std::uint64_t>(st.st_size) > kConfigFileLimit) return Err(file_refusal_error(FileRefusal::TooLarge));
  std::string text;
  // A file that grows while it is read is refused at the limit all the same.
  text.reserve(static_cast<std::size_t>(st.st_size));
  auto complete = read_rest((*fd)->get(), text, kConfigFileLimit);
  if (!complete) return Err(std::move(complete).error());
  if (!*complete) return Err(file_refusal_error(FileRefusal::TooLarge));
  return std::optional<std::string>(std::move(text));
}

AppResult<std::optional<DocValue>> load_config_value(const std::filesystem::path& path, DocumentRules rules) {
  auto text = read_config_file(path);
  if (!text) return Err(std::move(text).error());
  if (!*text) return std::optional<DocValue>();
  // The bytes FF and FE never occur in valid UTF-8, so text with a UTF-16 mark always ends up in
  // this branch. The conversion only chooses the refusal; its text is dropped.
  if (!is_valid_utf8(**text)) {
    return Err(file_refusal_error(utf16_text(**text) ? FileRefusal::Utf16 : FileRefusal::NotUtf8));
  }
  auto doc = parse_yaml_document(**text);
  if (!doc) return Err(std::move(doc).error());
  // Passing a null pointer skips the rules and gives the document as parsed.
  if (rules) {
    if (auto r = rules(*doc); !r) return Err(std::move(r).error());
  }
  return std::optional<DocValue>(std::move(*doc));
}

}  // namespace corvane::config
