#include "config/save.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>
#include <vector>

#include "config/backup_bytes.hpp"
#include "config/instance.hpp"
#include "config/io/load.hpp"
#include "config/migration_report.hpp"
#include "config/model.hpp"
#include "config/web_account_copy.hpp"
#include "config/web_password.hpp"
#include "core/digest.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "logging/log.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kBackupPrefix = "config-backup-";
constexpr std::string_view kBackupSuffix = ".yaml";
constexpr std::size_t kDigestHexDigits = 64;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_backup_name(std::string_view name) {
  if (name.size() != kBackupPrefix.size() + kDigestHexDigits + kBackupSuffix.size()) return false;
  if (!name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) return false;
  auto digits = name.substr(kBackupPrefix.size(), kDigestHexDigits);
  return std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

struct Candidate {
  struct timespec mtime;
  std::filesystem::path path;
  std::string name;
};

bool older(const Candidate& a, const Candidate& b) {
  return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.path) <
         std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.path);
}

void warn_prune(const std::string& error) {
  LOG_WARN("corvane::config::startup", "Could not remove older configuration backups",
           logging::display("error", error));
}

// The backups in `dir` (regular files only, never symbolic links) with
// their modification times; an error text when the listing or an entry
// cannot be read.
Result<std::vector<Candidate>, std::string> list_backups(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Err(last_os_error().message());
  std::vector<Candidate> out;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (!entry) {
      if (errno != 0) return Err(last_os_error().message());
      break;
    }
    const std::string name = utf8_lossy(entry->d_name);
    if (!is_backup_name(name)) continue;
    const auto path = dir / entry->d_name;
    struct stat st {};
    bool have_stat = false;
    if (entry->d_type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0) return Err(last_os_error().message());
      have_stat = true;
      if (!S_ISREG(st.st_mode)) continue;
    } else if (entry->d_type != DT_REG) {
      continue;
    }
    if (!have_stat && ::lstat(path.c_str(), &st) != 0) return Err(last_os_error().message());
    out.push_back(Candidate{st.st_mtim, path, name});
  }
  return out;
}

// Removes the oldest backups beyond kKeptConfigBackups, never the one named
// `current` (this content's) nor `reported` (the migration report's). Names
// are compared, not paths: a backup's name is its content's digest.
void prune_backups(const std::filesystem::path& dir, const std::string& current,
                   const std::string& reported) {
  auto candidates = list_backups(dir);
  if (!candidates) return warn_prune(candidates.error());
  std::sort(candidates->begin(), candidates->end(), older);
  std::size_t excess = candidates->size() > kKeptConfigBackups ? candidates->size() - kKeptConfigBackups : 0;
  for (const Candidate& c : *candidates) {
    if (excess == 0) break;
    if (c.name == current || c.name == reported) continue;
    if (::unlink(c.path.c_str()) != 0) return warn_prune(last_os_error().message());
    --excess;
  }
}

}  // namespace

std::string config_backup_name(std::string_view bytes) {
  return std::string(kBackupPrefix) + sha256_hex(bytes) + std::string(kBackupSuffix);
}

AppResult<std::optional<std::string>> backup_config_file(const std::filesystem::path& config_path) {
  // A file larger than a start reads is not copied either (the TooLarge
  // refusal): it stays in place untouched, and a copy would only take as
  // much again of a small device's storage for what is no settings file.
  auto bytes = read_config_file(config_path);
  if (!bytes) return Err(std::move(bytes).error());
  if (!*bytes) return std::optional<std::string>();
  // A password written by hand is kept as its hash: the backup outlives the
  // file, which the next save rewrites with the hash.
  auto kept = config_bytes_for_backup(**bytes);
  if (!kept) return Err(std::move(kept).error());
  const std::string name = config_backup_name(*kept);
  const auto backup = config_path.parent_path() / name;
  struct stat st {};
  if (::stat(backup.c_str(), &st) != 0) {
    if (auto written = write_private_file(backup, *kept); !written) return Err(std::move(written).error());
  }
  const auto reported = MigrationReport::load(config_path).backup;
  auto dir = config_path.parent_path();
  if (dir.empty()) dir = ".";
  prune_backups(dir, name,
                reported ? path_display(std::filesystem::path(*reported).filename()) : std::string());
  return std::optional<std::string>(path_display(backup));
}

AppResult<void> Config::save(const std::filesystem::path& path) const {
  Config stored = *this;
  // Known without hashing for a plain password: then the copy below needs
  // no check of the new hash.
  const auto known_default = known_default_web_password(web);
  if (!core::trim_unicode_space(stored.web.password).empty()) {
    auto password = web_password_for_storage(stored.web.password);
    if (!password) return Err(std::move(password).error());
    stored.web.password = std::move(*password);
  }
  const std::string text = stored.to_yaml_text();
  // A file the next start would not read is not written.
  if (text.size() > kConfigFileLimit) {
    return Err(AppError::config(
        "These settings take more than 1 MiB in config.yaml, more than Corvane reads when it starts; "
        "remove schedule windows or shorten long entries"));
  }
  if (auto written = write_private_file(path, text); !written) return written;
  const bool uses_default = known_default ? *known_default : uses_default_web_password(stored.web);
  if (auto copy = save_web_account_copy(path, stored.web, uses_default); !copy) {
    LOG_WARN("corvane::config::io", "Could not keep a copy of the web account for recovery",
             logging::display("error", copy.error().to_string()));
  }
  return {};
}

AppResult<void> Instance::clear_demo_flag(const std::filesystem::path& data_dir) {
  auto instance = read_instance_file(data_dir);
  if (!instance) return Err(std::move(instance).error());
  if (!*instance || !(*instance)->demo) return {};
  (*instance)->demo = false;
  return write_instance_file(data_dir / "instance.json", **instance);
}

}  // namespace corvane::config
