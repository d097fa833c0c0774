/*
 * Finds the newest log file, reads a bounded window at its start or end, and masks folder names in
 * text. LogWindowReader::open fixes the size, the window and the side, and the reading methods
 * work from these. read_all and next_lines advance the descriptor's own offset and so use the
 * window up, while span_of_lines and read_more read at computed positions and leave that offset
 * alone. Failed system calls on the opened file come back as an AppError made from errno.
 */
#include "web/logs/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/data_dir.hpp"
#include "core/path_text.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "core/unique_fd.hpp"
#include "logging/level.hpp"
#include "logging/rolling_file.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvane::web::logs {

namespace fs = std::filesystem;

namespace {

AppError errno_error(int err) {
  return io_error_to_app_error(std::error_code(err, std::generic_category()));
}

// Reads once into `into`; gives the count, or -errno.
ssize_t read_some(int fd, char* into, std::size_t n) {
  for (;;) {
    // A signal can interrupt the call before any byte is read, so EINTR means try again and is not
    // reported.
    const auto got = ::read(fd, into, n);
    if (got >= 0 || errno != EINTR) return got < 0 ? -errno : got;
  }
}

// The final component of a path, after trailing separators and "."
// components; empty for the root.
std::string_view final_component(std::string_view p) {
  p = trim_path_trailing_separators(p);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string log_file_path(const std::optional<std::string>& configured, const fs::path& data_dir) {
  if (configured) {
    const auto trimmed = core::trim_unicode_space(*configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return path_display(data_dir / "corvane.log");
}

std::string log_file_path(const std::optional<std::string>& configured) {
  // A configured path settles the answer without resolving the data directory. The empty path
  // passed on is never used, as the same blank test succeeds again in the other overload.
  if (configured && !core::trim_unicode_space(*configured).empty())
    return log_file_path(configured, fs::path());
  return log_file_path(configured, core::resolve_data_dir());
}

std::optional<fs::path> find_latest_log_file_blocking(std::string_view log_path) {
  const auto parts = logging::split_log_path(log_path);
  std::error_code ec;
  fs::directory_iterator it(parts.folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> kept;
  struct timespec kept_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto entry = logging::log_file_entry(*it, parts.prefix, parts.suffix);
    if (!entry) continue;
    struct stat st {};
    // lstat takes the time of a symbolic link itself, not of its target. An entry that has
    // vanished since it was listed is skipped and does not end the search.
    if (::lstat(entry->path.c_str(), &st) != 0) continue;
    const auto& t = st.st_mtim;
    // Seconds decide first and nanoseconds break a tie. With fully equal times the entry listed
    // first stays.
    if (!kept || t.tv_sec > kept_time.tv_sec ||
        (t.tv_sec == kept_time.tv_sec && t.tv_nsec > kept_time.tv_nsec)) {
      kept = std::move(entry->path);
      kept_time = t;
    }
  }
  // A failed step of the listing ends it (the iterator is then the end).
  return kept;
}

boost::asio::awaitable<std::optional<fs::path>> find_latest_log_file(std::string log_path) {
  try {
    // The job owns its copy of the path, so it does not depend on the coroutine's parameter while
    // it runs elsewhere. An exception ends as nullopt, the same answer as for no file found.
    auto job = [path = std::move(log_path)] { return find_latest_log_file_blocking(path); };
    co_return co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

AppResult<LogWindowReader> LogWindowReader::open(const fs::path& path, bool from_end, std::uint64_t window) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(errno_error(errno));
  LogWindowReader r;
  r.size_ = static_cast<std::uint64_t>(st.st_size);
  r.window_ = window;
  r.from_end_ = from_end;
  r.truncated_ = r.size_ > window;
  r.modified_ = static_cast<std::int64_t>(st.st_mtime);
  r.file_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.file_.valid()) return Err(errno_error(errno));
  // Only a file larger than the window is positioned: with 100 bytes and a window of 40, reading
  // starts at byte 60. On a smaller file the same seek would land before the start and fail.
  if (r.truncated_ && from_end && ::lseek(r.file_.get(), -static_cast<off_t>(window), SEEK_END) < 0) {
    return Err(errno_error(errno));
  }
  return r;
}

AppResult<std::string> LogWindowReader::read_all() {
  // Read into the buffer sized once; only a file that grew since its size
  // was taken gives more, read in small steps up to the window.
  const auto expected = static_cast<std::size_t>(std::min(size_, window_));
  std::string bytes(expected, '\0');
  std::size_t filled = 0;
  while (filled < expected) {
    const auto got = read_some(file_.get(), bytes.data() + filled, expected - filled);
    if (got < 0) return Err(errno_error(static_cast<int>(-got)));
    // The file got shorter after its size was taken; what was read is the result, not an error.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  // With a truncated window, expected equals window_ and the loop below does not run. With a size
  // of 100, a window of 4096 and 50 bytes added since, it appends those 50.
  if (filled == expected) {
    char more[8192];
    while (bytes.size() < window_) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof more, window_ - bytes.size()));
      const auto got = read_some(file_.get(), more, want);
      if (got < 0) return Err(errno_error(static_cast<int>(-got)));
      if (got == 0) break;
      bytes.append(more, static_cast<std::size_t>(got));
    }
  }
  return bytes;
}

AppResult<void> LogWindowReader::read_lines(std::size_t block,
                                            const std::function<void(std::string_view)>& each) {
  for (;;) {
    // Each round hands on one batch of whole lines, about a block in size, and an empty optional
    // ends the loop. Batches already passed to the callback stay delivered if a later read fails.
    auto lines = next_lines(block);
    if (!lines) return Err(std::move(lines).error());
    if (!*lines) return {};
    each(**lines);
  }
}

AppResult<std::optional<std::string>> LogWindowReader::next_lines(std::size_t block) {
  if (lines_done_) return std::optional<std::string>();
  auto& pending = pending_;  // read and not handed on yet
  pending.reserve(block);
  for (;;) {
    // taken_ counts all bytes read so far, so want falls to 0 when the window is used up. got then
    // stays 0 and takes the same exit as the end of the file.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block, window_ - taken_));
    ssize_t got = 0;
    if (want > 0) {
      const auto at = pending.size();
      pending.resize(at + want);
      got = read_some(file_.get(), pending.data() + at, want);
      // The buffer was enlarged for the read and is cut back to what arrived, also on an error, so
      // no filler bytes remain in pending_.
      pending.resize(at + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0) return Err(errno_error(static_cast<int>(-got)));
      taken_ += static_cast<std::uint64_t>(got);
    }
    if (got == 0) {  // the end of the window, or of the file
      lines_done_ = true;
      if (pending.empty()) return std::optional<std::string>();
      // The rest is handed on as it is, with or without a closing line end. lines_done_ makes the
      // next call return empty.
      std::string last;
      last.swap(pending);
      return std::optional<std::string>(std::move(last));
    }
    // Short reads are collected until a full block is there, which keeps batches from becoming
    // tiny.
    if (pending.size() < block) continue;
    // The whole lines go on; the start of the next one waits for its end.
    const auto lf = std::string_view(pending).substr(no_lf_before_).rfind('\n');
    // One line is longer than all that is held. The searched length is remembered so that the next
    // round looks only at new bytes, and the buffer grows until a line end or the end of the
    // window comes.
    if (lf == std::string_view::npos) {
      no_lf_before_ = pending.size();
      continue;
    }
    // lf counts from no_lf_before_, so that is added back. With a block of 4, "ab\nc" gives "ab\n"
    // and keeps "c", and no_lf_before_ becomes 1. If "def\n" follows, lf is 3 and end is 1 + 3 + 1
    // = 5, the whole "cdef\n".
    const auto end = no_lf_before_ + lf + 1;
    std::string lines(pending, 0, end);
    pending.erase(0, end);
    no_lf_before_ = pending.size();
    return std::optional<std::string>(std::move(lines));
  }
}

namespace {

// Reads `n` bytes at `at` into `into` (fewer at the file's end); gives the
// count, or -errno.
ssize_t read_at(int fd, char* into, std::size_t n, std::uint64_t at) {
  std::size_t filled = 0;
  while (filled < n) {
    // pread takes its own position, so the offset that read_all and next_lines rely on does not
    // move.
    const auto got = ::pread(fd, into + filled, n - filled, static_cast<off_t>(at + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace

// Gives how many bytes, from the window's edge, hold `count` lines. It scans block by block from
// that edge and returns the whole length when the window has fewer lines.
AppResult<std::uint64_t> LogWindowReader::span_of_lines(std::uint64_t count, std::size_t block) {
  const std::uint64_t length = std::min(size_, window_);
  const std::uint64_t start = truncated_ && from_end_ ? size_ - window_ : 0;
  if (count == 0) return std::uint64_t{0};
  std::string buffer(std::max<std::size_t>(block, 1), '\0');
  std::uint64_t looked = 0;  // bytes of the window looked at, from its edge
  std::uint64_t found = 0;   // line ends among them that end a line of the span
  bool skipped_last = !from_end_;
  while (looked < length) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - looked));
    // From the end, blocks are taken backwards: with start 60, length 40 and blocks of 16, the
    // reads begin at 84, 68 and 60, the last with 8 bytes.
    const std::uint64_t at = from_end_ ? start + length - looked - n : start + looked;
    const auto got = read_at(file_.get(), buffer.data(), n, at);
    if (got < 0) return Err(errno_error(static_cast<int>(-got)));
    if (static_cast<std::size_t>(got) < n) return length;  // shorter now: the window as it is
    if (from_end_) {
      for (std::size_t i = n; i-- > 0;) {
        if (buffer[i] != '\n') continue;
        // looked + (n - i) is the distance from the window's end, so 1 means its very last byte.
        // That line end closes the last line and does not separate two, so counting it would give
        // one line too few.
        if (!skipped_last && looked + (n - i) == 1) {
          skipped_last = true;  // the line end that closes the window
          continue;
        }
        // The line end found belongs to the line before the span and is left out. In "a\nb\nc\n"
        // with count 2, the one at index 1 gives 6 - 1 - 1 = 4 bytes, "b\nc\n".
        if (++found == count) return looked + (n - i) - 1;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n' && ++found == count) return looked + i + 1;
      }
    }
    skipped_last = true;
    looked += n;
  }
  return length;
}

// Grows `bytes` by up to `more` bytes away from the window's edge and tells whether more of the
// window remains. `bytes` must hold exactly what was read from that edge so far, because its size
// alone sets the next position.
AppResult<bool> LogWindowReader::read_more(std::string& bytes, std::size_t more) {
  const std::uint64_t length = std::min(size_, window_);
  const std::uint64_t start = truncated_ && from_end_ ? size_ - window_ : 0;
  const std::uint64_t had = bytes.size();
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(more, length - std::min(had, length)));
  if (n == 0) return false;
  // With size 100, window 40 and 10 bytes held from the end, asking for 20 reads from 60 + 40 - 10
  // - 20 = 70, just before the held part that begins at 90.
  const std::uint64_t at = from_end_ ? start + length - had - n : start + had;
  std::string part(n, '\0');
  const auto got = read_at(file_.get(), part.data(), n, at);
  if (got < 0) return Err(errno_error(static_cast<int>(-got)));
  const auto filled = static_cast<std::size_t>(got);
  if (filled < n) {
    // The file is shorter now: the part read from the end would not join
    // what was read before it, so the window ends here.
    if (!from_end_) bytes.append(part, 0, filled);
    return false;
  }
  if (from_end_) {
    bytes.insert(0, part);
  } else {
    bytes.append(part);
  }
  return had + n < length;
}

AppResult<LogWindow> read_log_file_blocking(const fs::path& path, bool from_end, std::uint64_t window) {
  auto reader = LogWindowReader::open(path, from_end, window);
  if (!reader) return Err(std::move(reader).error());
  auto bytes = reader->read_all();
  if (!bytes) return Err(std::move(bytes).error());
  return LogWindow{std::move(*bytes), reader->truncated(), reader->modified()};
}

std::string redact_log_path(std::string_view path) {
  const auto trimmed = core::trim_unicode_space(path);
  if (trimmed.empty()) return {};
  const auto name = final_component(trimmed);
  // Names that say nothing about a file, as in "logs/..", give the bare marker. "/srv/logs/a.log"
  // becomes "<redacted-path>/a.log".
  if (name.empty() || name == "/" || name == "." || name == "..") return "<redacted-path>";
  return "<redacted-path>/" + std::string(name);
}

namespace {

// A character that continues a file name.
bool in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '/';
}

void redact_folder(std::string& text, std::string_view folder) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 1)) {
    // The search advances by one character, so a match may begin inside a folder already replaced;
    // it is passed over.
    if (at < from) continue;
    const std::size_t end = at + folder.size();
    const bool starts = at == 0 || !in_name(text[at - 1]);
    // A full stop that ends a sentence ends the path as well.
    const auto ends_at = [&](std::size_t i) { return i == text.size() || !in_name(text[i]); };
    // For the folder "/srv/log", "/srv/log/a" and "/srv/log." before a blank match, but
    // "/srv/logs" and "/srv/log.d" do not.
    const bool ends = ends_at(end) || text[end] == '/' || (text[end] == '.' && ends_at(end + 1));
    if (!starts || !ends) continue;
    out.append(text, from, at - from);
    out += "<redacted-path>";
    from = end;
  }
  // from moves only on a replacement and then is at least the folder's length, so 0 means the text
  // is unchanged.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string redact_log_folders(std::string text, std::initializer_list<std::string_view> log_paths) {
  for (const auto path : log_paths) {
    const fs::path file(std::string(core::trim_unicode_space(path)));
    // As written (the log's own lines show the configured text) and tidied.
    for (auto folder : {file.parent_path().string(), file.lexically_normal().parent_path().string()}) {
      folder.resize(trim_path_trailing_slashes(folder).size());
      // The root or an empty folder would match far too much, and a relative one could be ordinary
      // words, so only absolute folders below the root are replaced.
      if (folder.size() < 2 || folder.front() != '/') continue;
      redact_folder(text, folder);
    }
  }
  return text;
}

}  // namespace corvane::web::logs
