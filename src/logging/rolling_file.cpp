/*
 * Appends lines to dated files and bounds both their size and their number. write() compares
 * today's UTC date and the tracked size with the open file, goes through open() or rotate() when
 * either calls for another file, and then writes the bytes. Every switch ends in rotate(), which
 * alone replaces the descriptor, date_ and index_, and then calls prune(). Nothing about older
 * files is remembered: the folder is scanned again whenever the highest index or the oldest files
 * are needed.
 */
#include "logging/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/path_text.hpp"
#include "core/text.hpp"
#include "logging/line_format.hpp"

namespace corvane::logging {

namespace fs = std::filesystem;

namespace {

AppError errno_error(int err) {
  return io_error_to_app_error(std::error_code(err, std::generic_category()));
}

// Whether `s` is one or more ASCII digits that fit 32 bits.
std::optional<std::uint32_t> parse_index(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

LogPathParts split_log_path(std::string_view path) {
  // The last component, ignoring trailing separators and trailing "."
  // components ("a/b.log/." names b.log).
  const std::string_view p = trim_path_trailing_separators(path);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // A slash at position 0 is kept, so "/app.log" has the parent "/" and not an empty one.
  std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : p.substr(0, slash == 0 ? 1 : slash);
  auto dot = name.rfind('.');
  bool ordinary = !name.empty() && name != "." && name != "..";
  // "logs/app.v2.log" gives "logs", "app.v2" and "log"; ".hidden" has its only dot at 0 and is
  // taken as a folder.
  if (ordinary && dot != std::string_view::npos && dot > 0) {
    return LogPathParts{parent.empty() ? fs::path(".") : fs::path(std::string(parent)),
                        std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
  }
  return LogPathParts{fs::path(std::string(path)), "corvane", "log"};
}

std::optional<LogFileEntry> log_file_entry(const fs::directory_entry& entry, std::string_view prefix,
                                           std::string_view suffix) {
  std::error_code ec;
  auto status = entry.symlink_status(ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const std::string name = entry.path().filename().native();
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string_view n = name;
  // The 3 stands for the two dots and at least one character between them; it keeps the indexing
  // and the subtraction below in range.
  if (n.size() < prefix.size() + suffix.size() + 3) return std::nullopt;
  if (!n.starts_with(prefix) || n[prefix.size()] != '.') return std::nullopt;
  if (!n.ends_with(suffix) || n[n.size() - suffix.size() - 1] != '.') return std::nullopt;
  // For "corvane.2024-05-01.2.log" (24 characters, prefix 7, suffix 3) this takes 12 characters
  // from position 8: "2024-05-01.2".
  auto middle = n.substr(prefix.size() + 1, n.size() - prefix.size() - suffix.size() - 2);
  LogFileEntry out;
  auto dot = middle.find('.');
  auto date = middle.substr(0, dot);
  if (!is_calendar_date(date)) return std::nullopt;
  out.date = std::string(date);
  if (dot != std::string_view::npos) {
    auto index = parse_index(middle.substr(dot + 1));
    if (!index) return std::nullopt;
    out.index = *index;
  }
  out.path = entry.path();
  return out;
}

std::vector<LogFileEntry> scan_log_directory(const fs::path& folder, std::string_view prefix,
                                             std::string_view suffix) {
  std::vector<LogFileEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto e = log_file_entry(*it, prefix, suffix)) out.push_back(std::move(*e));
  }
  // A listing that fails half-way keeps what it found.
  std::stable_sort(out.begin(), out.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    // Dates of fixed width sort as text in calendar order, and the index compares as a number, so
    // 10 comes after 2.
    return std::tie(a.date, a.index, a.path) < std::tie(b.date, b.index, b.path);
  });
  return out;
}

RollingLogFile::RollingLogFile(fs::path folder, std::string prefix, std::string suffix,
                               std::uint64_t size_threshold, std::uint64_t files_kept,
                               std::shared_ptr<const ports::Clock> clock)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      threshold_(size_threshold),
      files_kept_(files_kept),
      clock_(std::move(clock)) {}

RollingLogFile::~RollingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RollingLogFile::file_path(std::string_view date, std::uint32_t index) const {
  return folder_ / (index == 0 ? fmt::format("{}.{}.{}", prefix_, date, suffix_)
                               : fmt::format("{}.{}.{}.{}", prefix_, date, index, suffix_));
}

fs::path RollingLogFile::current_path() const {
  return date_ ? file_path(*date_, index_) : fs::path();
}

AppResult<void> RollingLogFile::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  auto today = format_utc_date(clock_->now_utc());
  AppResult<void> switched;
  if (!date_ || *date_ != today) {
    switched = open(today);
  } else if (size_ != 0 && size_ + bytes.size() > threshold_ && index_ < UINT32_MAX) {
    // With a threshold of 1000 and 950 bytes in the file, a 50-byte line still fits and a 51-byte
    // one starts the next index.
    switched = rotate(today, index_ + 1);
  }
  if (!switched) return switched;
  if (fd_ < 0) return Err(AppError::io("log file not open"));
  std::string_view rest = bytes;
  // One call may take only part of the line, so the rest is offered again; a signal that
  // interrupts it is no failure.
  while (!rest.empty()) {
    auto n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_error(errno));
    }
    if (n == 0) return Err(AppError::io("failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  size_ += bytes.size();
  return {};
}

AppResult<void> RollingLogFile::open(const std::string& date) {
  std::uint32_t index = 0;
  for (const auto& e : scan_log_directory(folder_, prefix_, suffix_)) {
    if (e.date == date) index = std::max(index, e.index);
  }
  struct stat st {};
  std::uint64_t size =
      ::stat(file_path(date, index).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size >= threshold_ && index < UINT32_MAX) return rotate(date, index + 1);
  return rotate(date, index);
}

// The new file is opened and measured before the old one is closed, so a failure leaves the old
// descriptor, date and index as they were; after a date change the next write then tries the
// switch again.
AppResult<void> RollingLogFile::rotate(const std::string& date, std::uint32_t index) {
  auto path = file_path(date, index);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(errno_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return Err(errno_error(err));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  index_ = index;
  // O_APPEND continues a file that already exists, so its present length is the starting count.
  size_ = static_cast<std::uint64_t>(st.st_size);
  prune(path);
  return {};
}

void RollingLogFile::prune(const fs::path& keep) {
  if (files_kept_ == 0) return;
  auto set = scan_log_directory(folder_, prefix_, suffix_);
  std::erase_if(set, [&](const LogFileEntry& e) { return e.path == keep; });
  // The open file counts as one of those kept. With files_kept_ 5 and 7 other files, 4 may stay
  // and the 3 oldest go, since the scan lists the oldest first.
  auto others = files_kept_ - 1;
  for (std::size_t i = 0; set.size() - i > others; ++i) {
    std::error_code ec;
    // A file already gone gives false without an error and is passed over; a real error is told
    // and the loop goes on.
    if (!fs::remove(set[i].path, ec) && ec) {
      auto text =
          fmt::format("Failed to remove old log file {}: {}\n", path_display(set[i].path), io_error_text(ec));
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }
}

}  // namespace corvane::logging
