/*
 * Decides whether a new configuration may keep its state file and log file where it says. A
 * changed setting is trimmed and its extension judged on the text alone. Its place is then judged
 * by comparing path components with those of the data directory, followed by a look on the disk
 * for symbolic links. The first refusal ends the check, and the answer rests on the folders and
 * links present at the moment of the call.
 */
#include "config/file_paths.hpp"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "core/text.hpp"
#include "core/unicode_space.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kStatePrefix = "The state file must end in .json and";
constexpr std::string_view kLogPrefix = "The log file must end in .log, or name a folder, and";

// The components of a path text: separators and "." dropped, ".." kept.
std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// The components from the root down, with the current directory put in front of a relative path.
// Nothing is resolved here: ".." stays in the list for the caller to judge.
std::optional<std::vector<std::string>> absolute_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  if (text.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    out = components(cwd.native());
  }
  for (auto& c : components(text)) out.push_back(std::move(c));
  return out;
}

// The extension of the last component when it is a normal file name: the
// text after its last "." unless that "." is the name's first character.
std::optional<std::string> extension(std::string_view text) {
  auto parts = components(text);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  const std::string& name = parts.back();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A name ending in "." gives an empty extension, not none, so log_file_ok refuses "trace."
  // instead of taking it for a folder.
  return name.substr(dot + 1);
}

bool state_file_ok(std::string_view text, const std::filesystem::path& data_dir) {
  auto ext = extension(text);
  return ext && *ext == "json" && is_inside_data_dir(std::filesystem::path(text), data_dir);
}

bool log_file_ok(std::string_view text, const std::filesystem::path& data_dir) {
  if (text.empty()) return true;
  const std::filesystem::path path(text);
  // Having an extension makes the text a file name: "logs.d" is refused even where it is a folder,
  // while "logs" and ".logs" go on to the folder test.
  if (auto ext = extension(text)) return *ext == "log" && is_inside_data_dir(path, data_dir);
  // A folder.
  auto absolute = absolute_components(path);
  if (!absolute) return false;
  // Rebuilt without a trailing "/": stat on "logs/" fails when logs is a regular file, and a
  // failure counts as usable below.
  std::string joined;
  for (const auto& c : *absolute) {
    joined += '/';
    joined += c;
  }
  if (joined.empty()) joined += '/';
  struct stat st {};
  const bool usable = ::stat(joined.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
  return usable && is_inside_data_dir(path, data_dir);
}

// False only when the new file is set, which the caller relies on when it dereferences it.
// Clearing the setting counts as unchanged.
bool log_file_unchanged(const Config& next, const Config* previous) {
  if (!previous) return !next.logging.file;
  if (!previous->logging.file) return !next.logging.file;
  return !next.logging.file || *next.logging.file == *previous->logging.file;
}

}  // namespace

bool is_inside_data_dir(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
  // Must come before the comparison, which would take /data/../etc for a path below /data.
  for (const auto& c : components(path.native())) {
    if (c == "..") return false;
  }
  struct stat st {};
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  auto inner = absolute_components(path);
  auto outer = absolute_components(data_dir);
  // The size test also keeps std::equal from reading past the end of a shorter path.
  if (!inner || !outer || outer->size() > inner->size()) return false;
  if (!std::equal(outer->begin(), outer->end(), inner->begin())) return false;
  // A symbolic link among the existing folders below the data directory
  // would lead the write elsewhere; the data directory itself may be one.
  std::string prefix;
  for (std::size_t i = 0; i < inner->size(); ++i) {
    prefix += '/';
    prefix += (*inner)[i];
    // With /data and /data/logs/a.log, /data is passed over, then /data/logs and the file are
    // examined until one lstat fails.
    if (i < outer->size()) continue;
    if (::lstat(prefix.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

AppError file_path_error(std::string field, std::string_view prefix, const std::filesystem::path& data_dir) {
  return AppError::validation(
      std::move(field), std::string(prefix) + " must be inside the data directory " + path_display(data_dir));
}

AppResult<void> validate_config_file_paths(const Config& next, const Config* previous,
                                           const std::filesystem::path& data_dir) {
  if (!previous || previous->persistence_path != next.persistence_path) {
    if (!state_file_ok(core::trim_unicode_space(next.persistence_path), data_dir)) {
      return Err(file_path_error("persistence_path", kStatePrefix, data_dir));
    }
  }
  if (!log_file_unchanged(next, previous)) {
    if (!log_file_ok(core::trim_unicode_space(*next.logging.file), data_dir)) {
      return Err(file_path_error("logging.file", kLogPrefix, data_dir));
    }
  }
  return {};
}

}  // namespace corvane::config
