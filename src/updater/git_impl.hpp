// The reading side of the updater: the release listing of every source, the
// update check and the status without I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "updater/repo.hpp"

namespace corvane::updater {

// One release as the update page lists it.
struct ReleaseSummary {
  std::string tag;
  std::optional<std::string> name;
  bool draft = false;
  bool prerelease = false;
  std::optional<std::string> published_at;
  std::optional<std::string> body;       // Markdown
  std::optional<std::string> body_html;  // present exactly when `body` is
  // The version that this platform's package names, where a repository's
  // listing shows its assets: what an installation of it would install.
  std::optional<std::string> package_version;
};

struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::uint64_t> last_check;  // Unix seconds at the start of the check
  bool configured = false;
  std::optional<std::string> message;
  std::optional<std::string> error;  // the listing's failure, display text
};

// The listing's error when there is no source address: this build has no
// release feed and the settings name no repository. No request is made.
inline constexpr std::string_view kNoReleaseSourceText =
    "No release source is configured: this build has no release feed; name a repository in the update "
    "settings";

// The last check's outcome and the source it asked, kept for the status
// until the next check; one for the process, shared by the automatic cycle
// and the update routes.
struct CheckRecord {
  std::mutex mutex;
  std::string source;
  std::optional<UpdateStatus> status;
};
std::shared_ptr<CheckRecord> process_check_record();

// The installed version and whether a source is configured, with the last
// check of the same source where one is remembered; no I/O.
UpdateStatus update_status(const GitUpdater& updater);

// Lists the releases and reports the first one that is not a draft and,
// unless `include_prereleases`, not a prerelease. A failed listing shows in
// `error`; the check itself never fails.
boost::asio::awaitable<UpdateStatus> check_for_update(const GitUpdater& updater, bool include_prereleases);

// The releases of the updater's source in the source's order, drafts and
// prereleases left out unless `include_prereleases` (nightly tags always
// stay), notes rendered to HTML.
boost::asio::awaitable<AppResult<std::vector<ReleaseSummary>>> list_releases(const GitUpdater& updater,
                                                                             bool include_prereleases);

}  // namespace corvane::updater
