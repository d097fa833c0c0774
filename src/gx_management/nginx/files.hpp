// The two files of one installation's route and how they are checked, written
// and put back: the site file "gx-management.site" in the data directory
// (owned when it begins with the ownership header) and the link
// "corvane-<digest>.site" in nginx's sites directory that points at it. All
// calls block; they are short and made directly by the route transaction.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gx_management/nginx/error.hpp"

namespace corvane::gx_management::nginx::files {

// A site file larger than this is never ours.
inline constexpr std::size_t kMaxSiteBytes = 16383;

struct RouteFileRecord {
  std::filesystem::path site_path;
  std::filesystem::path link_path;
  std::string ownership_header;
  std::optional<std::string> previous_content;  // none: the site file did not exist
  bool link_existed = false;                    // and pointed at site_path
};

// Whether two paths have the same components ("/a//b" equals "/a/b").
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Absent or owned: success; anything else at site_path: Conflict; a lookup
// or read error: Io.
GxResult<> owned_file_matches(const RouteFileRecord& record);
// Removes link_path only when it is a symbolic link to site_path; a missing
// link is success, a link elsewhere or anything else there is Conflict.
GxResult<> remove_route_link(const RouteFileRecord& record);
// Replaces `path` atomically through ".gx-management-<32 hex>.tmp" beside it
// (created exclusively, mode 0600, fsync, rename).
GxResult<> write_file_via_temp(const std::filesystem::path& path, std::string_view bytes);
// Puts the site file and the link back as recorded.
GxResult<> restore_route_files(const RouteFileRecord& record);

// Restores the recorded files when dropped armed and uncommitted (a
// transaction that failed or was abandoned after its files changed). Never
// reloads nginx; a failed restore is logged at ERROR.
class RouteTransactionGuard {
 public:
  explicit RouteTransactionGuard(const RouteFileRecord& record) : record_(record) {}
  RouteTransactionGuard(const RouteTransactionGuard&) = delete;
  RouteTransactionGuard& operator=(const RouteTransactionGuard&) = delete;
  ~RouteTransactionGuard();

  void arm() { armed_ = true; }
  void commit() { armed_ = false; }

 private:
  const RouteFileRecord& record_;
  bool armed_ = false;
};

}  // namespace corvane::gx_management::nginx::files
